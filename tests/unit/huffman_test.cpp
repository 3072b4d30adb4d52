// SPDX-License-Identifier: BSD-3-Clause
// The canonical Huffman decoder: code assignment and table filling on known lengths, both
// code-length forms on hand-written bit streams, the rejections of malformed descriptions,
// the length-limited code derivation, and the Huffman hunk encoder decoded back.
#include "bits/huffman.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "support/bit_writer.h"
#include "support/encoders.h"

using namespace chd;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};
using Decoder = std::unique_ptr<HuffmanDecoder, DecoderDeleter>;

Decoder make_decoder(int code_count, int max_bits) {
    return Decoder(HuffmanDecoder::create(code_count, max_bits));
}

std::unique_ptr<BitReader> reader_over(const Bytes& bytes) {
    return std::unique_ptr<BitReader>(
        BitReader::create(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// A bit stream spelled out as (value, width) fields.
Bytes bits_of(std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    testimg::BitWriter writer;
    for (const auto& [value, width] : fields) writer.write(value, width);
    return writer.bytes;
}

void set_lengths(HuffmanDecoder& decoder, const std::vector<std::uint8_t>& lengths) {
    ASSERT_EQ(lengths.size(), decoder.code_count);
    for (std::size_t s = 0; s < lengths.size(); ++s) decoder.nodes[s].length = lengths[s];
}

std::vector<std::uint8_t> lengths_of(const HuffmanDecoder& decoder) {
    std::vector<std::uint8_t> lengths;
    for (std::uint32_t s = 0; s < decoder.code_count; ++s) lengths.push_back(decoder.nodes[s].length);
    return lengths;
}

std::vector<std::uint32_t> codes_of(const HuffmanDecoder& decoder) {
    std::vector<std::uint32_t> codes;
    for (std::uint32_t s = 0; s < decoder.code_count; ++s) codes.push_back(decoder.nodes[s].code);
    return codes;
}

std::vector<std::uint16_t> table_of(const HuffmanDecoder& decoder) {
    return std::vector<std::uint16_t>(decoder.lookup, decoder.lookup + (1u << decoder.max_bits));
}

TEST(HuffmanDecoder, LongestCodesTakeTheSmallestValues) {
    auto decoder = make_decoder(4, 3);
    set_lengths(*decoder, {1, 2, 3, 3});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    EXPECT_EQ(codes_of(*decoder), (std::vector<std::uint32_t>{0b1, 0b01, 0b000, 0b001}));
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);
    // symbol << 5 | length for every 3-bit pattern
    EXPECT_EQ(table_of(*decoder), (std::vector<std::uint16_t>{67, 99, 34, 34, 1, 1, 1, 1}));
}

// The entry of a pattern that no code covers: UNCOVERED with length 0.
constexpr std::uint16_t U = HuffmanDecoder::UNCOVERED << HuffmanDecoder::LENGTH_FIELD_BITS;

TEST(HuffmanDecoder, IncompleteCodesPassAndMarkUncoveredPatterns) {
    auto decoder = make_decoder(4, 3);
    EXPECT_EQ(table_of(*decoder), std::vector<std::uint16_t>(8, U)) << "before any code";
    // Fill the table first, so that clearing on the next fill is visible.
    set_lengths(*decoder, {1, 2, 3, 3});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);

    // A single code of length 1 gets code 0: the lower half decodes it, the upper half is
    // uncovered.
    set_lengths(*decoder, {0, 0, 1, 0});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    EXPECT_EQ(decoder->nodes[2].code, 0u);
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);
    EXPECT_EQ(table_of(*decoder), (std::vector<std::uint16_t>{65, 65, 65, 65, U, U, U, U}));

    // Two codes of length 2 and nothing else: codes 00 and 01.
    set_lengths(*decoder, {2, 0, 0, 2});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);
    EXPECT_EQ(table_of(*decoder), (std::vector<std::uint16_t>{2, 2, 98, 98, U, U, U, U}));

    // No codes at all.
    set_lengths(*decoder, {0, 0, 0, 0});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);
    EXPECT_EQ(table_of(*decoder), std::vector<std::uint16_t>(8, U));
}

TEST(HuffmanDecoder, UncoveredPatternDecodesToNoSymbolAndConsumesNothing) {
    // Codes 00 (symbol 0) and 01 (symbol 3): the stream 01, then 1 where no code starts.
    auto decoder = make_decoder(4, 3);
    set_lengths(*decoder, {2, 0, 0, 2});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    ASSERT_EQ(decoder->build_lookup(), HuffmanResult::Ok);
    const Bytes bytes = bits_of({{0b01, 2}, {0b1, 1}, {0, 5}});
    auto reader = reader_over(bytes);
    EXPECT_EQ(decoder->decode(*reader), 3u);
    const std::int32_t held = reader->bit_count;
    EXPECT_EQ(decoder->decode(*reader), HuffmanDecoder::UNCOVERED);
    EXPECT_EQ(reader->bit_count, held) << "no bits consumed";
    EXPECT_GE(HuffmanDecoder::UNCOVERED, HuffmanDecoder::MAX_SYMBOLS) << "never a symbol";
    EXPECT_EQ(make_decoder(int(HuffmanDecoder::MAX_SYMBOLS) + 1, 8), nullptr);
    EXPECT_NE(make_decoder(int(HuffmanDecoder::MAX_SYMBOLS), 8), nullptr);
}

TEST(HuffmanDecoder, InconsistentLengthsAreRefused) {
    auto decoder = make_decoder(3, 3);
    // An odd count below the top level.
    set_lengths(*decoder, {2, 2, 2});
    EXPECT_EQ(decoder->assign_canonical_codes(), HuffmanResult::InvalidLengths);

    // Over-full at the top: passes the assignment, fails the table.
    set_lengths(*decoder, {1, 1, 1});
    ASSERT_EQ(decoder->assign_canonical_codes(), HuffmanResult::Ok);
    EXPECT_EQ(codes_of(*decoder), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(decoder->build_lookup(), HuffmanResult::InvalidLengths);

    // Longer than max_bits, in the assignment and in the table.
    set_lengths(*decoder, {1, 4, 0});
    EXPECT_EQ(decoder->assign_canonical_codes(), HuffmanResult::InvalidLengths);
    decoder->nodes[1].code = 0;
    EXPECT_EQ(decoder->build_lookup(), HuffmanResult::InvalidLengths);
}

TEST(HuffmanDecoder, CreateRefusesCodesLongerThan24Bits) {
    EXPECT_EQ(make_decoder(16, 25), nullptr);
    auto widest = make_decoder(2, 24);
    ASSERT_NE(widest, nullptr);
    EXPECT_EQ(widest->max_bits, 24);
    // The whole 2^24-entry table is there: a code of length 1 fills the lower half of it.
    set_lengths(*widest, {1, 0});
    ASSERT_EQ(widest->assign_canonical_codes(), HuffmanResult::Ok);
    ASSERT_EQ(widest->build_lookup(), HuffmanResult::Ok);
    EXPECT_EQ(widest->lookup[(1u << 23) - 1], 1u);
    EXPECT_EQ(widest->lookup[(1u << 24) - 1], U);
    HuffmanDecoder::destroy(nullptr);
}

TEST(HuffmanDecoder, ReadsTheRleForm) {
    // 3-bit values 1 1 | 2 | 3 | 3: the escaped length 1, then 2, 3, 3.
    const Bytes bytes = {0x25, 0x36};
    auto decoder = make_decoder(4, 3);
    auto reader = reader_over(bytes);
    ASSERT_EQ(decoder->read_tree_rle(*reader), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{1, 2, 3, 3}));
    EXPECT_EQ(table_of(*decoder), (std::vector<std::uint16_t>{67, 99, 34, 34, 1, 1, 1, 1}));
    EXPECT_EQ(reader->position(), 2u);  // 15 bits read

    // 4-bit values (max_bits 8): 1 3 1 is a run of four 3s, then 2 and 2, then 1 0 7 a run
    // of ten zeros.
    const Bytes runs =
        bits_of({{1, 4}, {3, 4}, {1, 4}, {2, 4}, {2, 4}, {1, 4}, {0, 4}, {7, 4}});
    auto wide = make_decoder(16, 8);
    auto run_reader = reader_over(runs);
    ASSERT_EQ(wide->read_tree_rle(*run_reader), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*wide),
              (std::vector<std::uint8_t>{3, 3, 3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(run_reader->position(), runs.size());
}

// The RLE fields are 3 bits wide below a longest length of 8, 4 bits from 8 to 15 and 5 bits
// from 16 on: the lengths 2, 2, 2, 2 as four fields of each width.
TEST(HuffmanDecoder, RleFieldWidthFollowsTheLongestLength) {
    struct Case {
        int max_bits;
        Bytes bytes;
    };
    const Case cases[] = {
        {7, {0x49, 0x20}},         // 010 010 010 010
        {8, {0x22, 0x22}},         // 0010 0010 0010 0010
        {15, {0x22, 0x22}},
        {16, {0x10, 0x84, 0x20}},  // 00010 00010 00010 00010
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_bits);
        auto decoder = make_decoder(4, c.max_bits);
        auto reader = reader_over(c.bytes);
        ASSERT_EQ(decoder->read_tree_rle(*reader), HuffmanResult::Ok);
        EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{2, 2, 2, 2}));
        EXPECT_EQ(reader->position(), c.bytes.size());
    }
}

TEST(HuffmanDecoder, ReadsTheHuffmanCodedForm) {
    // Small lengths 0, (skip 1), 1, 2, 2, end; then the small codes 1, 00, 01, 01 for the
    // lengths 1, 2, 3, 3.
    const Bytes bytes = {0x04, 0xA5, 0xE2, 0x80};
    auto decoder = make_decoder(4, 3);
    auto reader = reader_over(bytes);
    ASSERT_EQ(decoder->read_tree_huffman(*reader), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{1, 2, 3, 3}));
    EXPECT_EQ(table_of(*decoder), (std::vector<std::uint16_t>{67, 99, 34, 34, 1, 1, 1, 1}));
    EXPECT_EQ(reader->bit_count % 8, 7);  // seven bits of the last byte left
    EXPECT_EQ(reader->position(), 4u);
}

TEST(HuffmanDecoder, ExtendedRunCoversUpTo264SymbolsAndIsCutAtTheLast) {
    const Bytes bytes = bits_of({
        {2, 3},          // small symbol 0 (the run symbol): length 2
        {0, 3},          // start 1: nothing skipped
        {2, 3},          // small symbol 1 (length 0): length 2
        {1, 3},          // small symbol 2 (length 1): length 1
        {7, 3},          // end of the small lengths; small codes: 0 = 00, 1 = 01, 2 = 1
        {1, 1}, {1, 1},  // lengths 1, 1 for symbols 0 and 1
        {1, 2},          // length 0 for symbol 2
        {0, 2}, {7, 3}, {255, 8},  // run of 9 + 255 = 264 zeros, cut at symbol 255
        {0, 1}, {1, 1}, {1, 1},    // the codes of symbols 0, 1, 1
    });
    auto decoder = make_decoder(256, 16);
    auto reader = reader_over(bytes);
    ASSERT_EQ(decoder->read_tree_huffman(*reader), HuffmanResult::Ok);
    std::vector<std::uint8_t> expected(256, 0);
    expected[0] = expected[1] = 1;
    EXPECT_EQ(lengths_of(*decoder), expected);
    EXPECT_EQ(decoder->decode(*reader), 0u);
    EXPECT_EQ(decoder->decode(*reader), 1u);
    EXPECT_EQ(decoder->decode(*reader), 1u);
    EXPECT_EQ(reader->align(), bytes.size());
    EXPECT_FALSE(reader->overran());
}

enum class Form { Rle, Huffman };

struct BadDescription {
    const char* name;
    Form form;
    int code_count;
    int max_bits;
    Bytes bytes;
    HuffmanResult expected;
};

TEST(HuffmanDecoder, MalformedDescriptionsAreRefused) {
    const BadDescription cases[] = {
        {"RLE run of three from symbol 2 of 4", Form::Rle, 4, 3, {0x48, 0xB0},
         HuffmanResult::InvalidRun},
        {"RLE length 4 above max_bits 3", Form::Rle, 2, 3, bits_of({{4, 3}, {0, 3}}),
         HuffmanResult::InvalidLengths},
        {"RLE lengths 1, 1, 1 over-full", Form::Rle, 3, 3,
         bits_of({{1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}), HuffmanResult::InvalidLengths},
        // 1 1 then 0 from the ninth bit on: a consistent description read past one byte.
        {"RLE description past the end", Form::Rle, 2, 3, {0x24},
         HuffmanResult::InputOverrun},
        {"first small length 7", Form::Huffman, 4, 3, {0xE0, 0x00, 0x00},
         HuffmanResult::InvalidLengths},
        {"small code over-full", Form::Huffman, 16, 8,
         bits_of({{1, 3}, {0, 3}, {1, 3}, {1, 3}, {7, 3}, {0, 8}}),
         HuffmanResult::InvalidLengths},
        // Small code: symbol 2 (length 1) = 0, symbol 5 (length 4) = 1; 4 > max_bits 3.
        {"coded length above max_bits", Form::Huffman, 2, 3,
         bits_of({{0, 3}, {1, 3}, {1, 3}, {0, 3}, {0, 3}, {1, 3}, {7, 3}, {0, 1}, {1, 1}}),
         HuffmanResult::InvalidLengths},
        // Small code: only the run symbol (length 1, code 0), the list ended at symbol 1;
        // then two runs of two zero lengths. 17 bits, the last a zero past two bytes.
        {"coded description past the end", Form::Huffman, 4, 3, {0x23, 0x80},
         HuffmanResult::InputOverrun},
        {"coded description cut inside a code", Form::Huffman, 4, 3, {0x04, 0xA5, 0xE2},
         HuffmanResult::InvalidLengths},
        // Small code: only the run symbol (length 1, code 0); a 1 bit is no small code.
        {"coded lengths meeting a pattern the small code leaves uncovered", Form::Huffman, 4, 3,
         bits_of({{1, 3}, {0, 3}, {7, 3}, {1, 1}, {0, 6}}), HuffmanResult::InvalidLengths},
    };
    for (const BadDescription& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = make_decoder(c.code_count, c.max_bits);
        auto reader = reader_over(c.bytes);
        const HuffmanResult result = c.form == Form::Rle ? decoder->read_tree_rle(*reader)
                                                         : decoder->read_tree_huffman(*reader);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(HuffmanDecoder, OverrunIsJudgedOnTheWholeDescription) {
    // The RLE description of the last case above, with one more byte: now it fits.
    auto decoder = make_decoder(2, 3);
    const Bytes bytes = {0x24, 0x00};
    auto reader = reader_over(bytes);
    ASSERT_EQ(decoder->read_tree_rle(*reader), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{1, 0}));

    // The coded one, written out in full (three bytes).
    auto coded = make_decoder(4, 3);
    const Bytes full = bits_of({{1, 3}, {0, 3}, {7, 3}, {0, 1}, {0, 3}, {0, 1}, {0, 3}});
    ASSERT_EQ(full, (Bytes{0x23, 0x80, 0x00}));
    auto coded_reader = reader_over(full);
    ASSERT_EQ(coded->read_tree_huffman(*coded_reader), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*coded), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(HuffmanDecoder, TreeFromHistogramLimitsTheLongestCode) {
    const std::uint32_t counts[] = {5, 3, 1, 1};

    auto three = make_decoder(4, 3);
    three->counts = counts;
    ASSERT_EQ(three->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*three), (std::vector<std::uint8_t>{1, 2, 3, 3}));
    EXPECT_EQ(codes_of(*three), (std::vector<std::uint32_t>{0b1, 0b01, 0b000, 0b001}));

    auto two = make_decoder(4, 2);
    two->counts = counts;
    ASSERT_EQ(two->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*two), (std::vector<std::uint8_t>{2, 2, 2, 2}));
    EXPECT_EQ(codes_of(*two), (std::vector<std::uint32_t>{0b00, 0b01, 0b10, 0b11}));
}

TEST(HuffmanDecoder, TreeFromHistogramEdgeCounts) {
    // A single used symbol gets a code of one bit; unused symbols get none.
    const std::uint32_t single[] = {0, 0, 9, 0};
    auto decoder = make_decoder(4, 3);
    decoder->counts = single;
    ASSERT_EQ(decoder->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{0, 0, 1, 0}));

    const std::uint32_t none[] = {0, 0, 0, 0};
    decoder->counts = none;
    ASSERT_EQ(decoder->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // Equal weights: the sort puts lower symbols first, the joins take the last two.
    const std::uint32_t equal[] = {1, 1, 1};
    auto three = make_decoder(3, 4);
    three->counts = equal;
    ASSERT_EQ(three->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*three), (std::vector<std::uint8_t>{1, 2, 2}));

    // A joined node goes behind the listed nodes of its own weight: 1 + 1 = 2 lands after
    // both 2s, so the next join takes it with symbol 1 (placed before them, it would be
    // joined with nothing lighter and every code would get 2 bits).
    const std::uint32_t tie[] = {2, 2, 1, 1};
    auto four = make_decoder(4, 4);
    four->counts = tie;
    ASSERT_EQ(four->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*four), (std::vector<std::uint8_t>{1, 2, 3, 3}));
}

TEST(HuffmanDecoder, TreeFromHistogramKeepsTheLargestScaleThatFits) {
    // Unscaled (scale 8 of 8), these counts need 4 bits. The search tries 8, 4, 6, 7 and
    // keeps 7 (lengths 1 3 3 3 3); stopping at the first scale that fits, 4, would flatten the
    // code to 2 3 3 2 2.
    const std::uint32_t counts[] = {3, 2, 1, 1, 1};
    auto decoder = make_decoder(5, 4);
    decoder->counts = counts;
    EXPECT_EQ(decoder->lengths_for_scale(8, 8), 4u);
    auto limited = make_decoder(5, 3);
    limited->counts = counts;
    ASSERT_EQ(limited->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*limited), (std::vector<std::uint8_t>{1, 3, 3, 3, 3}));
}

TEST(HuffmanDecoder, TreeFromHistogramRefusesMoreSymbolsThanCodes) {
    // Five used symbols cannot have codes of at most 2 bits: no scale ends the search.
    const std::uint32_t five[] = {1, 1, 1, 1, 1};
    auto decoder = make_decoder(5, 2);
    decoder->counts = five;
    EXPECT_EQ(decoder->tree_from_histogram(), HuffmanResult::InvalidLengths);

    // Four do, however skewed the counts.
    const std::uint32_t four[] = {1000000, 1, 0, 1, 1};
    decoder->counts = four;
    ASSERT_EQ(decoder->tree_from_histogram(), HuffmanResult::Ok);
    EXPECT_EQ(lengths_of(*decoder), (std::vector<std::uint8_t>{2, 2, 0, 2, 2}));

    // A decoder without room for even one bit has no code for a used symbol.
    const std::uint32_t one[] = {1};
    auto zero_bits = make_decoder(1, 0);
    zero_bits->counts = one;
    EXPECT_EQ(zero_bits->tree_from_histogram(), HuffmanResult::InvalidLengths);
}

// Decodes a "huff" hunk the way the codec does: the description, one symbol per byte, then
// the end-of-data test after align.
Bytes decode_hunk(const Bytes& coded, std::size_t length, bool* overran) {
    auto decoder = make_decoder(256, 16);
    auto reader = reader_over(coded);
    EXPECT_EQ(decoder->read_tree_huffman(*reader), HuffmanResult::Ok);
    Bytes out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(decoder->decode(*reader));
    reader->align();
    *overran = reader->overran();
    return out;
}

TEST(HuffmanEncoder, HunksDecodeBackExactly) {
    std::mt19937 random(4242);
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte value", Bytes(1000, 0x41)});
    cases.push_back({"two values far apart (long runs of unused lengths)", {}});
    for (int i = 0; i < 3000; ++i) cases.back().data.push_back(i % 3 == 0 ? 0x02 : 0xF0);
    cases.push_back({"skewed text-like bytes", {}});
    for (int i = 0; i < 5000; ++i) {
        const auto r = random() % 100;
        cases.back().data.push_back(static_cast<std::uint8_t>(r < 60 ? 'a' + r % 5 : r < 95 ? ' ' + r : r * 7));
    }
    cases.push_back({"every byte value, uniform", {}});
    for (int i = 0; i < 4096; ++i) cases.back().data.push_back(static_cast<std::uint8_t>(random()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes coded = testimg::encode_huffman(c.data.data(), c.data.size());
        bool overran = true;
        EXPECT_EQ(decode_hunk(coded, c.data.size(), &overran), c.data);
        EXPECT_FALSE(overran);
        // The stream is exactly as long as it needs to be: without its last byte it overruns.
        const Bytes cut(coded.begin(), coded.end() - 1);
        auto decoder = make_decoder(256, 16);
        auto reader = reader_over(cut);
        const HuffmanResult tree = decoder->read_tree_huffman(*reader);
        if (tree == HuffmanResult::Ok) {
            for (std::size_t i = 0; i < c.data.size(); ++i) decoder->decode(*reader);
            reader->align();
            EXPECT_TRUE(reader->overran());
        }
    }
}

TEST(HuffmanEncoder, CodesAreLimitedToSixteenBits) {
    // Counts halving from symbol to symbol: an unlimited code would be far deeper than 16.
    std::vector<std::uint32_t> counts(256, 0);
    Bytes data;
    for (std::uint32_t value = 0; value < 24; ++value) {
        counts[value] = value < 18 ? 1u << (18 - value) : 1u;
        data.insert(data.end(), counts[value], static_cast<std::uint8_t>(value));
    }
    auto unlimited = make_decoder(256, 24);
    unlimited->counts = counts.data();
    const auto total = static_cast<std::uint32_t>(data.size());
    ASSERT_GT(unlimited->lengths_for_scale(total, total), 16u);

    const Bytes coded = testimg::encode_huffman(data.data(), data.size());
    auto decoder = make_decoder(256, 16);
    auto reader = reader_over(coded);
    ASSERT_EQ(decoder->read_tree_huffman(*reader), HuffmanResult::Ok);
    for (const std::uint8_t byte : data) ASSERT_EQ(decoder->decode(*reader), byte);
    reader->align();
    EXPECT_FALSE(reader->overran());
}

}  // namespace
