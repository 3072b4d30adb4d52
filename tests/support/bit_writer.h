// SPDX-License-Identifier: BSD-3-Clause
// Most-significant-bit-first bit writer, the encoder-side mirror of BitReader: the first bit
// written becomes the top bit of the first byte. Used by the test encoders of bit-packed data
// (the version 5 hunk map, the Huffman codec) and by tests that spell out a bit stream field
// by field.
#pragma once

#include <cstdint>
#include <vector>

namespace testimg {

struct BitWriter {
    // Everything written so far; a partly filled last byte has zero bits below the written
    // ones, so `bytes` is always the flushed stream.
    std::vector<std::uint8_t> bytes;
    std::uint64_t bit_count = 0;  // bits written so far

    // Appends the low `bits` bits of value, most significant first; bits is 0 to 64.
    void write(std::uint64_t value, int bits);
};

}  // namespace testimg
