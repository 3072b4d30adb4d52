// SPDX-License-Identifier: BSD-3-Clause
// The bit reader's whole-word refill against the byte-at-a-time refill it replaces.
//
// Away from the end of its buffer the reader loads up to four bytes from one word; near and
// past the end it loads byte by byte. Both must leave exactly the state the byte loop would:
// the same accumulator, bit count and byte offset after every request, so that overran,
// position and align keep their meaning. A model written out from that loop is run side by
// side with the reader on random request sequences over buffers of many lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bits/bit_reader.h"

using namespace chd;

namespace {

// The reader as the byte loop defines it: a refill when a request needs more bits than are
// held, one byte at a time until more than 24 bits are held, zero bytes past the end.
struct ByteLoopModel {
    std::uint32_t accumulator = 0;
    std::int32_t bit_count = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t byte_offset = 0;
    std::uint32_t data_length = 0;

    std::uint32_t peek(int bits) {
        if (bits == 0) return 0;
        if (bits > bit_count) {
            while (bit_count <= 24) {
                if (byte_offset < data_length) {
                    accumulator |= std::uint32_t(data[byte_offset]) << (24 - bit_count);
                }
                ++byte_offset;
                bit_count += 8;
            }
        }
        return accumulator >> (32 - bits);
    }
    void skip(int bits) {
        accumulator = std::uint32_t(std::uint64_t(accumulator) << bits);
        bit_count -= bits;
    }
};

void expect_same_state(const BitReader& reader, const ByteLoopModel& model) {
    ASSERT_EQ(reader.accumulator, model.accumulator);
    ASSERT_EQ(reader.bit_count, model.bit_count);
    ASSERT_EQ(reader.byte_offset, model.byte_offset);
}

// Requests of every width a caller makes (0 to 25), as peeks followed by skips of at most
// the peeked bits, the Huffman decoder's pattern, and as reads; well past the end too.
TEST(BitReaderRefill, MatchesByteLoopOnRandomRequests) {
    std::mt19937 random(0xB17);
    const std::uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 257};
    for (const std::uint32_t length : lengths) {
        std::vector<std::uint8_t> data(length);
        for (std::uint8_t& byte : data) byte = std::uint8_t(random());
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", round " << round);
            BitReader reader{0, 0, data.data(), 0, length};
            ByteLoopModel model{0, 0, data.data(), 0, length};
            const std::uint32_t total_bits = 8 * length + 64;  // runs past the end
            for (std::uint32_t consumed = 0; consumed < total_bits;) {
                const int bits = int(random() % (BitReader::MAX_REQUEST_BITS + 1));
                ASSERT_EQ(reader.peek(bits), model.peek(bits));
                expect_same_state(reader, model);
                const int used = random() % 2 == 0 ? bits : int(random() % (unsigned(bits) + 1));
                reader.skip(used);
                model.skip(used);
                expect_same_state(reader, model);
                consumed += std::uint32_t(used) + 1;
            }
        }
    }
}

}  // namespace
