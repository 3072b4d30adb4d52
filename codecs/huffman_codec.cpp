// SPDX-License-Identifier: BSD-3-Clause
// Huffman codec: a hunk whose bytes were coded one by one with a 256-symbol Huffman code of its
// own. One most-significant-bit-first bit stream carries first the code lengths (in their
// Huffman-coded form) and then one code per destination byte.
//
// The decoder and its lookup table live as long as the state; every hunk replaces the code.
// The loop decodes exactly one symbol per destination byte without testing the input: past the
// end of the source the bit reader delivers zero bits, and whether the source sufficed is asked
// once at the end, a partly used last byte counting as used. A bit pattern that the hunk's code
// leaves uncovered is found the same way, once: every symbol is or-ed into one word, and only
// the decoder's UNCOVERED reaches above the 8 bits of a byte value.
#include "codecs/huffman_codec.h"

#include "bits/bit_reader.h"

namespace chd {

namespace {

constexpr int HUFFMAN_SYMBOLS = 256;
constexpr int HUFFMAN_MAX_CODE_BITS = 16;

}  // namespace

ErrorCode huffman_hunk_init(HuffmanCodecState* state, std::uint32_t /*hunk_size*/) {
    state->decoder = HuffmanDecoder::create(HUFFMAN_SYMBOLS, HUFFMAN_MAX_CODE_BITS);
    return state->decoder != nullptr ? ErrorCode::NoError : ErrorCode::OutOfMemory;
}

ErrorCode huffman_hunk_decompress(HuffmanCodecState* state, const std::uint8_t* source,
                                  std::uint32_t source_length, std::uint8_t* destination,
                                  std::uint32_t destination_length) {
    // The reader lives for this hunk only, so it sits on the stack rather than on the heap:
    // nothing loaded yet, the first source byte next.
    BitReader reader{0, 0, source, 0, source_length};

    HuffmanDecoder& decoder = *state->decoder;
    if (decoder.read_tree_huffman(reader) != HuffmanResult::Ok) {
        return ErrorCode::DecompressionError;
    }
    std::uint32_t symbols_seen = 0;
    for (std::uint32_t i = 0; i < destination_length; ++i) {
        const std::uint32_t symbol = decoder.decode(reader);
        symbols_seen |= symbol;
        destination[i] = static_cast<std::uint8_t>(symbol);
    }
    if (symbols_seen >= std::uint32_t(HUFFMAN_SYMBOLS)) return ErrorCode::DecompressionError;
    // A partly used last byte counts as used.
    (void)reader.align();
    return reader.overran() ? ErrorCode::DecompressionError : ErrorCode::NoError;
}

void huffman_hunk_free(HuffmanCodecState* state) {
    HuffmanDecoder::destroy(state->decoder);
    state->decoder = nullptr;
}

}  // namespace chd
