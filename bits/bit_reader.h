// SPDX-License-Identifier: BSD-3-Clause
// Most-significant-bit-first bit reader over a byte buffer it does not own.
//
// Past the end of the buffer it delivers zero bits and keeps counting, so a caller decodes
// without a test per request and asks `overran` once, at its own points. The accumulator is
// 32 bits wide and a refill tops it up to at least 25 bits, which is why one request is
// limited to 25 bits; wider fields are read in parts by their callers.
#pragma once

#include <cstdint>

namespace chd {

struct BitReader {
    std::uint32_t accumulator;  // loaded bits, left-aligned: the next bit is bit 31
    std::int32_t bit_count;     // valid bits in accumulator
    const std::uint8_t* data;   // not owned
    std::uint32_t byte_offset;  // next byte to load; advances past the end as well
    std::uint32_t data_length;

    static constexpr int MAX_REQUEST_BITS = 25;
    static constexpr int ACCUMULATOR_BITS = 32;

    // A new reader on the heap (release with delete), or null when memory is exhausted.
    static BitReader* create(const std::uint8_t* data, std::uint32_t length);

    std::uint32_t peek(int bits);  // next `bits` bits, 0 to 25, first bit most significant
    void skip(int bits);           // consumes bits that an earlier peek or read loaded
    std::uint32_t read(int bits);  // peek then skip
    bool overran() const;          // more bits consumed than the buffer holds
    std::uint32_t position() const;  // bytes consumed wholly or in part
    std::uint32_t align();           // drops a partial byte; returns the next whole byte offset

  private:
    static constexpr int BYTE_BITS = 8;
    // A refill stops once more than this many bits are held: one more byte would not fit.
    static constexpr int REFILL_LIMIT = ACCUMULATOR_BITS - BYTE_BITS;

    void refill();
};

// peek, skip, read and the refill are defined here so that they inline into the decoding
// loops that call them once or twice per symbol, and the reader's fields stay in registers.

// Loads whole bytes until more than 24 bits are held. Away from the end of the buffer the
// bytes come from one 4-byte big-endian word, of which only the whole bytes that fit are
// taken, so the state afterwards is exactly that of the byte-by-byte loop, which serves the
// last bytes and the zero bytes past the end.
inline void BitReader::refill() {
    constexpr std::uint32_t WORD_BYTES = 4;
    if (bit_count <= REFILL_LIMIT && byte_offset <= data_length &&
        data_length - byte_offset >= WORD_BYTES) {
        const std::uint8_t* p = data + byte_offset;
        const std::uint32_t word = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        const int bytes = (REFILL_LIMIT - bit_count) / BYTE_BITS + 1;  // 1 to 4
        const int loaded_bits = bytes * BYTE_BITS;
        const auto loaded = std::uint32_t(std::uint64_t(word) >> (ACCUMULATOR_BITS - loaded_bits));
        accumulator |= loaded << (ACCUMULATOR_BITS - bit_count - loaded_bits);
        byte_offset += std::uint32_t(bytes);
        bit_count += loaded_bits;
        return;
    }
    while (bit_count <= REFILL_LIMIT) {
        if (byte_offset < data_length) {
            accumulator |= std::uint32_t(data[byte_offset]) << (REFILL_LIMIT - bit_count);
        }
        ++byte_offset;
        bit_count += BYTE_BITS;
    }
}

inline std::uint32_t BitReader::peek(int bits) {
    if (bits == 0) return 0;
    if (bits > bit_count) refill();
    return accumulator >> (ACCUMULATOR_BITS - bits);
}

inline void BitReader::skip(int bits) {
    // Shifted in 64 bits so that skipping a whole accumulator (32) is defined and leaves zero.
    accumulator = std::uint32_t(std::uint64_t(accumulator) << bits);
    bit_count -= bits;
}

inline std::uint32_t BitReader::read(int bits) {
    if (bits == 0) return 0;
    const std::uint32_t value = peek(bits);
    skip(bits);
    return value;
}

}  // namespace chd
