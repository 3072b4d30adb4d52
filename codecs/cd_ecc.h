// P and Q parity of a raw CD-ROM sector (the Reed-Solomon product code of ECMA-130).
#pragma once

#include <cstdint>

inline constexpr int CD_ECC_P_ROWS = 86;
inline constexpr int CD_ECC_P_LENGTH = 24;
inline constexpr int CD_ECC_Q_ROWS = 52;
inline constexpr int CD_ECC_Q_LENGTH = 43;
inline constexpr int CD_ECC_P_OFFSET = 2076;  // first P parity byte in the sector
inline constexpr int CD_ECC_Q_OFFSET = 2248;  // first Q parity byte in the sector

extern const std::uint8_t gf_times2[256];
extern const std::uint8_t gf_div3[256];
extern const std::uint16_t p_vectors[CD_ECC_P_ROWS][CD_ECC_P_LENGTH];
extern const std::uint16_t q_vectors[CD_ECC_Q_ROWS][CD_ECC_Q_LENGTH];

struct EccPair {
    std::uint8_t first;
    std::uint8_t second;
};

// Parity pair of one vector; offsets count from sector byte 12.
EccPair cd_ecc_vector(const std::uint8_t* sector, const std::uint16_t* row, int length);
// Rewrites bytes 2076-2351 of a 2352-byte sector from its bytes 12-2075.
void cd_ecc_regenerate(std::uint8_t* sector);
