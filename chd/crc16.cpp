// SPDX-License-Identifier: BSD-3-Clause
// CRC-16/CCITT-FALSE over hunks and the expanded hunk map.
//
// Every decoded hunk of a version 5 image passes through this CRC, so it runs at close to
// memory speed instead of a table look-up per byte whose every step waits for the one before.
//
// As a polynomial over GF(2), the register after a message M of n bytes is
// (M·x^16 + I·x^(8n)) mod P, with P = x^16 + x^12 + x^5 + 1, the first message bit the
// highest coefficient and I the initial value; the initial value is the same as an XOR into
// the first two message bytes. Two ways of computing it follow from that:
//
// - Sliced tables (every processor): table k holds b·x^(16 + 8k) mod P for each byte b, so the
//   register after sixteen bytes is the XOR of one entry from each of sixteen tables, looked
//   up independently of each other.
// - Carry-less multiplication (x86 with PCLMULQDQ, chosen at run time): the message is folded
//   128 bits at a time, A·x^k + B ≡ A_high·(x^(k+64) mod P) + A_low·(x^k mod P) + B, which
//   keeps a 128-bit value congruent to the message so far; four such values run side by side
//   for throughput, or eight in four 256-bit registers where VPCLMULQDQ and AVX2 exist. Only
//   congruence mod P matters, so the folded value's own CRC (initial 0, through the tables)
//   is the register, and any tail continues through the tables.
//
// The tables and the folding constants are generated from the polynomial at compile time.
#include "chd/crc16.h"

#include <array>
#include <cstddef>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CHD_CRC16_CARRYLESS 1
#include <immintrin.h>
#endif

namespace chd {

namespace {

constexpr std::uint32_t CRC16_POLYNOMIAL = 0x1021;  // P without its x^16 term
constexpr std::uint32_t CRC16_TOP_BIT = 0x8000;
constexpr std::uint32_t CRC16_MASK = 0xFFFF;
constexpr std::size_t SLICES = 16;
constexpr std::size_t BYTE_VALUES = 256;
constexpr unsigned BITS_PER_BYTE = 8;

using Crc16Tables = std::array<std::array<std::uint16_t, BYTE_VALUES>, SLICES>;

// r·x mod P for a register r of degree below 16.
constexpr std::uint32_t times_x(std::uint32_t r) {
    return ((r & CRC16_TOP_BIT) != 0 ? (r << 1) ^ CRC16_POLYNOMIAL : r << 1) & CRC16_MASK;
}

// Table 0 is the classic byte-at-a-time table: the register after shifting the byte, placed in
// its top 8 bits, through the polynomial. Table k is table k - 1 followed by one zero byte.
constexpr Crc16Tables make_crc16_tables() {
    Crc16Tables tables{};
    for (std::uint32_t byte = 0; byte < BYTE_VALUES; ++byte) {
        std::uint32_t crc = byte << BITS_PER_BYTE;
        for (unsigned bit = 0; bit < BITS_PER_BYTE; ++bit) crc = times_x(crc);
        tables[0][byte] = std::uint16_t(crc);
    }
    for (std::size_t k = 1; k < SLICES; ++k) {
        for (std::size_t byte = 0; byte < BYTE_VALUES; ++byte) {
            const std::uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = std::uint16_t(((previous << BITS_PER_BYTE) & CRC16_MASK) ^
                                            tables[0][previous >> BITS_PER_BYTE]);
        }
    }
    return tables;
}

constexpr Crc16Tables CRC16_TABLES = make_crc16_tables();

std::uint16_t update_bytewise(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = ((crc << BITS_PER_BYTE) & CRC16_MASK) ^ CRC16_TABLES[0][(crc >> BITS_PER_BYTE) ^ data[i]];
    }
    return std::uint16_t(crc);
}

#ifdef CHD_CRC16_CARRYLESS

constexpr std::size_t BLOCK_BYTES = 16;
constexpr std::size_t LANES = 4;                    // folded values side by side
constexpr std::size_t STRIDE_BYTES = LANES * BLOCK_BYTES;
constexpr int FOLD_LOW = 0x00;                      // low half times low half of the constant
constexpr int FOLD_HIGH = 0x11;                     // high half times high half
constexpr int REGISTER_SHIFT = 112;                 // bits below the first two message bytes

// x^k mod P.
constexpr std::uint32_t x_power_mod(unsigned k) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) r = times_x(r);
    return r;
}

// Folding by one 128-bit block, and by the four blocks between one value of a lane and its
// next: x^(k + 64) mod P for the high half, x^k mod P for the low half.
struct FoldConstants {
    std::uint32_t high;
    std::uint32_t low;
};
constexpr unsigned HALF_BITS = 64;
constexpr FoldConstants fold_constants_for(unsigned bits) {
    return FoldConstants{x_power_mod(bits + HALF_BITS), x_power_mod(bits)};
}
constexpr FoldConstants ONE_BLOCK = fold_constants_for(128);
constexpr FoldConstants STRIDE = fold_constants_for(512);

__attribute__((target("pclmul,ssse3"))) __m128i fold_constants(FoldConstants k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// The 16 bytes as one 128-bit polynomial, the first byte's top bit as x^127.
__attribute__((target("pclmul,ssse3"))) __m128i load_block(const std::uint8_t* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// A·x^bits + B for the constants of `bits`, up to a multiple of P.
__attribute__((target("pclmul,ssse3"))) __m128i fold(__m128i a, __m128i constants, __m128i b) {
    const __m128i low = _mm_clmulepi64_si128(a, constants, FOLD_LOW);
    const __m128i high = _mm_clmulepi64_si128(a, constants, FOLD_HIGH);
    return _mm_xor_si128(_mm_xor_si128(low, high), b);
}

// Folds the remaining whole blocks into `folded`, then takes the register from the folded
// value, which is the CRC from 0 of its 16 bytes most significant first, and runs the tail
// through the tables.
__attribute__((target("pclmul,ssse3"))) std::uint16_t finish_carryless(
    __m128i folded, const std::uint8_t* data, std::uint64_t length) {
    const __m128i one_block = fold_constants(ONE_BLOCK);
    for (; length >= BLOCK_BYTES; data += BLOCK_BYTES, length -= BLOCK_BYTES) {
        folded = fold(folded, one_block, load_block(data));
    }
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::uint8_t bytes[BLOCK_BYTES];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(folded, reverse));
    const std::uint16_t folded_crc = crc16_ccitt_update_sliced(0, bytes, BLOCK_BYTES);
    return crc16_ccitt_update_sliced(folded_crc, data, length);
}

// The register enters as an XOR into the first two message bytes.
__attribute__((target("pclmul,ssse3"))) __m128i with_register(__m128i first_block,
                                                              std::uint16_t crc) {
    return _mm_xor_si128(first_block, _mm_slli_si128(_mm_cvtsi32_si128(crc), REGISTER_SHIFT / 8));
}

// Needs at least STRIDE_BYTES of data.
__attribute__((target("pclmul,ssse3"))) std::uint16_t update_carryless(
    std::uint16_t crc, const std::uint8_t* data, std::uint64_t length) {
    const __m128i stride = fold_constants(STRIDE);
    const __m128i one_block = fold_constants(ONE_BLOCK);

    __m128i lanes[LANES];
    for (std::size_t i = 0; i < LANES; ++i) lanes[i] = load_block(data + i * BLOCK_BYTES);
    lanes[0] = with_register(lanes[0], crc);
    data += STRIDE_BYTES;
    length -= STRIDE_BYTES;
    for (; length >= STRIDE_BYTES; data += STRIDE_BYTES, length -= STRIDE_BYTES) {
        for (std::size_t i = 0; i < LANES; ++i) {
            lanes[i] = fold(lanes[i], stride, load_block(data + i * BLOCK_BYTES));
        }
    }
    __m128i folded = lanes[0];
    for (std::size_t i = 1; i < LANES; ++i) folded = fold(folded, one_block, lanes[i]);
    return finish_carryless(folded, data, length);
}

bool has_carryless_multiply() {
    static const bool available =
        __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("ssse3") != 0;
    return available;
}

// The same folding two blocks per 256-bit register (VPCLMULQDQ with AVX2): four registers
// hold eight lanes, register i the blocks 2i and 2i + 1 of every 128 bytes, each folded by
// the 1024 bits to its next value. Where the processor has it, this doubles the carry-less
// multiplications per instruction, which bound the 128-bit form.
constexpr std::size_t WIDE_REGISTERS = 4;
constexpr std::size_t WIDE_BLOCKS = 2 * WIDE_REGISTERS;
constexpr std::size_t WIDE_STRIDE_BYTES = WIDE_BLOCKS * BLOCK_BYTES;
constexpr FoldConstants WIDE_STRIDE = fold_constants_for(unsigned(WIDE_STRIDE_BYTES) * 8);

#define CHD_CRC16_WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,ssse3")))

CHD_CRC16_WIDE_TARGET __m256i load_two_blocks(const std::uint8_t* p) {
    const __m256i reverse = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

CHD_CRC16_WIDE_TARGET __m256i fold_two(__m256i a, __m256i constants, __m256i b) {
    const __m256i low = _mm256_clmulepi64_epi128(a, constants, FOLD_LOW);
    const __m256i high = _mm256_clmulepi64_epi128(a, constants, FOLD_HIGH);
    return _mm256_xor_si256(_mm256_xor_si256(low, high), b);
}

// Needs at least WIDE_STRIDE_BYTES of data.
CHD_CRC16_WIDE_TARGET std::uint16_t update_carryless_wide(std::uint16_t crc,
                                                          const std::uint8_t* data,
                                                          std::uint64_t length) {
    const __m256i stride = _mm256_broadcastsi128_si256(fold_constants(WIDE_STRIDE));
    const __m128i one_block = fold_constants(ONE_BLOCK);

    __m256i lanes[WIDE_REGISTERS];
    for (std::size_t i = 0; i < WIDE_REGISTERS; ++i) {
        lanes[i] = load_two_blocks(data + 2 * i * BLOCK_BYTES);
    }
    lanes[0] = _mm256_inserti128_si256(
        lanes[0], with_register(_mm256_castsi256_si128(lanes[0]), crc), 0);
    data += WIDE_STRIDE_BYTES;
    length -= WIDE_STRIDE_BYTES;
    for (; length >= WIDE_STRIDE_BYTES; data += WIDE_STRIDE_BYTES, length -= WIDE_STRIDE_BYTES) {
        for (std::size_t i = 0; i < WIDE_REGISTERS; ++i) {
            lanes[i] = fold_two(lanes[i], stride, load_two_blocks(data + 2 * i * BLOCK_BYTES));
        }
    }
    // The eight lanes in message order, each folded past the next.
    __m128i folded = _mm256_castsi256_si128(lanes[0]);
    folded = fold(folded, one_block, _mm256_extracti128_si256(lanes[0], 1));
    for (std::size_t i = 1; i < WIDE_REGISTERS; ++i) {
        folded = fold(folded, one_block, _mm256_castsi256_si128(lanes[i]));
        folded = fold(folded, one_block, _mm256_extracti128_si256(lanes[i], 1));
    }
    return finish_carryless(folded, data, length);
}

#undef CHD_CRC16_WIDE_TARGET

bool has_wide_carryless_multiply() {
    static const bool available = has_carryless_multiply() &&
                                  __builtin_cpu_supports("avx2") != 0 &&
                                  __builtin_cpu_supports("vpclmulqdq") != 0;
    return available;
}

#endif  // CHD_CRC16_CARRYLESS

}  // namespace

std::uint16_t crc16_ccitt_update_sliced(std::uint16_t crc, const std::uint8_t* data,
                                        std::uint64_t length) {
    std::uint32_t r = crc;
    for (; length >= SLICES; data += SLICES, length -= SLICES) {
        // The register enters as an XOR into the first two bytes of the sixteen.
        const std::uint32_t first = data[0] ^ (r >> BITS_PER_BYTE);
        const std::uint32_t second = data[1] ^ (r & 0xFF);
        r = CRC16_TABLES[SLICES - 1][first] ^ CRC16_TABLES[SLICES - 2][second];
        for (std::size_t k = 2; k < SLICES; ++k) r ^= CRC16_TABLES[SLICES - 1 - k][data[k]];
    }
    return update_bytewise(r, data, std::size_t(length));
}

std::uint16_t crc16_ccitt_update(std::uint16_t crc, const std::uint8_t* data, std::uint64_t length) {
#ifdef CHD_CRC16_CARRYLESS
    if (length >= WIDE_STRIDE_BYTES && has_wide_carryless_multiply()) {
        return update_carryless_wide(crc, data, length);
    }
    if (length >= STRIDE_BYTES && has_carryless_multiply()) return update_carryless(crc, data, length);
#endif
    return crc16_ccitt_update_sliced(crc, data, length);
}

std::uint16_t crc16_ccitt(const std::uint8_t* data, std::uint32_t length) {
    return crc16_ccitt_update(CRC16_CCITT_INITIAL, data, length);
}

}  // namespace chd
