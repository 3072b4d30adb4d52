// SPDX-License-Identifier: BSD-3-Clause
// Dispatch from a codec type to its test encoder, so that the image builder can compress a
// hunk with whatever codec a compressor slot names. The legacy numbers 1 and 2 of header
// versions 1-4 are Deflate like "zlib"; 0 ("none") and types no codec carries give nothing.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "codecs/codec.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {

namespace {

// A "flac" hunk may name either sample byte order; both are tried and the shorter kept, the
// big-endian one on a tie, so that the result does not depend on anything but the data.
std::optional<Bytes> encode_flac_either_order(const std::uint8_t* data, std::size_t length) {
    std::optional<Bytes> big = encode_flac(data, length, true);
    std::optional<Bytes> little = encode_flac(data, length, false);
    if (!big) return little;
    if (little && little->size() < big->size()) return little;
    return big;
}

}  // namespace

std::optional<Bytes> encode_hunk(std::uint32_t codec, const std::uint8_t* data,
                                 std::size_t length) {
    switch (codec) {
        case CODEC_LEGACY_ZLIB:
        case CODEC_LEGACY_ZLIB_PLUS:
        case CODEC_ZLIB:
            return encode_deflate(data, length);
        case CODEC_LZMA:
            return encode_lzma(data, length);
        case CODEC_HUFF:
            return encode_huffman(data, length);
        case CODEC_FLAC:
            return encode_flac_either_order(data, length);
        case CODEC_ZSTD:
            return encode_zstd(data, length);
        case CODEC_CDZL:
        case CODEC_CDLZ:
        case CODEC_CDZS:
        case CODEC_CDFL:
            return encode_cd(codec, data, length);
        default:
            return std::nullopt;
    }
}

}  // namespace testimg
