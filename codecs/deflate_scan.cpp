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

struct PrecodeEntry {
    std::uint8_t symbol;
    std::uint8_t length;
};

// The low MAX_PRECODE_BITS bits of each index, in reverse order.
constexpr auto REVERSED_PRECODE_BITS = [] {
    std::array<std::uint8_t, 1u << MAX_PRECODE_BITS> reversed{};
    for (unsigned value = 0; value < reversed.size(); ++value) {
        for (unsigned bit = 0; bit < MAX_PRECODE_BITS; ++bit)
            reversed[value] = static_cast<std::uint8_t>(
                reversed[value] | ((value >> bit) & 1u) << (MAX_PRECODE_BITS - 1 - bit));
    }
    return reversed;
}();

// A table indexed by the next MAX_PRECODE_BITS bits of the stream. The lengths must form a
// complete code, so that every entry is filled.
void build_precode_table(const std::uint8_t (&lengths)[PRECODE_SYMBOLS], const LengthCounts& per_length,
                         PrecodeEntry (&table)[1u << MAX_PRECODE_BITS]) {
    std::uint32_t next_code[MAX_PRECODE_BITS + 1] = {};
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits <= MAX_PRECODE_BITS; ++bits) {
        code = (code + (bits > 1 ? per_length[bits - 1] : 0)) << 1;
        next_code[bits] = code;
    }
    for (std::uint8_t symbol = 0; symbol < PRECODE_SYMBOLS; ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) continue;
        // Codes go into the stream from their most significant bit: reversed, they index the
        // table by the stream's next bits.
        const std::uint32_t reversed =
            REVERSED_PRECODE_BITS[next_code[length]++ << (MAX_PRECODE_BITS - length)];
        for (std::uint32_t index = reversed; index < (1u << MAX_PRECODE_BITS); index += 1u << length)
            table[index] = PrecodeEntry{symbol, static_cast<std::uint8_t>(length)};
    }
}

// The header of a dynamic block after its type bits, as far as its code lengths. The lengths
// are only counted, per code and per length, as they are read: that is all the completeness
// of the two codes needs.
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
    PrecodeEntry table[1u << MAX_PRECODE_BITS];
    build_precode_table(precode, precode_counts, table);

    LengthCounts literal_counts = {};
    LengthCounts distance_counts = {};
    std::uint32_t previous = 0;
    std::uint32_t end_of_block_length = 0;
    const std::uint32_t total = length_codes + distance_codes;
    for (std::uint32_t i = 0; i < total;) {
        const PrecodeEntry entry = table[bits.peek(MAX_PRECODE_BITS)];
        bits.skip(entry.length);
        std::uint32_t value = 0;
        std::uint32_t repeat = 1;
        if (entry.symbol < REPEAT_PREVIOUS) {
            value = entry.symbol;
        } else if (entry.symbol == REPEAT_PREVIOUS) {
            if (i == 0) return false;
            value = previous;
            repeat = REPEAT_SHORT_BASE + bits.read(REPEAT_PREVIOUS_BITS);
        } else if (entry.symbol == REPEAT_ZERO_SHORT) {
            repeat = REPEAT_SHORT_BASE + bits.read(REPEAT_ZERO_SHORT_BITS);
        } else {
            static_assert(REPEAT_ZERO_LONG == PRECODE_SYMBOLS - 1);
            repeat = REPEAT_LONG_BASE + bits.read(REPEAT_ZERO_LONG_BITS);
        }
        if (repeat > total - i) return false;
        // A repeat may run on from the literal/length lengths into the distance lengths.
        const std::uint32_t literal_part = i < length_codes ? std::min(repeat, length_codes - i) : 0;
        literal_counts[value] += literal_part;
        distance_counts[value] += repeat - literal_part;
        if (i <= END_OF_BLOCK && END_OF_BLOCK < i + repeat) end_of_block_length = value;
        previous = value;
        i += repeat;
    }
    return !bits.overran() && end_of_block_length != 0 &&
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
