// SPDX-License-Identifier: BSD-3-Clause
// CRC-16/CCITT-FALSE in both of its forms against a bit-at-a-time reference.
//
// The sliced tables and the carry-less folding (taken on processors that have it) are both
// checked on random data of every length up to a few folding strides, at every alignment
// within 16 bytes, from random starting registers and in pieces, because each form has its
// own boundaries: the sixteen-byte slices, the 64-byte stride of the 128-bit folding (taken
// from 64 bytes on), the 128-byte stride of the 256-bit folding (from 128 bytes on, where the
// processor has it) and the 16-byte tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "chd/crc16.h"

using namespace chd;

namespace {

// The register shifted through the polynomial one message bit at a time, most significant
// bit of each byte first.
std::uint16_t crc_bitwise(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = std::uint16_t(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
        }
    }
    return crc;
}

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::vector<std::uint8_t> random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes) byte = std::uint8_t(random());
    return bytes;
}

TEST(Crc16, KnownValues) {
    struct Case {
        std::string_view text;
        std::uint16_t crc;
    };
    const Case cases[] = {{"", 0xFFFF}, {"123456789", 0x29B1}, {"abc", 0x514A}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto length = std::uint32_t(c.text.size());
        EXPECT_EQ(crc16_ccitt(bytes_of(c.text), length), c.crc);
        EXPECT_EQ(crc16_ccitt_update_sliced(CRC16_CCITT_INITIAL, bytes_of(c.text), length), c.crc);
    }
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
}

TEST(Crc16, EveryLengthAndAlignmentMatchesBitwise) {
    constexpr std::size_t MAX_LENGTH = 300;  // several 64-byte strides and every tail
    constexpr std::size_t ALIGNMENTS = 16;
    const std::vector<std::uint8_t> data = random_bytes(MAX_LENGTH + ALIGNMENTS, 0xC7C);
    std::mt19937 random(0x1021);
    for (std::size_t offset = 0; offset < ALIGNMENTS; ++offset) {
        for (std::size_t length = 0; length <= MAX_LENGTH; ++length) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
            const std::uint8_t* p = data.data() + offset;
            const auto start = std::uint16_t(random());
            ASSERT_EQ(crc16_ccitt(p, std::uint32_t(length)),
                      crc_bitwise(CRC16_CCITT_INITIAL, p, length));
            const std::uint16_t expected = crc_bitwise(start, p, length);
            ASSERT_EQ(crc16_ccitt_update(start, p, length), expected);
            ASSERT_EQ(crc16_ccitt_update_sliced(start, p, length), expected);
        }
    }
}

// Hunk-sized buffers (a CD hunk of 8 frames and neighbours) and the same data in pieces.
TEST(Crc16, LargeBuffersWholeAndInPiecesMatchBitwise) {
    const std::size_t lengths[] = {19584, 19583, 65536 + 7, 1 << 20};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> data = random_bytes(length, std::uint32_t(length));
        const std::uint16_t expected = crc_bitwise(CRC16_CCITT_INITIAL, data.data(), length);
        EXPECT_EQ(crc16_ccitt(data.data(), std::uint32_t(length)), expected);
        EXPECT_EQ(crc16_ccitt_update_sliced(CRC16_CCITT_INITIAL, data.data(), length), expected);

        std::mt19937 random(std::uint32_t(length) ^ 0xFFFF);
        std::uint16_t crc = CRC16_CCITT_INITIAL;
        for (std::size_t done = 0; done < length;) {
            const std::size_t piece = std::min<std::size_t>(random() % 200, length - done);
            crc = crc16_ccitt_update(crc, data.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(crc, expected);
    }
}

}  // namespace
