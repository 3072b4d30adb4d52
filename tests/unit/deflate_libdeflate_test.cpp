// SPDX-License-Identifier: BSD-3-Clause
// The Deflate codec decodes with libdeflate where it can and with zlib otherwise, and must give
// exactly zlib's answer for every stream: the same code, the same bytes on success, and on
// failure the same bytes as far as zlib got. Each case here runs the codec and zlib alone over
// the same stream: streams built bit by bit to reach what libdeflate accepts and zlib refuses,
// and encoder output cut, extended, flipped and replaced.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecs/deflate.h"
#include "codecs/deflate_scan.h"
#include "support/deflate_alone.h"
#include "support/encoders.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t HUNK = 18816;        // the sector stream of eight CD frames
constexpr std::uint32_t LARGE_HUNK = 61152;  // of 26 frames: matches may reach past 32 KiB

// ---- The two decoders on their own ----------------------------------------------------------

using testimg::libdeflate_alone;
using testimg::zlib_alone;
using testimg::ZlibResult;

class DeflateAgreement : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(deflate_init(&state, HUNK), ErrorCode::NoError); }
    void TearDown() override { deflate_free(&state); }

    // The codec against zlib alone; true when the codec succeeded.
    bool expect_zlib_answer(const Bytes& source, std::uint32_t size) {
        const ZlibResult reference = zlib_alone(source, size);
        Bytes destination(size, 0x5A);
        const ErrorCode result = deflate_decompress(
            &state, source.data(), static_cast<std::uint32_t>(source.size()), destination.data(),
            size);
        if (reference.filled) {
            EXPECT_EQ(result, ErrorCode::NoError);
            EXPECT_TRUE(destination == reference.output);
        } else {
            EXPECT_EQ(result, ErrorCode::DecompressionError);
            EXPECT_TRUE(std::equal(reference.output.begin(), reference.output.end(),
                                   destination.begin()));
        }
        return result == ErrorCode::NoError;
    }

    DeflateState state{};
};

// ---- Streams bit by bit ---------------------------------------------------------------------

// Deflate's bit order: fields least significant bit first, Huffman codes most significant
// bit first.
struct DeflateWriter {
    Bytes bytes;
    std::uint64_t bits = 0;

    void field(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1u);
    }
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;) bit((value >> i) & 1u);
    }
    void bit(std::uint32_t value) {
        if (bits % 8 == 0) bytes.push_back(0);
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | value << (bits % 8));
        ++bits;
    }
    void align() { bits = bytes.size() * 8; }
};

constexpr std::uint32_t BLOCK_STORED = 0;
constexpr std::uint32_t BLOCK_FIXED = 1;
constexpr std::uint32_t BLOCK_DYNAMIC = 2;
constexpr std::uint32_t END_OF_BLOCK = 256;
constexpr std::uint32_t LENGTH_3 = 257;    // length 3, no extra bits
constexpr std::uint32_t LENGTH_258 = 285;  // length 258, no extra bits

void block_header(DeflateWriter& w, bool final_block, std::uint32_t type) {
    w.field(final_block ? 1 : 0, 1);
    w.field(type, 2);
}

// A symbol of the fixed literal/length code (all 288 of them, 286 and 287 included).
void fixed_symbol(DeflateWriter& w, std::uint32_t symbol) {
    if (symbol < 144) {
        w.code(0x30 + symbol, 8);
    } else if (symbol < 256) {
        w.code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
        w.code(symbol - 256, 7);
    } else {
        w.code(0xC0 + symbol - 280, 8);
    }
}
void fixed_distance(DeflateWriter& w, std::uint32_t code) { w.code(code, 5); }

void stored_block(DeflateWriter& w, bool final_block, const Bytes& data) {
    block_header(w, final_block, BLOCK_STORED);
    w.align();
    const auto length = static_cast<std::uint32_t>(data.size());
    w.field(length, 16);
    w.field(~length & 0xFFFF, 16);
    w.bytes.insert(w.bytes.end(), data.begin(), data.end());
    w.bits = w.bytes.size() * 8;
}

// Canonical codes of a list of code lengths: (code, length) per symbol, length 0 for none.
std::vector<std::pair<std::uint32_t, unsigned>> canonical_codes(const std::vector<unsigned>& lengths) {
    unsigned per_length[16] = {};
    for (unsigned length : lengths) ++per_length[length];
    per_length[0] = 0;
    std::uint32_t next[16] = {};
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::pair<std::uint32_t, unsigned>> codes;
    for (unsigned length : lengths) codes.emplace_back(length != 0 ? next[length]++ : 0, length);
    return codes;
}

constexpr unsigned PRECODE_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A code-length item of a dynamic header: a precode symbol and its extra bits.
struct LengthItem {
    unsigned symbol;
    std::uint32_t extra = 0;
    unsigned extra_bits = 0;
};

struct DynamicCodes {
    std::vector<std::pair<std::uint32_t, unsigned>> literal;
    std::vector<std::pair<std::uint32_t, unsigned>> distance;
};

// A dynamic block header. The precode gives symbols 0 to 15 four bits each, so that every
// length is written as itself, unless `items` spells out the code lengths with repeats: then
// it is `item_precode` or, without one, has only the symbols 0, 1 and 18 (lengths 2, 2, 1).
// All three precodes are complete, as zlib wants.
DynamicCodes dynamic_block(DeflateWriter& w, bool final_block, const std::vector<unsigned>& literal,
                           const std::vector<unsigned>& distance,
                           const std::vector<LengthItem>* items = nullptr,
                           const std::vector<unsigned>* item_precode = nullptr) {
    block_header(w, final_block, BLOCK_DYNAMIC);
    w.field(static_cast<std::uint32_t>(literal.size() - 257), 5);
    w.field(static_cast<std::uint32_t>(distance.size() - 1), 5);
    std::vector<unsigned> precode(19, 0);
    for (unsigned s = 0; s < 16; ++s) precode[s] = 4;
    if (item_precode != nullptr) {
        precode = *item_precode;
    } else if (items != nullptr) {
        precode.assign(19, 0);
        precode[0] = 2;
        precode[1] = 2;
        precode[18] = 1;
    }
    w.field(19 - 4, 4);
    for (unsigned s : PRECODE_ORDER) w.field(precode[s], 3);
    const auto pre = canonical_codes(precode);
    if (items != nullptr) {
        for (const LengthItem& item : *items) {
            w.code(pre[item.symbol].first, pre[item.symbol].second);
            w.field(item.extra, item.extra_bits);
        }
    } else {
        for (unsigned length : literal) w.code(pre[length].first, pre[length].second);
        for (unsigned length : distance) w.code(pre[length].first, pre[length].second);
    }
    return {canonical_codes(literal), canonical_codes(distance)};
}

void put(DeflateWriter& w, const std::pair<std::uint32_t, unsigned>& code) {
    w.code(code.first, code.second);
}

// ---- Hand-made streams ----------------------------------------------------------------------

struct HandCase {
    std::string name;
    Bytes source;
    std::uint32_t size;
    bool libdeflate_alone_differs;  // libdeflate fills the destination where zlib refuses
};

// The fixed code's length symbols 286 and 287, which RFC 1951 leaves out.
HandCase fixed_length_symbol(std::uint32_t symbol) {
    DeflateWriter w;
    block_header(w, true, BLOCK_FIXED);
    fixed_symbol(w, 'A');
    fixed_symbol(w, symbol);
    fixed_distance(w, 0);
    fixed_symbol(w, END_OF_BLOCK);
    return {"fixed code, length symbol " + std::to_string(symbol), w.bytes, 259, true};
}

// The fixed code's distance codes 30 and 31, after more than 32 KiB of output.
HandCase fixed_far_distance(std::uint32_t code) {
    DeflateWriter w;
    block_header(w, true, BLOCK_FIXED);
    fixed_symbol(w, 'A');
    std::uint32_t produced = 1;
    while (produced + 2 * 258 <= LARGE_HUNK) {
        fixed_symbol(w, LENGTH_258);
        fixed_distance(w, 0);
        produced += 258;
    }
    fixed_symbol(w, LENGTH_258);
    fixed_distance(w, code);
    w.field(0, 14);
    produced += 258;
    fixed_symbol(w, END_OF_BLOCK);
    return {"fixed code, distance code " + std::to_string(code), w.bytes, produced, true};
}

// A dynamic header with more literal/length codes (288) than the 286 that exist.
HandCase too_many_length_codes() {
    DeflateWriter w;
    std::vector<unsigned> literal(288, 0);
    literal['A'] = 2;
    literal[END_OF_BLOCK] = 2;
    literal[286] = 2;
    literal[287] = 2;
    const DynamicCodes codes = dynamic_block(w, true, literal, {1});
    put(w, codes.literal['A']);
    put(w, codes.literal[286]);
    put(w, codes.distance[0]);
    put(w, codes.literal[END_OF_BLOCK]);
    return {"288 literal/length codes", w.bytes, 259, true};
}

// A dynamic header with 31 distance codes, of which only the valid ones are used.
HandCase too_many_distance_codes() {
    DeflateWriter w;
    std::vector<unsigned> literal(286, 0);
    literal['A'] = 2;
    literal[END_OF_BLOCK] = 2;
    literal[LENGTH_258] = 1;
    std::vector<unsigned> distance(31, 0);
    distance[0] = 1;
    distance[29] = 1;
    const DynamicCodes codes = dynamic_block(w, true, literal, distance);
    put(w, codes.literal['A']);
    put(w, codes.literal[LENGTH_258]);
    put(w, codes.distance[0]);
    put(w, codes.literal[END_OF_BLOCK]);
    return {"31 distance codes", w.bytes, 259, true};
}

// Code lengths whose last repeat runs past the end of the list.
HandCase repeat_past_the_end() {
    DeflateWriter w;
    std::vector<unsigned> literal(257, 0);
    literal['A'] = 1;
    literal[END_OF_BLOCK] = 1;
    const std::vector<unsigned> distance = {0};  // no distance code: no match follows
    std::vector<LengthItem> items;
    for (unsigned length : literal) items.push_back({length});
    items.push_back({18, 127, 7});  // 138 zero lengths: the distance code's, and 137 more
    const DynamicCodes codes = dynamic_block(w, true, literal, distance, &items);
    put(w, codes.literal['A']);
    put(w, codes.literal[END_OF_BLOCK]);
    return {"code lengths repeated past the end", w.bytes, 1, true};
}

// A distance code with a single codeword of one bit, and the stream using the other bit.
HandCase unused_distance_codeword() {
    DeflateWriter w;
    std::vector<unsigned> literal(258, 0);
    literal['A'] = 1;
    literal[END_OF_BLOCK] = 2;
    literal[LENGTH_3] = 2;
    const DynamicCodes codes = dynamic_block(w, true, literal, {0, 1});  // distance 2 only
    put(w, codes.literal['A']);
    put(w, codes.literal['A']);
    put(w, codes.literal[LENGTH_3]);
    w.code(1, 1);  // the codeword that the distance code leaves unused
    put(w, codes.literal[END_OF_BLOCK]);
    return {"unused codeword of a one-codeword distance code", w.bytes, 5, true};
}

// A match although the distance code has no codeword at all.
HandCase empty_distance_code_used() {
    DeflateWriter w;
    std::vector<unsigned> literal(258, 0);
    literal['A'] = 1;
    literal[END_OF_BLOCK] = 2;
    literal[LENGTH_3] = 2;
    const DynamicCodes codes = dynamic_block(w, true, literal, {0});
    put(w, codes.literal['A']);
    put(w, codes.literal[LENGTH_3]);
    put(w, codes.literal[END_OF_BLOCK]);
    return {"a match with an empty distance code", w.bytes, 4, false};
}

// Literals only, and no end-of-block code in the header.
HandCase no_end_of_block_code() {
    DeflateWriter w;
    std::vector<unsigned> literal(257, 0);
    literal['A'] = 1;
    literal['B'] = 1;
    const DynamicCodes codes = dynamic_block(w, true, literal, {1});
    for (int i = 0; i < 10; ++i) put(w, codes.literal['A']);
    return {"no end-of-block code", w.bytes, 10, false};
}

TEST_F(DeflateAgreement, HandMadeStreamsGetZlibsAnswer) {
    const Bytes text = testimg::license_sample(HUNK);
    std::vector<HandCase> cases = {
        fixed_length_symbol(286),
        fixed_length_symbol(287),
        fixed_far_distance(30),
        fixed_far_distance(31),
        too_many_length_codes(),
        too_many_distance_codes(),
        repeat_past_the_end(),
        unused_distance_codeword(),
        empty_distance_code_used(),
        no_end_of_block_code(),
    };
    {
        // Stored blocks ahead of an encoder's dynamic block: a plain stream.
        DeflateWriter w;
        stored_block(w, false, Bytes(text.begin(), text.begin() + 1000));
        stored_block(w, false, Bytes{});
        Bytes stream = w.bytes;
        const Bytes rest = testimg::encode_deflate(text.data() + 1000, HUNK - 1000);
        stream.insert(stream.end(), rest.begin(), rest.end());
        cases.push_back({"stored blocks, then a dynamic block", stream, HUNK, false});
        Bytes bad_complement = stream;
        bad_complement[3] ^= 0x01;
        cases.push_back({"stored block with a wrong complement", bad_complement, HUNK, false});
    }
    {
        DeflateWriter w;
        stored_block(w, true, Bytes(text.begin(), text.end()));
        Bytes cut = w.bytes;
        cut.resize(cut.size() - 1);
        cases.push_back({"final stored block, one byte missing", cut, HUNK, false});
        cases.push_back({"final stored block longer than the hunk", w.bytes, HUNK - 1, false});
    }
    {
        // A final dynamic block whose last byte holds nothing but its end-of-block code, one
        // zero bit: cut off, that bit would be read from past the end.
        DeflateWriter w;
        stored_block(w, false, Bytes{'x', 'y', 'z'});
        std::vector<unsigned> literal(258, 0);
        literal[END_OF_BLOCK] = 1;
        literal[LENGTH_3] = 1;
        const DynamicCodes codes = dynamic_block(w, true, literal, {1, 1});
        std::uint32_t produced = 3;
        do {
            put(w, codes.literal[LENGTH_3]);
            put(w, codes.distance[0]);
            produced += 3;
        } while (w.bits % 8 != 0);
        put(w, codes.literal[END_OF_BLOCK]);
        ASSERT_EQ(w.bits % 8, 1u);
        const Bytes whole = w.bytes;
        const Bytes cut(whole.begin(), whole.end() - 1);
        cases.push_back({"end-of-block code present", whole, produced, false});
        cases.push_back({"end-of-block code cut off, hunk full before it", cut, produced, false});
        cases.push_back({"end-of-block code cut off, hunk one byte longer", cut, produced + 1, false});
    }
    Bytes random(300);
    testimg::Xorshift x{2448};
    for (std::uint8_t& byte : random) byte = static_cast<std::uint8_t>(x.next());
    cases.push_back({"random bytes", random, HUNK, false});

    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each lenient case is one that libdeflate alone gets wrong: it fills the destination,
        // zlib does not. Without the look at the headers the codec would succeed here.
        if (c.libdeflate_alone_differs) {
            EXPECT_TRUE(libdeflate_alone(c.source, c.size).has_value());
            EXPECT_FALSE(zlib_alone(c.source, c.size).filled);
            EXPECT_FALSE(deflate_is_plain_stream(c.source.data(),
                                                 static_cast<std::uint32_t>(c.source.size())));
        }
        expect_zlib_answer(c.source, c.size);
    }
}

// ---- Code-length repeats at the edges of the lists -------------------------------------------

// Zero lengths as repeats of symbol 18, as many as it takes; `count` must leave no run shorter
// than 11.
void zero_run(std::vector<LengthItem>& items, unsigned count) {
    while (count > 0) {
        const unsigned run = std::min(count, 138u);
        items.push_back({18, run - 11, 7});
        count -= run;
    }
}

TEST_F(DeflateAgreement, RepeatsAtTheEdgesOfTheCodeLengths) {
    // A complete precode with a code of every length from 1 to 7 bits: symbol 18 with its
    // extra bits takes 14 bits, the most that one code-length item can.
    std::vector<unsigned> precode(19, 0);
    precode[8] = 1;
    precode[0] = 2;
    precode[1] = 3;
    precode[2] = 4;
    precode[3] = 5;
    precode[16] = 6;
    precode[17] = 7;
    precode[18] = 7;

    struct Case {
        std::string name;
        std::vector<unsigned> literal;
        std::vector<unsigned> distance;
        std::vector<LengthItem> items;
        std::uint32_t beyond;         // lengths that the items give past the end of the lists
        bool cut_in_last_extra_bits;  // the stream ends inside the last item's extra bits
        bool plain;
    };
    std::vector<Case> cases;
    {
        // Lengths 254 to 257 and all four distance lengths 2, the last three literal/length
        // and the first three distance lengths one repeat of the previous length.
        Case c{"a repeat of the previous length across into the distance lengths",
               {}, {}, {}, 0, false, true};
        c.literal.assign(258, 0);
        for (unsigned s = 254; s < 258; ++s) c.literal[s] = 2;
        c.distance.assign(4, 2);
        zero_run(c.items, 254);
        c.items.push_back({2});
        c.items.push_back({16, 3, 2});  // 6 lengths: 255 to 257, distance 0 to 2
        c.items.push_back({2});
        cases.push_back(c);
    }
    {
        // Lengths 249 to 256 all 3, 251 to 256 one repeat that covers the end-of-block code.
        Case c{"a repeat of the previous length over the end-of-block code",
               {}, {1, 1}, {}, 0, false, true};
        c.literal.assign(257, 0);
        for (unsigned s = 249; s < 257; ++s) c.literal[s] = 3;
        zero_run(c.items, 249);
        c.items.push_back({3});
        c.items.push_back({3});
        c.items.push_back({16, 3, 2});  // 6 lengths: 251 to 256
        c.items.push_back({1});
        c.items.push_back({1});
        cases.push_back(c);
    }
    {
        // 'A' and 'B' of one bit each, and a run of zero lengths over the end-of-block code.
        Case c{"a repeat of zero lengths over the end-of-block code",
               {}, {1, 1}, {}, 0, false, false};
        c.literal.assign(257, 0);
        c.literal['A'] = 1;
        c.literal['B'] = 1;
        zero_run(c.items, 'A');
        c.items.push_back({1});
        c.items.push_back({1});
        zero_run(c.items, 257 - 'C');
        c.items.push_back({1});
        c.items.push_back({1});
        cases.push_back(c);
    }
    {
        // No end-of-block code between two lengths that are not zero.
        Case c{"no end-of-block code, lengths on both sides of it",
               {}, {1, 1}, {}, 0, false, false};
        c.literal.assign(258, 0);
        c.literal['A'] = 1;
        c.literal[END_OF_BLOCK - 1] = 2;
        c.literal[END_OF_BLOCK + 1] = 2;
        zero_run(c.items, 'A');
        c.items.push_back({1});
        zero_run(c.items, END_OF_BLOCK - 1 - 'A' - 1);
        c.items.push_back({2});
        c.items.push_back({0});
        c.items.push_back({2});
        c.items.push_back({1});
        c.items.push_back({1});
        cases.push_back(c);
    }
    {
        // The repeat that gives length 257 and the three distance lengths gives one more: the
        // distance code would be complete with it.
        Case c{"a repeat of the previous length past the end of the list",
               {}, {2, 2, 2}, {}, 1, false, false};
        c.literal.assign(258, 0);
        c.literal['A'] = 2;
        c.literal['B'] = 2;
        c.literal[END_OF_BLOCK] = 2;
        c.literal[END_OF_BLOCK + 1] = 2;
        zero_run(c.items, 'A');
        c.items.push_back({2});
        c.items.push_back({2});
        zero_run(c.items, END_OF_BLOCK - 'C');
        c.items.push_back({2});
        c.items.push_back({16, 2, 2});  // 5 lengths: 257, distance 0 to 2, one more
        cases.push_back(c);
    }
    {
        // 'A' and the end-of-block code of one bit each; the run of zeros from length 257 on
        // covers the one distance length and ten more.
        Case c{"a repeat from the literal/length lengths past the end of the list",
               {}, {0}, {}, 9, false, false};
        c.literal.assign(258, 0);
        c.literal['A'] = 1;
        c.literal[END_OF_BLOCK] = 1;
        zero_run(c.items, 'A');
        c.items.push_back({1});
        zero_run(c.items, END_OF_BLOCK - 'A' - 1);
        c.items.push_back({1});
        c.items.push_back({18, 0, 7});  // 11 zeros: length 257, the distance length, 9 more
        cases.push_back(c);
    }
    {
        Case c{"a repeat of the previous length first", {}, {1, 1}, {}, 0, false, false};
        c.literal.assign(257, 0);
        c.literal['A'] = 1;
        c.literal[END_OF_BLOCK] = 1;
        c.items.push_back({16, 0, 2});  // 3 lengths, with none before them
        zero_run(c.items, 'A' - 3);
        c.items.push_back({1});
        zero_run(c.items, END_OF_BLOCK - 'A' - 1);
        c.items.push_back({1});
        c.items.push_back({1});
        c.items.push_back({1});
        cases.push_back(c);
    }
    for (const bool cut : {false, true}) {
        // The distance lengths end with 11 zeros, the least that symbol 18 gives: its extra
        // bits are all zero, as the bits past the end of a stream read.
        Case c{cut ? "the stream cut inside the extra bits of the last repeat"
                   : "the same stream whole",
               {}, {}, {}, 0, cut, !cut};
        c.literal.assign(257, 0);
        c.literal['A'] = 1;
        c.literal[END_OF_BLOCK] = 1;
        c.distance.assign(13, 0);
        c.distance[0] = 1;
        c.distance[1] = 1;
        zero_run(c.items, 'A');
        c.items.push_back({1});
        zero_run(c.items, END_OF_BLOCK - 'A' - 1);
        c.items.push_back({1});
        c.items.push_back({1});
        c.items.push_back({1});
        c.items.push_back({18, 0, 7});
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t written = 0;
        for (const LengthItem& item : c.items)
            written += item.symbol < 16 ? 1 : item.symbol == 18 ? 11 + item.extra : 3 + item.extra;
        ASSERT_EQ(written, c.literal.size() + c.distance.size() + c.beyond);

        DeflateWriter w;
        const DynamicCodes codes =
            dynamic_block(w, true, c.literal, c.distance, &c.items, &precode);
        Bytes stream = w.bytes;
        if (c.cut_in_last_extra_bits) {
            // The header ends inside a byte: without that byte the stream keeps the last
            // repeat's codeword and loses from one to all seven of its extra bits.
            ASSERT_NE(w.bits % 8, 0u);
            stream.resize(w.bits / 8);
        } else {
            // A literal, then the end of the block where it has a code.
            const auto has_code = [](unsigned length) { return length != 0; };
            const auto literal = static_cast<std::uint32_t>(
                std::find_if(c.literal.begin(), c.literal.end(), has_code) - c.literal.begin());
            put(w, codes.literal[literal]);
            if (codes.literal[END_OF_BLOCK].second != 0) put(w, codes.literal[END_OF_BLOCK]);
            stream = w.bytes;
        }
        EXPECT_EQ(deflate_is_plain_stream(stream.data(), static_cast<std::uint32_t>(stream.size())),
                  c.plain);
        expect_zlib_answer(stream, 1);
    }
}

// ---- Encoder output, damaged ----------------------------------------------------------------

TEST_F(DeflateAgreement, DamagedEncoderStreamsGetZlibsAnswer) {
    testimg::Xorshift x{19584};
    int succeeded = 0;
    int failed = 0;
    int decoded_by_libdeflate = 0;
    for (int round = 0; round < 2000; ++round) {
        // Encoder output at one of several levels (0: stored blocks), of a hunk or of more
        // than a hunk, so that some streams run past the end of the destination.
        const bool over_long = x.below(4) == 0;
        const std::size_t length = over_long ? HUNK + 1 + x.below(3000) : HUNK;
        const Bytes data = round % 2 == 0 ? testimg::mixed_sample(length, x.next())
                                          : testimg::license_sample(length);
        static constexpr int LEVELS[] = {0, 1, 6, 9};
        const Bytes clean = testimg::encode_deflate(data.data(), data.size(), LEVELS[x.below(4)]);
        Bytes stream = clean;
        switch (x.below(6)) {
            case 0:  // bit flips anywhere
                for (std::uint32_t n = 1 + x.below(4); n > 0; --n)
                    stream[x.below(std::uint32_t(stream.size()))] ^= std::uint8_t(1u << x.below(8));
                break;
            case 1:  // bit flips in the block header
                for (std::uint32_t n = 1 + x.below(3); n > 0; --n)
                    stream[x.below(std::min<std::uint32_t>(40, std::uint32_t(stream.size())))] ^=
                        std::uint8_t(1u << x.below(8));
                break;
            case 2:  // cut short
                stream.resize(x.below(std::uint32_t(stream.size()) + 1));
                break;
            case 3:  // bytes after the end
                for (std::uint32_t n = x.below(64); n > 0; --n)
                    stream.push_back(static_cast<std::uint8_t>(x.next()));
                break;
            case 4: {  // the rest replaced by random bytes
                const std::uint32_t from = x.below(std::uint32_t(stream.size()));
                for (std::uint32_t i = from; i < stream.size(); ++i)
                    stream[i] = static_cast<std::uint8_t>(x.next());
                break;
            }
            default:  // left whole
                break;
        }
        SCOPED_TRACE(round);
        if (deflate_is_plain_stream(stream.data(), std::uint32_t(stream.size())) &&
            libdeflate_alone(stream, HUNK).has_value())
            ++decoded_by_libdeflate;
        (expect_zlib_answer(stream, HUNK) ? succeeded : failed) += 1;
        if (HasFailure()) break;
    }
    // Both outcomes and both decoders were met.
    EXPECT_GT(succeeded, 200);
    EXPECT_GT(failed, 200);
    EXPECT_GT(decoded_by_libdeflate, 200);
}

// ---- Which streams are plain ----------------------------------------------------------------

TEST(DeflatePlainStream, EncoderOutputOfOneHunkIsPlain) {
    // The encoder's usual output for a hunk, one dynamic block or stored blocks, must take the
    // fast path; many blocks, or a fixed block, go to zlib.
    const Bytes text = testimg::license_sample(HUNK);
    const Bytes mixed = testimg::mixed_sample(HUNK, 3);
    const Bytes large = testimg::mixed_sample(1 << 20, 5);
    const Bytes tiny = {'a', 'b', 'c'};
    struct Case {
        const char* name;
        Bytes stream;
        bool plain;
    };
    const Case cases[] = {
        {"text, level 9", testimg::encode_deflate(text.data(), text.size(), 9), true},
        {"mixed, level 6", testimg::encode_deflate(mixed.data(), mixed.size(), 6), true},
        {"stored, level 0", testimg::encode_deflate(mixed.data(), mixed.size(), 0), true},
        {"three bytes: a fixed block", testimg::encode_deflate(tiny.data(), tiny.size(), 9), false},
        {"a megabyte: many blocks", testimg::encode_deflate(large.data(), large.size(), 9), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deflate_is_plain_stream(c.stream.data(), std::uint32_t(c.stream.size())),
                  c.plain);
    }
}

}  // namespace
