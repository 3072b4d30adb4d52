// SPDX-License-Identifier: BSD-3-Clause
// Encoder of "huff" hunks: a 256-symbol code for the bytes of the hunk, its lengths in the
// Huffman-coded form that HuffmanDecoder::read_tree_huffman reads, then one code per byte, all
// in one most-significant-bit-first stream.
//
// The code lengths (at most 16 bits) come from HuffmanDecoder::tree_from_histogram. They are
// sent as symbols of a small 24-symbol code: symbol k > 0 is the length k - 1, symbol 0 repeats
// the previous length (2 to 8 times in a 3-bit field, or 9 to 264 with the field at 7 and an
// 8-bit extension). The small code's own lengths (at most 6 bits, so that 7 stays free as the
// end of their list) come from tree_from_histogram as well.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bits/huffman.h"
#include "support/bit_writer.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {

namespace {

constexpr int BYTE_SYMBOLS = 256;
constexpr int BYTE_CODE_BITS = 16;

constexpr int LENGTH_CODE_SYMBOLS = 24;
constexpr int LENGTH_CODE_BITS = 6;
constexpr int LENGTH_FIELD_WIDTH = 3;
constexpr std::uint32_t LENGTH_LIST_END = 7;
constexpr std::uint32_t MAX_START_SKIP = 7;  // the 3-bit start field skips up to 7 symbols

constexpr std::uint8_t RUN_SYMBOL = 0;
constexpr std::uint32_t RUN_MIN = 2;
constexpr std::uint32_t RUN_SHORT_MAX = 8;         // field 0..6 stands for 2..8
constexpr std::uint32_t RUN_EXTENDED_FIELD = 7;
constexpr std::uint32_t RUN_EXTENDED_BASE = 9;     // then 9 + an 8-bit value
constexpr int RUN_EXTENSION_BITS = 8;              // bit width of 256 - 9
constexpr std::uint32_t RUN_MAX = RUN_EXTENDED_BASE + (1u << RUN_EXTENSION_BITS) - 1;

struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};
using CodeOwner = std::unique_ptr<HuffmanDecoder, DecoderDeleter>;

// A code derived from the counts, through the decoder's own encoder side.
CodeOwner code_from_counts(int symbols, int max_bits, const std::uint32_t* counts) {
    CodeOwner code(HuffmanDecoder::create(symbols, max_bits));
    if (!code) throw std::bad_alloc();
    code->counts = counts;
    if (code->tree_from_histogram() != HuffmanResult::Ok) {
        throw std::length_error("encode_huffman: no code for these counts");
    }
    return code;
}

void write_code(BitWriter& out, const HuffmanDecoder& code, std::uint32_t symbol) {
    out.write(code.nodes[symbol].code, code.nodes[symbol].length);
}

// One symbol of the length code; `run` is the repeat count of RUN_SYMBOL.
struct LengthToken {
    std::uint8_t symbol;
    std::uint32_t run;
};

std::vector<LengthToken> tokenize_lengths(const HuffmanDecoder& code) {
    std::vector<LengthToken> tokens;
    std::uint8_t last = 0;  // the decoder's previous length starts at 0
    std::uint32_t i = 0;
    while (i < code.code_count) {
        std::uint32_t run = 0;
        while (i + run < code.code_count && run < RUN_MAX && code.nodes[i + run].length == last) {
            ++run;
        }
        if (run >= RUN_MIN) {
            tokens.push_back({RUN_SYMBOL, run});
            i += run;
            continue;
        }
        last = code.nodes[i++].length;
        tokens.push_back({std::uint8_t(last + 1), 0});
    }
    return tokens;
}

// The small code's lengths: symbol 0, a 3-bit skip of the leading unused symbols from 1 on,
// then one 3-bit length per symbol up to the last used one, and 7 to end the list early.
void write_length_code(BitWriter& out, const HuffmanDecoder& small) {
    out.write(small.nodes[0].length, LENGTH_FIELD_WIDTH);
    std::uint32_t first_used = LENGTH_CODE_SYMBOLS;
    std::uint32_t last_used = 0;
    for (std::uint32_t s = 1; s < LENGTH_CODE_SYMBOLS; ++s) {
        if (small.nodes[s].length == 0) continue;
        if (first_used == LENGTH_CODE_SYMBOLS) first_used = s;
        last_used = s;
    }
    const std::uint32_t skip = std::min(first_used - 1, MAX_START_SKIP);
    out.write(skip, LENGTH_FIELD_WIDTH);
    for (std::uint32_t s = skip + 1; s < LENGTH_CODE_SYMBOLS; ++s) {
        if (s > last_used) {
            out.write(LENGTH_LIST_END, LENGTH_FIELD_WIDTH);
            break;
        }
        out.write(small.nodes[s].length, LENGTH_FIELD_WIDTH);
    }
}

}  // namespace

Bytes encode_huffman(const std::uint8_t* data, std::size_t length) {
    if (length > std::size_t(INT32_MAX)) throw std::length_error("encode_huffman: too long");
    std::array<std::uint32_t, BYTE_SYMBOLS> counts{};
    for (std::size_t i = 0; i < length; ++i) ++counts[data[i]];
    const CodeOwner code = code_from_counts(BYTE_SYMBOLS, BYTE_CODE_BITS, counts.data());

    const std::vector<LengthToken> tokens = tokenize_lengths(*code);
    std::array<std::uint32_t, LENGTH_CODE_SYMBOLS> token_counts{};
    for (const LengthToken& token : tokens) ++token_counts[token.symbol];
    const CodeOwner small =
        code_from_counts(LENGTH_CODE_SYMBOLS, LENGTH_CODE_BITS, token_counts.data());

    BitWriter out;
    write_length_code(out, *small);
    for (const LengthToken& token : tokens) {
        write_code(out, *small, token.symbol);
        if (token.symbol != RUN_SYMBOL) continue;
        if (token.run <= RUN_SHORT_MAX) {
            out.write(token.run - RUN_MIN, LENGTH_FIELD_WIDTH);
        } else {
            out.write(RUN_EXTENDED_FIELD, LENGTH_FIELD_WIDTH);
            out.write(token.run - RUN_EXTENDED_BASE, RUN_EXTENSION_BITS);
        }
    }
    for (std::size_t i = 0; i < length; ++i) write_code(out, *code, data[i]);
    return out.bytes;
}

}  // namespace testimg
