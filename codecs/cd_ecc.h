// SPDX-License-Identifier: BSD-3-Clause
// P and Q parity of a raw CD-ROM sector (the Reed-Solomon product code of ECMA-130).
//
// The parity addresses its input by source offset k, meaning sector byte 12 + k: offsets
// 0-2063 are the header and data (bytes 12-2075), offsets 2064-2235 the P parity (bytes
// 2076-2247), which the Q vectors cover as well. In a sector whose mode byte (15) is 2 the
// four header bytes (offsets 0-3) read as zero, so the address does not enter the parity.
#pragma once

#include <array>
#include <cstdint>

namespace chd {

inline constexpr int CD_ECC_P_ROWS = 86;
inline constexpr int CD_ECC_P_LENGTH = 24;
inline constexpr int CD_ECC_Q_ROWS = 52;
inline constexpr int CD_ECC_Q_LENGTH = 43;
inline constexpr int CD_ECC_P_OFFSET = 2076;  // first P parity byte in the sector
inline constexpr int CD_ECC_Q_OFFSET = 2248;  // first Q parity byte in the sector
inline constexpr int CD_ECC_END = 2352;       // one past the last Q parity byte

using GfTable = std::array<std::uint8_t, 256>;
using EccPVectors = std::array<std::array<std::uint16_t, CD_ECC_P_LENGTH>, CD_ECC_P_ROWS>;
using EccQVectors = std::array<std::array<std::uint16_t, CD_ECC_Q_LENGTH>, CD_ECC_Q_ROWS>;

// x·2 in GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
extern const GfTable gf_times2;
// y / 3 in the same field: gf_div3[gf_times2[x] ^ x] == x.
extern const GfTable gf_div3;
// Row i, entry j: 86·j + i (the columns of the 24 × 43 word matrix, one byte of each word).
extern const EccPVectors p_vectors;
// Row i, entry j: 2·((43·(i/2) + 44·j) mod 1118) + (i mod 2) (its diagonals, P words included).
extern const EccQVectors q_vectors;

struct EccPair {
    std::uint8_t first;
    std::uint8_t second;
};

// Parity pair of one vector of `length` source offsets.
EccPair cd_ecc_vector(const std::uint8_t* sector, const std::uint16_t* row, int length);
// Rewrites bytes 2076-2351 of a 2352-byte sector from its bytes 12-2075: all P pairs first,
// then the Q pairs, which read the new P bytes. Bytes 0-2075 are never changed. Computes all
// vectors of one kind side by side, a register of lanes per step: through
// cd_ecc_regenerate_avx2 where the processor has AVX2, else cd_ecc_regenerate_portable.
void cd_ecc_regenerate(std::uint8_t* sector);

// The same in 16-byte lanes, on every processor.
void cd_ecc_regenerate_portable(std::uint8_t* sector);

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CHD_CD_ECC_AVX2 1
// The same in 32-byte lanes; only where cd_ecc_avx2_supported().
void cd_ecc_regenerate_avx2(std::uint8_t* sector);
bool cd_ecc_avx2_supported();
#endif
// The same result one vector at a time through cd_ecc_vector and the tables above: the plain
// statement of the computation, kept to check cd_ecc_regenerate against and to measure it by.
void cd_ecc_regenerate_reference(std::uint8_t* sector);

}  // namespace chd
