// SPDX-License-Identifier: BSD-3-Clause
// Most-significant-bit-first bit writer. Bit by bit: simple enough to serve as the reference
// the bit-packed encoders and the hand-written streams of the tests rely on.
#include "support/bit_writer.h"

#include <stdexcept>


namespace testimg {

namespace {
constexpr int MAX_WRITE_BITS = 64;
constexpr int BYTE_BITS = 8;
}  // namespace

void BitWriter::write(std::uint64_t value, int bits) {
    if (bits < 0 || bits > MAX_WRITE_BITS) throw std::invalid_argument("BitWriter: bad width");
    for (int bit = bits - 1; bit >= 0; --bit) {
        const auto in_byte = int(bit_count % BYTE_BITS);
        if (in_byte == 0) bytes.push_back(0);
        if (((value >> bit) & 1) != 0) bytes.back() |= std::uint8_t(0x80u >> in_byte);
        ++bit_count;
    }
}

}  // namespace testimg
