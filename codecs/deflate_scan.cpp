// SPDX-License-Identifier: BSD-3-Clause
// The block-header check behind the Deflate codec's choice of decoder (see deflate_scan.h).
//
// Deflate packs its fields least significant bit first, Huffman codes most significant bit
// first. Only headers are read here: the stored blocks are skipped by their length and the one
// Huffman header is read as far as its code lengths, so the check costs a few hundred bits at
// most, whatever the size of the stream.
#include "codecs/deflate_scan.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace chd {

namespace {

constexpr std::uint32_t BLOCK_STORED = 0;
constexpr std::uint32_t BLOCK_DYNAMIC = 2;

constexpr std::uint32_t STORED_LENGTH_BYTES = 4;  // LEN and its complement NLEN
constexpr std::uint32_t STORED_LENGTH_MASK = 0xFFFF;

// A dynamic header: HLIT, HDIST, HCLEN, then the precode lengths in this order.
constexpr std::uint32_t LENGTH_CODES_BASE = 257;
constexpr std::uint32_t DISTANCE_CODES_BASE = 1;
constexpr std::uint32_t PRECODE_LENGTHS_BASE = 4;
constexpr std::uint32_t MAX_LENGTH_CODES = 286;  // literals, end of block, lengths 3 to 258
constexpr std::uint32_t MAX_DISTANCE_CODES = 30;
constexpr std::uint32_t PRECODE_SYMBOLS = 19;
constexpr std::uint8_t PRECODE_ORDER[PRECODE_SYMBOLS] = {16, 17, 18, 0,  8, 7,  9, 6,  10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr unsigned PRECODE_LENGTH_BITS = 3;
constexpr unsigned MAX_PRECODE_BITS = 7;
constexpr unsigned MAX_CODE_BITS = 15;
constexpr std::uint32_t END_OF_BLOCK = 256;

// Precode symbols 16 to 18: repeat the previous length, or zero, a counted number of times.
constexpr std::uint8_t REPEAT_PREVIOUS = 16;
constexpr std::uint8_t REPEAT_ZERO_SHORT = 17;
constexpr std::uint8_t REPEAT_ZERO_LONG = 18;
constexpr unsigned REPEAT_PREVIOUS_BITS = 2;
constexpr unsigned REPEAT_ZERO_SHORT_BITS = 3;
constexpr unsigned REPEAT_ZERO_LONG_BITS = 7;
constexpr std::uint32_t REPEAT_SHORT_BASE = 3;
constexpr std::uint32_t REPEAT_LONG_BASE = 11;

constexpr unsigned BITS_PER_BYTE = 8;

// Least-significant-bit-first reader with a 64-bit window. Past the end it reads zeros;
// overran() then tells.
struct LsbBits {
    const std::uint8_t* data;
    std::uint32_t length;
    std::uint64_t position = 0;  // bits consumed
    std::uint64_t next = 0;      // the next byte to load into the window
    std::uint64_t window = 0;    // the bits after `position`, the next one lowest
    unsigned held = 0;           // bits in the window

    static constexpr unsigned MAX_READ_BITS = 16;
    static constexpr unsigned WINDOW_BITS = 64;

    std::uint32_t peek(unsigned count) {
        if (held < MAX_READ_BITS) {
            while (held <= WINDOW_BITS - BITS_PER_BYTE) {
                const std::uint64_t byte = next < length ? data[next] : 0;
                ++next;
                window |= byte << held;
                held += BITS_PER_BYTE;
            }
        }
        return static_cast<std::uint32_t>(window & ((std::uint64_t{1} << count) - 1));
    }
    void skip(unsigned count) {
        window >>= count;
        held -= count;
        position += count;
    }
    std::uint32_t read(unsigned count) {
        const std::uint32_t value = peek(count);
        skip(count);
        return value;
    }
    // Moves to a byte boundary; the window starts empty there.
    void seek_byte(std::uint64_t byte) {
        position = byte * BITS_PER_BYTE;
        next = byte;
        window = 0;
        held = 0;
    }
    bool overran() const { return position > std::uint64_t{length} * BITS_PER_BYTE; }
};

// Codewords of each length 0 to 15 (the count at 0, of unused symbols, plays no part).
using LengthCounts = std::uint32_t[MAX_CODE_BITS + 1];

// Whether codewords of these lengths form a complete prefix code: neither over-subscribed nor
// with unused codewords (an empty code counts as incomplete).
bool is_complete_code(const LengthCounts& per_length, unsigned max_bits) {
    std::uint32_t left = 1;  // codewords still free at the current length
    for (unsigned bits = 1; bits <= max_bits; ++bits) {
        left <<= 1;
        if (per_length[bits] > left) return false;
        left -= per_length[bits];
    }
    return left == 0;
}

// What one look-up at the stream's next bits tells of the code-length item there. The extra
// bits of a repeat follow its codeword within the same peek, so that an item costs one
// look-up and no branch on the kind of its symbol. Eight bytes, so that an entry's address is
// the table's plus the index times eight: one step less between an item and the next.
struct alignas(8) PrecodeEntry {
    std::uint8_t code_bits;   // the codeword's length
    std::uint8_t item_bits;   // the codeword and its extra bits
    std::uint8_t extra_mask;  // the extra bits' mask: 0 for a length
    std::uint8_t base;        // how many lengths the item gives, less its extra bits
    // The length it gives is (previous & keep_previous) | value: symbol 16 keeps the previous
    // length (all ones, value 0), the others give their own (0, value).
    std::uint8_t keep_previous;
    std::uint8_t value;
};

constexpr std::uint8_t KEEP_PREVIOUS = 0xFF;
constexpr unsigned MAX_ITEM_BITS = MAX_PRECODE_BITS + REPEAT_ZERO_LONG_BITS;
constexpr std::uint32_t PRECODE_TABLE_SIZE = 1u << MAX_PRECODE_BITS;
using PrecodeTable = PrecodeEntry[PRECODE_TABLE_SIZE];

PrecodeEntry precode_entry(unsigned symbol, unsigned code_bits) {
    unsigned extra_bits = 0;
    unsigned base = 1;
    unsigned keep_previous = 0;
    unsigned value = symbol;
    if (symbol == REPEAT_PREVIOUS) {
        extra_bits = REPEAT_PREVIOUS_BITS;
        base = REPEAT_SHORT_BASE;
        keep_previous = KEEP_PREVIOUS;
        value = 0;
    } else if (symbol == REPEAT_ZERO_SHORT) {
        extra_bits = REPEAT_ZERO_SHORT_BITS;
        base = REPEAT_SHORT_BASE;
        value = 0;
    } else if (symbol == REPEAT_ZERO_LONG) {
        extra_bits = REPEAT_ZERO_LONG_BITS;
        base = REPEAT_LONG_BASE;
        value = 0;
    }
    return PrecodeEntry{static_cast<std::uint8_t>(code_bits),
                        static_cast<std::uint8_t>(code_bits + extra_bits),
                        static_cast<std::uint8_t>((1u << extra_bits) - 1),
                        static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(keep_previous),
                        static_cast<std::uint8_t>(value)};
}

// The low MAX_PRECODE_BITS bits of each index, in reverse order.
constexpr auto REVERSED_PRECODE_BITS = [] {
    std::array<std::uint8_t, PRECODE_TABLE_SIZE> reversed{};
    for (unsigned value = 0; value < reversed.size(); ++value) {
        for (unsigned bit = 0; bit < MAX_PRECODE_BITS; ++bit)
            reversed[value] = static_cast<std::uint8_t>(
                reversed[value] | ((value >> bit) & 1u) << (MAX_PRECODE_BITS - 1 - bit));
    }
    return reversed;
}();

// A table indexed by the next MAX_PRECODE_BITS bits of the stream. The lengths must form a
// complete code, so that every entry is filled. Codes go into the stream from their most
// significant bit: reversed, a code of n bits is the low n bits of its entries' indices. The
// table is filled by length: the part for codes shorter than n bits is doubled (the bit after
// such a code is free) before the codes of n bits go in, over entries doubled before them.
void build_precode_table(const std::uint8_t (&lengths)[PRECODE_SYMBOLS], const LengthCounts& per_length,
                         PrecodeTable& table) {
    // The symbols in the order of their codes: by length, then by symbol.
    std::uint32_t first_of_length[MAX_PRECODE_BITS + 1] = {};
    for (unsigned bits = 2; bits <= MAX_PRECODE_BITS; ++bits)
        first_of_length[bits] = first_of_length[bits - 1] + per_length[bits - 1];
    std::uint8_t by_code[PRECODE_SYMBOLS];
    for (std::uint8_t symbol = 0; symbol < PRECODE_SYMBOLS; ++symbol)
        if (lengths[symbol] != 0) by_code[first_of_length[lengths[symbol]]++] = symbol;

    std::uint32_t code = 0;
    std::uint32_t filled = 1;
    std::uint32_t next = 0;
    for (unsigned bits = 1; bits <= MAX_PRECODE_BITS; ++bits) {
        std::copy(table, table + filled, table + filled);
        filled *= 2;
        for (std::uint32_t n = per_length[bits]; n > 0; --n, ++code)
            table[REVERSED_PRECODE_BITS[code << (MAX_PRECODE_BITS - bits)]] =
                precode_entry(by_code[next++], bits);
        code <<= 1;
    }
}

// Reads code-length items from position `at` until the position reaches `end`, each length
// counted as often as its item gives it. Returns the position after the last item, which a
// repeat may put past `end`; *previous is then the length that item gave.
std::uint32_t count_lengths(LsbBits& reader, const PrecodeTable& table, std::uint32_t at,
                            std::uint32_t end, LengthCounts& counts, std::uint32_t* previous) {
    // A copy of the reader stays in registers: the bytes it loads could, as far as the
    // compiler knows, alias a reader held in memory, which it would then keep there.
    LsbBits bits = reader;
    std::uint32_t last = *previous;
    while (at < end) {
        const std::uint32_t next = bits.peek(MAX_ITEM_BITS);
        const PrecodeEntry entry = table[next & (PRECODE_TABLE_SIZE - 1)];
        const std::uint32_t repeat = entry.base + ((next >> entry.code_bits) & entry.extra_mask);
        last = (last & entry.keep_previous) | entry.value;
        bits.skip(entry.item_bits);
        counts[last] += repeat;
        at += repeat;
    }
    reader = bits;
    *previous = last;
    return at;
}

// The header of a dynamic block after its type bits, as far as its code lengths. The lengths
// are only counted, per code and per length, as they are read: that is all the completeness
// of the two codes needs. They are read in three runs, up to the end-of-block code's length,
// to the end of the literal/length lengths and to the end of the distance lengths, so that no
// item needs a test of where it falls.
bool dynamic_header_is_plain(LsbBits& bits) {
    const std::uint32_t length_codes = LENGTH_CODES_BASE + bits.read(5);
    const std::uint32_t distance_codes = DISTANCE_CODES_BASE + bits.read(5);
    const std::uint32_t precode_lengths = PRECODE_LENGTHS_BASE + bits.read(4);
    if (length_codes > MAX_LENGTH_CODES || distance_codes > MAX_DISTANCE_CODES) return false;

    std::uint8_t precode[PRECODE_SYMBOLS] = {};
    LengthCounts precode_counts = {};
    for (std::uint32_t i = 0; i < precode_lengths; ++i) {
        const std::uint32_t length = bits.read(PRECODE_LENGTH_BITS);
        precode[PRECODE_ORDER[i]] = static_cast<std::uint8_t>(length);
        ++precode_counts[length];
    }
    if (bits.overran() || !is_complete_code(precode_counts, MAX_PRECODE_BITS)) return false;
    PrecodeTable table = {};
    build_precode_table(precode, precode_counts, table);
    // The first length has none before it to repeat.
    if (table[bits.peek(MAX_PRECODE_BITS)].keep_previous != 0) return false;

    LengthCounts literal_counts = {};
    LengthCounts distance_counts = {};
    const std::uint32_t total = length_codes + distance_codes;
    std::uint32_t previous = 0;
    std::uint32_t at = count_lengths(bits, table, 0, END_OF_BLOCK + 1, literal_counts, &previous);
    const std::uint32_t end_of_block_length = previous;  // that of the item over END_OF_BLOCK
    at = count_lengths(bits, table, at, length_codes, literal_counts, &previous);
    // A repeat may run on from the literal/length lengths into the distance lengths.
    if (at > length_codes) {
        literal_counts[previous] -= at - length_codes;
        distance_counts[previous] += at - length_codes;
    }
    at = count_lengths(bits, table, at, total, distance_counts, &previous);
    // A repeat past the end of the list leaves `at` past `total`.
    return at == total && !bits.overran() && end_of_block_length != 0 &&
           is_complete_code(literal_counts, MAX_CODE_BITS) &&
           is_complete_code(distance_counts, MAX_CODE_BITS);
}

}  // namespace

bool deflate_is_plain_stream(const std::uint8_t* source, std::uint32_t length) {
    LsbBits bits{source, length};
    // Each stored block takes at least four bytes, so the loop ends within length / 4 blocks.
    for (;;) {
        const bool final_block = bits.read(1) != 0;
        const std::uint32_t type = bits.read(2);
        if (bits.overran()) return false;
        if (type == BLOCK_DYNAMIC) return final_block && dynamic_header_is_plain(bits);
        if (type != BLOCK_STORED) return false;

        // A stored block starts at the next byte: LEN, NLEN, then LEN bytes.
        const std::uint64_t start = (bits.position + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
        if (STORED_LENGTH_BYTES > length - start) return false;
        const std::uint32_t stored = source[start] | std::uint32_t{source[start + 1]} << 8;
        const std::uint32_t complement = source[start + 2] | std::uint32_t{source[start + 3]} << 8;
        if ((stored ^ STORED_LENGTH_MASK) != complement) return false;
        if (stored > length - start - STORED_LENGTH_BYTES) return false;
        if (final_block) return true;
        bits.seek_byte(start + STORED_LENGTH_BYTES + stored);
    }
}

}  // namespace chd
