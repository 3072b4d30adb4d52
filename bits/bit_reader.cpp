// SPDX-License-Identifier: BSD-3-Clause
// Most-significant-bit-first bit reader.
//
// The accumulator holds the loaded bits left-aligned, so the next bit of the stream is always
// bit 31 and a peek is a single shift. A refill happens only when a request needs more bits
// than are held, and it loads whole bytes until more than 24 bits are held, which is why any
// request of up to 25 bits is met exactly. Past the end of the buffer a refill loads zero bytes
// but still advances byte_offset, so the count of consumed bits (8 * byte_offset - bit_count)
// stays exact and `overran` can tell afterwards whether the data sufficed. The requests and
// the refill are inline in the header; what is here runs once per reader or per block.
#include "bits/bit_reader.h"

#include <new>

namespace chd {

BitReader* BitReader::create(const std::uint8_t* data, std::uint32_t length) {
    return new (std::nothrow) BitReader{0, 0, data, 0, length};
}

bool BitReader::overran() const {
    // Bytes consumed wholly or in part, compared unsigned: past the end byte_offset keeps
    // growing, so this becomes true with the first bit consumed beyond the data.
    return byte_offset - std::uint32_t(bit_count / BYTE_BITS) > data_length;
}

std::uint32_t BitReader::position() const {
    return byte_offset - std::uint32_t(bit_count / BYTE_BITS);
}

std::uint32_t BitReader::align() {
    // Whole loaded bytes go back to the stream; the rest of a partly consumed byte is dropped.
    while (bit_count >= BYTE_BITS) {
        --byte_offset;
        bit_count -= BYTE_BITS;
    }
    accumulator = 0;
    bit_count = 0;
    return byte_offset;
}

}  // namespace chd
