// Most-significant-bit-first bit reader.
//
// The accumulator holds the loaded bits left-aligned, so the next bit of the stream is always
// bit 31 and a peek is a single shift. A refill happens only when a request needs more bits
// than are held, and it loads whole bytes until more than 24 bits are held, which is why any
// request of up to 25 bits is met exactly. Past the end of the buffer a refill loads zero bytes
// but still advances byte_offset, so the count of consumed bits (8 * byte_offset - bit_count)
// stays exact and `overran` can tell afterwards whether the data sufficed.
#include "bits/bit_reader.h"

#include <new>

namespace {

constexpr int ACCUMULATOR_BITS = 32;
constexpr int BYTE_BITS = 8;
// A refill stops once more than this many bits are held: one more byte would not fit.
constexpr int REFILL_LIMIT = ACCUMULATOR_BITS - BYTE_BITS;

}  // namespace

BitReader* BitReader::create(const std::uint8_t* data, std::uint32_t length) {
    return new (std::nothrow) BitReader{0, 0, data, 0, length};
}

std::uint32_t BitReader::peek(int bits) {
    if (bits == 0) return 0;
    if (bits > bit_count) {
        while (bit_count <= REFILL_LIMIT) {
            if (byte_offset < data_length) {
                accumulator |= std::uint32_t(data[byte_offset]) << (REFILL_LIMIT - bit_count);
            }
            ++byte_offset;
            bit_count += BYTE_BITS;
        }
    }
    return accumulator >> (ACCUMULATOR_BITS - bits);
}

void BitReader::skip(int bits) {
    // Shifted in 64 bits so that skipping a whole accumulator (32) is defined and leaves zero.
    accumulator = std::uint32_t(std::uint64_t(accumulator) << bits);
    bit_count -= bits;
}

std::uint32_t BitReader::read(int bits) {
    if (bits == 0) return 0;
    const std::uint32_t value = peek(bits);
    skip(bits);
    return value;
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
