// SPDX-License-Identifier: BSD-3-Clause
// The codec table: one row per codec type, with its operations and the size of its state.
//
// Rows 1, 2 and 3 share the Deflate operations; row 0 ("none") has none. Each codec's own
// functions take their typed state; the adapters below give them the table's uniform shape.
// Adding a codec is its own files plus one row here.
#include "codecs/codec.h"

#include <cstddef>

#include "codecs/cd.h"
#include "codecs/deflate.h"
#include "codecs/flac.h"
#include "codecs/huffman_codec.h"
#include "codecs/lzma.h"
#include "codecs/zstd.h"

namespace chd {

namespace {

template <class State, ErrorCode (*Init)(State*, std::uint32_t)>
ErrorCode init_as(void* state, std::uint32_t hunk_size) {
    return Init(static_cast<State*>(state), hunk_size);
}

template <class State, void (*Free)(State*)>
void free_as(void* state) {
    Free(static_cast<State*>(state));
}

template <class State, ErrorCode (*Decompress)(State*, const std::uint8_t*, std::uint32_t,
                                               std::uint8_t*, std::uint32_t)>
ErrorCode decompress_as(void* state, const std::uint8_t* source, std::uint32_t source_length,
                        std::uint8_t* destination, std::uint32_t destination_length) {
    return Decompress(static_cast<State*>(state), source, source_length, destination,
                      destination_length);
}

// The states are allocated with calloc, which aligns for every fundamental type.
template <class State>
constexpr std::size_t state_size_of() {
    static_assert(alignof(State) <= alignof(std::max_align_t));
    return sizeof(State);
}

#define CODEC_OPERATIONS(State, init, free, decompress)                                      \
    init_as<State, init>, free_as<State, free>, decompress_as<State, decompress>, nullptr, \
        state_size_of<State>()

}  // namespace

const CodecDescriptor codec_table[CODEC_TABLE_ROWS] = {
    {CODEC_NONE, "none", false, nullptr, nullptr, nullptr, nullptr, 0},
    {CODEC_LEGACY_ZLIB, "zlib", false,
     CODEC_OPERATIONS(DeflateState, deflate_init, deflate_free, deflate_decompress)},
    {CODEC_LEGACY_ZLIB_PLUS, "zlib+", false,
     CODEC_OPERATIONS(DeflateState, deflate_init, deflate_free, deflate_decompress)},
    {CODEC_ZLIB, "zlib (Deflate)", false,
     CODEC_OPERATIONS(DeflateState, deflate_init, deflate_free, deflate_decompress)},
    {CODEC_LZMA, "lzma (LZMA)", false,
     CODEC_OPERATIONS(LzmaState, lzma_hunk_init, lzma_hunk_free, lzma_hunk_decompress)},
    {CODEC_HUFF, "Huffman", false,
     CODEC_OPERATIONS(HuffmanCodecState, huffman_hunk_init, huffman_hunk_free,
                      huffman_hunk_decompress)},
    {CODEC_FLAC, "flac (FLAC)", false,
     CODEC_OPERATIONS(FlacState, flac_hunk_init, flac_hunk_free, flac_hunk_decompress)},
    {CODEC_ZSTD, "ZStandard", false,
     CODEC_OPERATIONS(ZstdState, zstd_hunk_init, zstd_hunk_free, zstd_hunk_decompress)},
    {CODEC_CDZL, "cdzl (CD Deflate)", false,
     CODEC_OPERATIONS(CdDeflateState, cd_bitmap_init, cd_bitmap_free, cd_bitmap_decompress)},
    {CODEC_CDLZ, "cdlz (CD LZMA)", false,
     CODEC_OPERATIONS(CdLzmaState, cd_bitmap_init, cd_bitmap_free, cd_bitmap_decompress)},
    {CODEC_CDFL, "cdfl (CD FLAC)", false,
     CODEC_OPERATIONS(CdFlacState, cdfl_init, cdfl_free, cdfl_decompress)},
    {CODEC_CDZS, "cdzs (CD ZStandard)", false,
     CODEC_OPERATIONS(CdZstdState, cd_bitmap_init, cd_bitmap_free, cd_bitmap_decompress)},
};

const CodecDescriptor* find_codec(std::uint32_t type) {
    for (const CodecDescriptor& row : codec_table)
        if (row.type == type) return &row;
    return nullptr;
}

}  // namespace chd
