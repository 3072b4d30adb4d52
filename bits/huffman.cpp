// SPDX-License-Identifier: BSD-3-Clause
// Canonical Huffman decoder: code assignment, table building, the two code-length forms, and
// the encoder-side derivation of length-limited codes from symbol counts.
//
// Decoding is one peek of max_bits bits, one table read and one skip of the code's own length.
// The table is indexed by every max_bits-bit pattern, so each code fills the contiguous range
// of patterns it prefixes. Codes are numbered from the longest length upward (the longest codes
// take the smallest values). That arrangement is what the data was written with and has to
// match bit for bit.
//
// The code checks only what the table needs: lengths within max_bits, no over-full level below
// the top, and every code's range inside the table. Incomplete codes pass, and the patterns
// they leave uncovered decode as UNCOVERED with length 0 (every fill starts from a table of
// such entries). A stream that meets one is corrupt: decode consumes no bits there, and every
// caller refuses the block (the length code here, the hunk map, the Huffman codec).
#include "bits/huffman.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

namespace chd {

namespace {

// A lookup entry is symbol << LENGTH_FIELD_BITS | length.
constexpr int LENGTH_FIELD_BITS = HuffmanDecoder::LENGTH_FIELD_BITS;
// The entry of every pattern no code covers: UNCOVERED, length 0.
constexpr auto UNCOVERED_ENTRY = std::uint16_t(HuffmanDecoder::UNCOVERED << LENGTH_FIELD_BITS);
// Lengths are counted per value up to this bound; anything above max_bits is refused first.
constexpr int MAX_COUNTED_LENGTH = 32;

// RLE form: fixed-width values, with 1 as the escape that introduces a pair (length, run).
constexpr std::uint32_t RLE_ESCAPE = 1;
constexpr std::uint32_t RLE_MIN_RUN = 3;

// Huffman-coded form: the code lengths are themselves coded with a small code of 24 symbols,
// whose own lengths are 3-bit fields (7 ends the list).
constexpr int LENGTH_CODE_SYMBOLS = 24;
constexpr int LENGTH_CODE_BITS = 6;
constexpr int LENGTH_FIELD_WIDTH = 3;
constexpr std::uint32_t LENGTH_LIST_END = 7;
constexpr std::uint32_t LENGTH_RUN_SYMBOL = 0;   // repeats the previous length
constexpr std::uint32_t RUN_BASE = 2;            // 3-bit run field 0..6: 2..8 repeats
constexpr std::uint32_t RUN_EXTENDED = 9;        // field 7: 9 + an ext-bit value

struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};
using DecoderOwner = std::unique_ptr<HuffmanDecoder, DecoderDeleter>;

// The narrowest field that holds every length up to max_bits: 3 bits up to 7, 4 up to 15,
// 5 up to 24.
int rle_field_width(std::uint8_t max_bits) {
    if (max_bits >= 16) return 5;
    if (max_bits >= 8) return 4;
    return 3;
}

// Shortest possible longest code for n used symbols: a single symbol still needs one bit.
std::uint32_t min_longest_length(std::uint32_t used) {
    if (used <= 1) return used;
    return std::uint32_t(std::bit_width(used - 1));
}

// Greater weight first; equal weights by ascending symbol (held in `code` while sorting).
bool compare_by_weight(const HuffmanNode* a, const HuffmanNode* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    return a->code < b->code;
}

}  // namespace

HuffmanDecoder* HuffmanDecoder::create(int code_count, int max_bits) {
    if (max_bits < 0 || max_bits > MAX_CODE_BITS) return nullptr;
    if (code_count < 1 || std::uint32_t(code_count) > MAX_SYMBOLS) return nullptr;
    const std::uint32_t symbols = std::uint32_t(code_count);

    DecoderOwner decoder(new (std::nothrow) HuffmanDecoder{symbols, std::uint8_t(max_bits),
                                                           nullptr, nullptr, nullptr});
    if (!decoder) return nullptr;
    // No table starts indeterminate: an unused decoder decodes UNCOVERED everywhere.
    const std::size_t table_size = std::size_t(1) << max_bits;
    decoder->lookup = new (std::nothrow) std::uint16_t[table_size];
    if (!decoder->lookup) return nullptr;
    std::fill(decoder->lookup, decoder->lookup + table_size, UNCOVERED_ENTRY);
    decoder->nodes = new (std::nothrow) HuffmanNode[2 * std::size_t(symbols) - 1]();
    if (!decoder->nodes) return nullptr;
    return decoder.release();
}

void HuffmanDecoder::destroy(HuffmanDecoder* decoder) {
    if (!decoder) return;
    delete[] decoder->lookup;
    delete[] decoder->nodes;
    delete decoder;
}

HuffmanResult HuffmanDecoder::assign_canonical_codes() {
    std::uint32_t per_length[MAX_COUNTED_LENGTH + 1] = {};
    for (std::uint32_t s = 0; s < code_count; ++s) {
        if (nodes[s].length > max_bits) return HuffmanResult::InvalidLengths;
        ++per_length[nodes[s].length];
    }

    // From the longest length up: each level's codes follow the prefixes the longer codes
    // used, and an odd total below the top would leave a prefix half used by longer codes and
    // half by a shorter one. The top level is not checked, so incomplete codes pass; over-full
    // ones fail in build_lookup.
    std::uint32_t start = 0;
    for (int length = MAX_COUNTED_LENGTH; length >= 1; --length) {
        const std::uint32_t total = start + per_length[length];
        if (length != 1 && (total & 1) != 0) return HuffmanResult::InvalidLengths;
        per_length[length] = start;  // now the next code of this length
        start = total / 2;
    }

    for (std::uint32_t s = 0; s < code_count; ++s) {
        HuffmanNode& node = nodes[s];
        if (node.length != 0) node.code = per_length[node.length]++;
    }
    return HuffmanResult::Ok;
}

HuffmanResult HuffmanDecoder::build_lookup() {
    const std::uint32_t table_size = 1u << max_bits;
    std::fill(lookup, lookup + table_size, UNCOVERED_ENTRY);

    for (std::uint32_t s = 0; s < code_count; ++s) {
        const HuffmanNode& node = nodes[s];
        if (node.length == 0) continue;
        if (node.length > max_bits) return HuffmanResult::InvalidLengths;

        const int shift = max_bits - node.length;
        const std::uint32_t first = node.code << shift;
        const std::uint32_t last = ((node.code + 1) << shift) - 1;
        if (first >= table_size || last >= table_size || last < first) {
            return HuffmanResult::InvalidLengths;
        }
        const auto entry = std::uint16_t((s << LENGTH_FIELD_BITS) | node.length);
        std::fill(lookup + first, lookup + last + 1, entry);
    }
    return HuffmanResult::Ok;
}

HuffmanResult HuffmanDecoder::read_tree_rle(BitReader& reader) {
    const int width = rle_field_width(max_bits);
    std::uint32_t i = 0;
    while (i < code_count) {
        const std::uint32_t value = reader.read(width);
        if (value != RLE_ESCAPE) {
            nodes[i++].length = std::uint8_t(value);
            continue;
        }
        const std::uint32_t length = reader.read(width);
        if (length == RLE_ESCAPE) {  // the escaped length 1 itself
            nodes[i++].length = std::uint8_t(length);
            continue;
        }
        const std::uint32_t run = reader.read(width) + RLE_MIN_RUN;
        if (run > code_count - i) return HuffmanResult::InvalidRun;
        for (std::uint32_t end = i + run; i < end; ++i) nodes[i].length = std::uint8_t(length);
    }

    if (const HuffmanResult r = assign_canonical_codes(); r != HuffmanResult::Ok) return r;
    if (const HuffmanResult r = build_lookup(); r != HuffmanResult::Ok) return r;
    return reader.overran() ? HuffmanResult::InputOverrun : HuffmanResult::Ok;
}

HuffmanResult HuffmanDecoder::read_tree_huffman(BitReader& reader) {
    // HuffmanResult has no out-of-memory value; a missing length decoder means this
    // description cannot be decoded, which the callers treat like any corrupt one.
    DecoderOwner length_decoder(HuffmanDecoder::create(LENGTH_CODE_SYMBOLS, LENGTH_CODE_BITS));
    if (!length_decoder) return HuffmanResult::InvalidLengths;

    // The small code's lengths: symbol 0 always, then a skip of symbols 1 to start - 1, then
    // 3-bit lengths until a 7 ends the list.
    HuffmanNode* small = length_decoder->nodes;
    small[0].length = std::uint8_t(reader.read(LENGTH_FIELD_WIDTH));
    const std::uint32_t start = reader.read(LENGTH_FIELD_WIDTH) + 1;
    std::uint32_t last = 0;
    for (std::uint32_t i = 1; i < LENGTH_CODE_SYMBOLS; ++i) {
        if (i < start || last == LENGTH_LIST_END) {
            small[i].length = 0;
            continue;
        }
        last = reader.read(LENGTH_FIELD_WIDTH);
        small[i].length = std::uint8_t(last == LENGTH_LIST_END ? 0 : last);
    }
    if (length_decoder->assign_canonical_codes() != HuffmanResult::Ok ||
        length_decoder->build_lookup() != HuffmanResult::Ok) {
        return HuffmanResult::InvalidLengths;
    }

    // Width of the extended run field: enough for a run over every symbol. For fewer than 9
    // symbols the subtraction wraps and the width becomes 32; no such decoder reads this form,
    // and a run of 9 would pass the last symbol of it anyway.
    const int ext = int(std::bit_width(code_count - RUN_EXTENDED));
    std::uint32_t i = 0;
    std::uint8_t last_length = 0;
    while (i < code_count) {
        const std::uint32_t symbol = length_decoder->decode(reader);
        if (symbol == UNCOVERED) return HuffmanResult::InvalidLengths;
        if (symbol != LENGTH_RUN_SYMBOL) {
            last_length = std::uint8_t(symbol - 1);
            nodes[i++].length = last_length;
            continue;
        }
        std::uint32_t run = reader.read(LENGTH_FIELD_WIDTH) + RUN_BASE;
        if (run == RUN_EXTENDED) run = reader.read(ext) + RUN_EXTENDED;
        // A run past the last symbol is cut there.
        for (; run > 0 && i < code_count; --run) nodes[i++].length = last_length;
    }
    length_decoder.reset();

    if (const HuffmanResult r = assign_canonical_codes(); r != HuffmanResult::Ok) return r;
    if (const HuffmanResult r = build_lookup(); r != HuffmanResult::Ok) return r;
    return reader.overran() ? HuffmanResult::InputOverrun : HuffmanResult::Ok;
}

HuffmanResult HuffmanDecoder::tree_from_histogram() {
    std::uint64_t total = 0;
    std::uint32_t used = 0;
    for (std::uint32_t s = 0; s < code_count; ++s) {
        total += counts[s];
        if (counts[s] != 0) ++used;
    }
    // The scale search only ends if some scale gives lengths within max_bits; with more used
    // symbols than codes of max_bits bits none does. Weights reach twice the counts, so the
    // total must leave room for that in 32 bits.
    if (min_longest_length(used) > max_bits) return HuffmanResult::InvalidLengths;
    if (total > std::uint64_t(INT32_MAX)) return HuffmanResult::InvalidLengths;
    const auto sum = std::uint32_t(total);

    // Binary search for the largest scale of the counts whose tree stays within max_bits,
    // stopping at once when the counts unscaled already fit.
    std::uint32_t lower = 0;
    std::uint32_t upper = 2 * sum;
    for (;;) {
        const auto scale = std::uint32_t((std::uint64_t(lower) + upper) / 2);
        if (lengths_for_scale(sum, scale) > max_bits) {
            upper = scale;
        } else {
            if (scale == sum || upper - scale <= 1) break;
            lower = scale;
        }
    }
    return assign_canonical_codes();
}

std::uint32_t HuffmanDecoder::lengths_for_scale(std::uint32_t total, std::uint32_t scale) {
    // The list never holds more nodes than there are used symbols, and create() bounds
    // code_count by MAX_SYMBOLS.
    HuffmanNode* list[MAX_SYMBOLS];
    std::uint32_t listed = 0;
    for (std::uint32_t s = 0; s < code_count; ++s) {
        HuffmanNode& node = nodes[s];
        node = HuffmanNode{};
        if (counts[s] == 0) continue;
        const std::uint64_t scaled = std::uint64_t(counts[s]) * scale / total;
        node.weight = std::max(std::uint32_t(scaled), 1u);
        node.code = s;
        list[listed++] = &node;
    }
    std::sort(list, list + listed, compare_by_weight);

    // Join the two lightest nodes under a new interior node and keep the list ordered: the new
    // node goes before the first lighter one, behind every node of equal weight.
    HuffmanNode* next_interior = nodes + code_count;
    while (listed > 1) {
        HuffmanNode* a = list[--listed];
        HuffmanNode* b = list[--listed];
        HuffmanNode* parent = next_interior++;
        *parent = HuffmanNode{nullptr, a->weight + b->weight, 0, 0};
        a->parent_node = parent;
        b->parent_node = parent;
        std::uint32_t at = 0;
        while (at < listed && list[at]->weight >= parent->weight) ++at;
        std::copy_backward(list + at, list + listed, list + listed + 1);
        list[at] = parent;
        ++listed;
    }

    // Weights sum to less than 2^32 (tree_from_histogram bounds the total), so no path is
    // longer than a Fibonacci chain within that sum: far below the 255 a length can hold.
    std::uint32_t longest = 0;
    for (std::uint32_t s = 0; s < code_count; ++s) {
        HuffmanNode& node = nodes[s];
        node.code = 0;
        node.length = 0;
        if (node.weight == 0) continue;
        std::uint32_t depth = 0;
        for (const HuffmanNode* p = node.parent_node; p != nullptr; p = p->parent_node) ++depth;
        node.length = std::uint8_t(std::max(depth, 1u));
        longest = std::max(longest, std::uint32_t(node.length));
    }
    return longest;
}

}  // namespace chd
