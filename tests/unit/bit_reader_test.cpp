// SPDX-License-Identifier: BSD-3-Clause
// The bit reader on hand-written bytes (exact bit positions, the refill rule, overrun and
// align accounting), on random field sequences against a bit-by-bit reference, and the test
// bit writer that the encoders rely on.
#include "bits/bit_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "support/bit_writer.h"

using namespace chd;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<BitReader> reader_over(const Bytes& bytes) {
    return std::unique_ptr<BitReader>(
        BitReader::create(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// Bit `index` of the stream, most significant bit of each byte first; zero past the end.
std::uint32_t stream_bit(const Bytes& bytes, std::uint64_t index) {
    if (index / 8 >= bytes.size()) return 0;
    return std::uint32_t(bytes[index / 8] >> (7 - index % 8)) & 1u;
}

TEST(BitReader, ReadsMostSignificantBitFirstAndLoadsWholeBytes) {
    const Bytes bytes = {0xB4, 0x0F};
    auto reader = reader_over(bytes);

    EXPECT_EQ(reader->read(3), 5u);
    EXPECT_EQ(reader->byte_offset, 4u);  // both bytes and two zero bytes past the end
    EXPECT_EQ(reader->bit_count, 29);
    EXPECT_EQ(reader->position(), 1u);

    EXPECT_EQ(reader->read(9), 320u);
    EXPECT_EQ(reader->read(4), 15u);
    EXPECT_EQ(reader->position(), 2u);
    EXPECT_FALSE(reader->overran());

    // 16 bits are held, so peeks of 8 and of all 16 load nothing.
    EXPECT_EQ(reader->peek(8), 0u);
    EXPECT_EQ(reader->peek(16), 0u);
    EXPECT_EQ(reader->byte_offset, 4u);
    EXPECT_EQ(reader->bit_count, 16);
    EXPECT_FALSE(reader->overran());  // peeked bits do not count

    EXPECT_EQ(reader->read(1), 0u);
    EXPECT_TRUE(reader->overran());
    EXPECT_EQ(reader->align(), 3u);
    EXPECT_EQ(reader->bit_count, 0);
    EXPECT_EQ(reader->accumulator, 0u);
}

TEST(BitReader, AlignCountsAPartlyConsumedByteAsConsumed) {
    const Bytes bytes = {0xB4, 0x0F, 0x77};
    auto reader = reader_over(bytes);
    EXPECT_EQ(reader->read(5), 22u);
    EXPECT_EQ(reader->align(), 1u);
    EXPECT_EQ(reader->read(8), 15u);
    EXPECT_FALSE(reader->overran());
}

TEST(BitReader, ZeroBitRequestsChangeNothing) {
    const Bytes bytes = {0xFF, 0xFF};
    auto reader = reader_over(bytes);
    EXPECT_EQ(reader->peek(0), 0u);
    EXPECT_EQ(reader->read(0), 0u);
    EXPECT_EQ(reader->byte_offset, 0u);
    EXPECT_EQ(reader->bit_count, 0);
    EXPECT_EQ(reader->accumulator, 0u);

    EXPECT_EQ(reader->read(3), 7u);
    const BitReader before = *reader;
    EXPECT_EQ(reader->read(0), 0u);
    EXPECT_EQ(reader->peek(0), 0u);
    EXPECT_EQ(reader->accumulator, before.accumulator);
    EXPECT_EQ(reader->bit_count, before.bit_count);
    EXPECT_EQ(reader->byte_offset, before.byte_offset);
}

TEST(BitReader, EmptyBufferDeliversZerosAndOverrunsOnTheFirstConsumedBit) {
    auto reader = std::unique_ptr<BitReader>(BitReader::create(nullptr, 0));
    EXPECT_FALSE(reader->overran());
    EXPECT_EQ(reader->peek(25), 0u);
    EXPECT_FALSE(reader->overran());
    EXPECT_EQ(reader->position(), 0u);
    EXPECT_EQ(reader->read(1), 0u);
    EXPECT_TRUE(reader->overran());
    EXPECT_EQ(reader->align(), 1u);
}

TEST(BitReader, TwentyFiveBitsAfterASkipThatLeavesOneBit) {
    const Bytes bytes = {0x00, 0x00, 0x00, 0x01, 0xA5, 0x5A, 0xC3};
    auto reader = reader_over(bytes);
    EXPECT_EQ(reader->peek(25), 0u);  // loads four bytes
    reader->skip(31);
    ASSERT_EQ(reader->bit_count, 1);
    EXPECT_EQ(reader->read(25), 0x1A55AC3u);  // the held bit, then three more bytes
    EXPECT_EQ(reader->byte_offset, 7u);
    EXPECT_EQ(reader->bit_count, 0);
    EXPECT_FALSE(reader->overran());
    EXPECT_EQ(reader->read(1), 0u);
    EXPECT_TRUE(reader->overran());
}

// Random requests of 0 to 25 bits over random data, checked against the stream bit by bit,
// with overran and position compared with the exact count of consumed bits at every step.
TEST(BitReader, RandomRequestsMatchTheBitStream) {
    std::mt19937 random(12345);
    for (int round = 0; round < 50; ++round) {
        Bytes bytes(random() % 40);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        auto reader = reader_over(bytes);
        std::uint64_t consumed = 0;
        while (consumed < 8 * bytes.size() + 64) {
            const int bits = static_cast<int>(random() % 26);
            const bool peek_only = random() % 4 == 0;
            std::uint32_t expected = 0;
            for (int b = 0; b < bits; ++b) {
                expected = (expected << 1) | stream_bit(bytes, consumed + std::uint64_t(b));
            }
            SCOPED_TRACE(testing::Message() << "round " << round << " at bit " << consumed
                                            << " request " << bits);
            if (peek_only) {
                ASSERT_EQ(reader->peek(bits), expected);
            } else {
                ASSERT_EQ(reader->read(bits), expected);
                consumed += static_cast<std::uint64_t>(bits);
            }
            ASSERT_EQ(reader->overran(), consumed > 8 * bytes.size());
            ASSERT_EQ(reader->position(), (consumed + 7) / 8);
        }
    }
}

TEST(BitWriter, WritesMostSignificantBitFirst) {
    testimg::BitWriter writer;
    writer.write(5, 3);
    writer.write(320, 9);
    writer.write(15, 4);
    EXPECT_EQ(writer.bytes, (Bytes{0xB4, 0x0F}));
    writer.write(1, 1);  // a partial byte is padded with zero bits
    EXPECT_EQ(writer.bytes, (Bytes{0xB4, 0x0F, 0x80}));
    EXPECT_EQ(writer.bit_count, 17u);

    testimg::BitWriter wide;
    wide.write(0xFFFF, 4);  // only the low bits are written
    wide.write(0xAB'CDEF'0123ull, 40);
    wide.write(0x8000'0000'0000'0001ull, 64);
    wide.write(0, 4);
    // F | AB CD EF 01 23 | 80 00 00 00 00 00 00 01 | 0, one hex digit per four bits
    EXPECT_EQ(wide.bytes, (Bytes{0xFA, 0xBC, 0xDE, 0xF0, 0x12, 0x38, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x10}));
}

TEST(BitWriter, ReaderGetsBackWhatWasWritten) {
    std::mt19937 random(777);
    std::vector<std::pair<std::uint32_t, int>> fields;
    testimg::BitWriter writer;
    for (int i = 0; i < 500; ++i) {
        const int bits = static_cast<int>(random() % 26);
        const std::uint32_t value = bits == 0 ? 0 : static_cast<std::uint32_t>(random()) >> (32 - bits);
        fields.emplace_back(value, bits);
        writer.write(value, bits);
    }
    auto reader = reader_over(writer.bytes);
    for (const auto& [value, bits] : fields) ASSERT_EQ(reader->read(bits), value);
    EXPECT_FALSE(reader->overran());
    EXPECT_EQ(reader->align(), writer.bytes.size());
}

}  // namespace
