// SPDX-License-Identifier: BSD-3-Clause
// The Huffman codec: hand-built hunks whose every bit is known (so that "ends exactly at the
// last source bit" and "one byte short" mean what they say), and hunks of real text from the
// image builder's encoder.
//
// The hand-built hunks use one fixed code for the code lengths: all 24 length symbols, 0 to 7
// with 4-bit codes and 8 to 23 with 5-bit codes. Canonically (longest codes take the smallest
// values) symbol s < 8 gets 8 + s in 4 bits and symbol s >= 8 gets s - 8 in 5 bits. Every main
// length L is then sent as the length symbol L + 1, without runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "codecs/huffman_codec.h"
#include "support/bit_writer.h"
#include "support/encoders.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::BitWriter;
using testimg::Bytes;

constexpr int SYMBOLS = 256;
constexpr int LENGTH_SYMBOLS = 24;
constexpr int FIELD_BITS = 3;

struct Code {
    std::uint32_t bits;
    int length;
};

void write_length_symbol(BitWriter& out, int symbol) {
    if (symbol < 8) {
        out.write(std::uint32_t(8 + symbol), 4);
    } else {
        out.write(std::uint32_t(symbol - 8), 5);
    }
}

// The code description for the given main code lengths (index = byte value).
BitWriter describe(const std::vector<int>& lengths) {
    BitWriter out;
    out.write(4, FIELD_BITS);  // length of length symbol 0
    out.write(0, FIELD_BITS);  // start 1: no symbols skipped
    for (int symbol = 1; symbol < LENGTH_SYMBOLS; ++symbol) {
        out.write(symbol < 8 ? 4 : 5, FIELD_BITS);
    }
    for (int length : lengths) {
        write_length_symbol(out, length + 1);
    }
    return out;
}

using CodeTable = std::vector<std::pair<std::uint8_t, Code>>;

struct HandHunk {
    Bytes stream;
    Bytes data;
    std::uint64_t bits;  // bits actually written
};

// A hunk of `data` under a code given as (byte, length, code) for the bytes that occur.
HandHunk hand_hunk(const CodeTable& code, const std::string& text) {
    std::vector<int> lengths(SYMBOLS, 0);
    Code by_byte[SYMBOLS] = {};
    for (const auto& [byte, c] : code) {
        lengths[byte] = c.length;
        by_byte[byte] = c;
    }
    BitWriter out = describe(lengths);
    Bytes data(text.begin(), text.end());
    for (std::uint8_t byte : data) {
        out.write(by_byte[byte].bits, by_byte[byte].length);
    }
    return {out.bytes, data, out.bit_count};
}

// Lengths 1, 2, 3, 3 for A to D: codes 1, 01, 000, 001.
const CodeTable ABCD = {
    {'A', {0b1, 1}}, {'B', {0b01, 2}}, {'C', {0b000, 3}}, {'D', {0b001, 3}}};
// Four codes of length 2, in symbol order: '\n' 00, x 01, y 10, z 11.
const CodeTable XYZ = {
    {'\n', {0b00, 2}}, {'x', {0b01, 2}}, {'y', {0b10, 2}}, {'z', {0b11, 2}}};

class HuffmanCodecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(huffman_hunk_init(&state, 0), ErrorCode::NoError); }
    void TearDown() override { huffman_hunk_free(&state); }

    ErrorCode decode(const Bytes& source, Bytes& destination) {
        return huffman_hunk_decompress(&state, source.data(),
                                       static_cast<std::uint32_t>(source.size()),
                                       destination.data(),
                                       static_cast<std::uint32_t>(destination.size()));
    }

    HuffmanCodecState state{};
};

TEST_F(HuffmanCodecTest, SourceMustHoldEveryBitTheHunkNeeds) {
    // 75 bits for the small code, 1024 for the main lengths, 29 for the data: 141 bytes exactly.
    const HandHunk exact = hand_hunk(ABCD, "DABBCADCABBACB");
    ASSERT_EQ(exact.bits % 8, 0u) << "fixture no longer ends on a byte boundary";
    // The same without its last B ends two bits into the last byte, which counts as used.
    const HandHunk partial = hand_hunk(ABCD, "DABBCADCABBAC");
    ASSERT_NE(partial.bits % 8, 0u);

    Bytes with_extra = exact.stream;
    with_extra.insert(with_extra.end(), {0xFF, 0x00, 0xA5});
    const Bytes cut(exact.stream.begin(), exact.stream.end() - 1);
    const Bytes partial_cut(partial.stream.begin(), partial.stream.end() - 1);

    struct Case {
        const char* name;
        Bytes source;
        const Bytes& data;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"ends at the last source bit", exact.stream, exact.data, ErrorCode::NoError},
        {"extra bytes after the codes", with_extra, exact.data, ErrorCode::NoError},
        {"ends inside the last byte", partial.stream, partial.data, ErrorCode::NoError},
        {"last byte cut off", cut, exact.data, ErrorCode::DecompressionError},
        {"partly used last byte cut off", partial_cut, partial.data,
         ErrorCode::DecompressionError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes destination(c.data.size(), 'Z');
        EXPECT_EQ(decode(c.source, destination), c.expected);
        if (c.expected == ErrorCode::NoError) {
            EXPECT_EQ(destination, c.data);
        } else {
            // Every byte is still written (from zero bits past the end); the codes that lie
            // wholly before the missing byte come out right.
            for (std::uint8_t byte : destination) {
                EXPECT_TRUE(byte >= 'A' && byte <= 'D') << int(byte);
            }
            EXPECT_TRUE(std::equal(c.data.begin(), c.data.begin() + 8, destination.begin()));
        }
    }
}

TEST_F(HuffmanCodecTest, CodeDescriptionsBeyondSixteenBitsAreRefused) {
    // A chain of lengths 1, 2, ..., n-1, n, n is a valid canonical code of longest length n.
    auto chain = [](int longest) {
        CodeTable code;
        for (int length = 1; length < longest; ++length) {
            code.push_back({std::uint8_t(length - 1), {1, length}});  // 0...01
        }
        code.push_back({std::uint8_t(longest - 1), {0, longest}});
        code.push_back({std::uint8_t(longest), {1, longest}});
        return code;
    };
    // Bytes 0 to 16: the 16-bit chain decodes (symbols of every length, both longest codes).
    std::string some_bytes = {0, 3, 14, 15, 16, 1, 0};
    const HandHunk longest_16 = hand_hunk(chain(16), some_bytes);
    Bytes destination(some_bytes.size());
    ASSERT_EQ(decode(longest_16.stream, destination), ErrorCode::NoError);
    EXPECT_EQ(destination, longest_16.data);

    const HandHunk longest_17 = hand_hunk(chain(17), some_bytes);
    EXPECT_EQ(decode(longest_17.stream, destination), ErrorCode::DecompressionError);

    // A length of 7 for length symbol 0 is no valid small code.
    BitWriter bad_small_code;
    bad_small_code.write(7, FIELD_BITS);
    bad_small_code.write(0, 64);
    EXPECT_EQ(decode(bad_small_code.bytes, destination), ErrorCode::DecompressionError);

    EXPECT_EQ(decode(Bytes{}, destination), ErrorCode::DecompressionError);
}

TEST_F(HuffmanCodecTest, EveryHunkBringsItsOwnCode) {
    const HandHunk abcd = hand_hunk(ABCD, "ABCDDCBAAAAB");
    const HandHunk xyz = hand_hunk(XYZ, "xyz\nzyx\nxxyy");
    const Bytes text = testimg::license_sample(19584);
    const Bytes mixed = testimg::mixed_sample(19584, 9);
    const Bytes text_stream = testimg::encode_huffman(text.data(), text.size());
    const Bytes mixed_stream = testimg::encode_huffman(mixed.data(), mixed.size());

    struct Step {
        const Bytes* source;
        const Bytes* data;
    };
    const Step steps[] = {{&abcd.stream, &abcd.data}, {&xyz.stream, &xyz.data},
                          {&text_stream, &text},      {&mixed_stream, &mixed},
                          {&abcd.stream, &abcd.data}, {&text_stream, &text}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        Bytes destination(steps[i].data->size());
        ASSERT_EQ(decode(*steps[i].source, destination), ErrorCode::NoError);
        EXPECT_EQ(destination, *steps[i].data);
    }
    // A failed hunk leaves a half-built code behind; the next hunk replaces it.
    const Bytes cut_text(text_stream.begin(), text_stream.begin() + 60);
    Bytes destination(text.size());
    EXPECT_EQ(decode(cut_text, destination), ErrorCode::DecompressionError);
    destination.assign(xyz.data.size(), 0);
    ASSERT_EQ(decode(xyz.stream, destination), ErrorCode::NoError);
    EXPECT_EQ(destination, xyz.data);
}

TEST_F(HuffmanCodecTest, PatternsTheCodeLeavesUncoveredFailTheHunk) {
    // A code of one symbol: A is 0, and no code starts with a 1 bit. Every stream below has
    // bits to spare, so only the uncovered pattern can fail it.
    const CodeTable only_a = {{'A', {0b0, 1}}};
    std::vector<int> a_lengths(SYMBOLS, 0);
    a_lengths['A'] = 1;
    auto stream = [](const std::vector<int>& lengths, std::initializer_list<int> bits) {
        BitWriter out = describe(lengths);
        for (int bit : bits) out.write(std::uint32_t(bit), 1);
        out.write(0, 32);
        return out.bytes;
    };
    struct Case {
        const char* name;
        Bytes source;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"only covered patterns", hand_hunk(only_a, "AAAA").stream, ErrorCode::NoError},
        {"a 1 bit after two codes", stream(a_lengths, {0, 0, 1}), ErrorCode::DecompressionError},
        {"a 1 bit first", stream(a_lengths, {1}), ErrorCode::DecompressionError},
        {"no code at all", stream(std::vector<int>(SYMBOLS, 0), {}), ErrorCode::DecompressionError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes destination(4, 'Z');
        EXPECT_EQ(decode(c.source, destination), c.expected);
        if (c.expected == ErrorCode::NoError) {
            EXPECT_EQ(destination, Bytes(4, 'A'));
        }
    }
}

TEST(HuffmanCodecLifecycle, FreeCopesWithAZeroState) {
    HuffmanCodecState never_initialised{};
    huffman_hunk_free(&never_initialised);
    EXPECT_EQ(never_initialised.decoder, nullptr);

    HuffmanCodecState state{};
    ASSERT_EQ(huffman_hunk_init(&state, 2352), ErrorCode::NoError);
    ASSERT_NE(state.decoder, nullptr);
    EXPECT_EQ(state.decoder->code_count, 256u);
    EXPECT_EQ(state.decoder->max_bits, 16);
    huffman_hunk_free(&state);
    EXPECT_EQ(state.decoder, nullptr);
}

}  // namespace
