// Most-significant-bit-first bit reader over a byte buffer it does not own.
//
// Past the end of the buffer it delivers zero bits and keeps counting, so a caller decodes
// without a test per request and asks `overran` once, at its own points. The accumulator is
// 32 bits wide and a refill tops it up to at least 25 bits, which is why one request is
// limited to 25 bits; wider fields are read in parts by their callers.
#pragma once

#include <cstdint>

struct BitReader {
    std::uint32_t accumulator;  // loaded bits, left-aligned: the next bit is bit 31
    std::int32_t bit_count;     // valid bits in accumulator
    const std::uint8_t* data;   // not owned
    std::uint32_t byte_offset;  // next byte to load; advances past the end as well
    std::uint32_t data_length;

    static constexpr int MAX_REQUEST_BITS = 25;

    // A new reader on the heap (release with delete), or null when memory is exhausted.
    static BitReader* create(const std::uint8_t* data, std::uint32_t length);

    std::uint32_t peek(int bits);  // next `bits` bits, 0 to 25, first bit most significant
    void skip(int bits);           // consumes bits that an earlier peek or read loaded
    std::uint32_t read(int bits);  // peek then skip
    bool overran() const;          // more bits consumed than the buffer holds
    std::uint32_t position() const;  // bytes consumed wholly or in part
    std::uint32_t align();           // drops a partial byte; returns the next whole byte offset
};
