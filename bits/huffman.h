// SPDX-License-Identifier: BSD-3-Clause
// Canonical Huffman decoder with one table look-up per symbol.
//
// Codes are numbered from the longest length upward: the longest codes take the numerically
// smallest values (the reverse of Deflate's arrangement); within one length codes rise with
// the symbol number. The code lengths arrive in one of two forms (RLE or Huffman-coded) in
// front of the coded symbols, in the same bit stream. tree_from_histogram is the encoder-side
// counterpart that derives length-limited lengths from symbol counts.
#pragma once

#include <cstdint>

#include "bits/bit_reader.h"

namespace chd {

struct HuffmanNode {
    HuffmanNode* parent_node;  // tree_from_histogram only
    std::uint32_t weight;      // tree_from_histogram only
    std::uint32_t code;        // right-aligned in its `length` low bits
    std::uint8_t length;       // 0: the symbol has no code
};

enum class [[nodiscard]] HuffmanResult : std::uint32_t {
    Ok = 0,
    InvalidRun = 2,
    InputOverrun = 3,
    InvalidLengths = 5,
};

struct HuffmanDecoder {
    std::uint32_t code_count;
    std::uint8_t max_bits;        // longest code length, also the lookup index width
    std::uint16_t* lookup;        // 2^max_bits entries: symbol << 5 | length
    HuffmanNode* nodes;           // code_count symbol nodes, then code_count - 1 interior ones
    const std::uint32_t* counts;  // input of tree_from_histogram, not owned

    static constexpr int MAX_CODE_BITS = 24;

    // A lookup entry: the symbol above the low 5 bits, the code length in them.
    static constexpr int LENGTH_FIELD_BITS = 5;
    static constexpr std::uint16_t LENGTH_FIELD_MASK = (1u << LENGTH_FIELD_BITS) - 1;
    // What decode gives for a bit pattern that no code covers (only incomplete codes leave
    // such patterns): the largest value the symbol field holds, which is therefore no symbol.
    // It consumes no bits, so the caller must stop at it, or test once at its own point that
    // no symbol it decoded was this.
    static constexpr std::uint32_t UNCOVERED = (1u << (16 - LENGTH_FIELD_BITS)) - 1;
    static constexpr std::uint32_t MAX_SYMBOLS = UNCOVERED;

    // Null when max_bits is above 24, code_count is 0 or above MAX_SYMBOLS, or memory is
    // exhausted.
    static HuffmanDecoder* create(int code_count, int max_bits);
    static void destroy(HuffmanDecoder* decoder);  // accepts null

    HuffmanResult read_tree_rle(BitReader& reader);
    HuffmanResult read_tree_huffman(BitReader& reader);
    std::uint32_t decode(BitReader& reader) const;

    HuffmanResult assign_canonical_codes();
    HuffmanResult build_lookup();
    HuffmanResult tree_from_histogram();
    std::uint32_t lengths_for_scale(std::uint32_t total, std::uint32_t scale);
};

// Here so that it inlines into the loops that decode a symbol per byte. Patterns no code
// covers hold UNCOVERED with length 0, so this path has no test of its own.
inline std::uint32_t HuffmanDecoder::decode(BitReader& reader) const {
    const std::uint16_t entry = lookup[reader.peek(max_bits)];
    reader.skip(int(entry & LENGTH_FIELD_MASK));
    return std::uint32_t(entry) >> LENGTH_FIELD_BITS;
}

}  // namespace chd
