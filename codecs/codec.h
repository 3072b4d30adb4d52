// SPDX-License-Identifier: BSD-3-Clause
// The codec table: the one place where codec types, their operations and the size of their
// states meet.
//
// Every codec offers init (state, hunk size), free (state) and decompress (state, source,
// source length, destination, destination length). The destination length is always the
// hunk size, and decompress succeeds only when it produced exactly that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/tag.h"

namespace chd {

inline constexpr std::uint32_t CODEC_NONE = 0;
inline constexpr std::uint32_t CODEC_LEGACY_ZLIB = 1;       // header versions 1-4 only
inline constexpr std::uint32_t CODEC_LEGACY_ZLIB_PLUS = 2;  // header versions 1-4 only
inline constexpr std::uint32_t CODEC_ZLIB = make_tag('z', 'l', 'i', 'b');
inline constexpr std::uint32_t CODEC_LZMA = make_tag('l', 'z', 'm', 'a');
inline constexpr std::uint32_t CODEC_HUFF = make_tag('h', 'u', 'f', 'f');
inline constexpr std::uint32_t CODEC_FLAC = make_tag('f', 'l', 'a', 'c');
inline constexpr std::uint32_t CODEC_ZSTD = make_tag('z', 's', 't', 'd');
inline constexpr std::uint32_t CODEC_CDZL = make_tag('c', 'd', 'z', 'l');
inline constexpr std::uint32_t CODEC_CDLZ = make_tag('c', 'd', 'l', 'z');
inline constexpr std::uint32_t CODEC_CDFL = make_tag('c', 'd', 'f', 'l');
inline constexpr std::uint32_t CODEC_CDZS = make_tag('c', 'd', 'z', 's');

using CodecInit = ErrorCode (*)(void* state, std::uint32_t hunk_size);
using CodecFree = void (*)(void* state);
using CodecDecompress = ErrorCode (*)(void* state, const std::uint8_t* source,
                                      std::uint32_t source_length, std::uint8_t* destination,
                                      std::uint32_t destination_length);
using CodecConfig = ErrorCode (*)(void* state, int parameter, void* value);

struct CodecDescriptor {
    std::uint32_t type;  // 0, 1, 2 (legacy numbers) or a four-character tag
    const char* name;    // descriptive only
    bool lossy;          // descriptive only; false in every row
    CodecInit init;      // null: nothing to prepare
    CodecFree free;
    CodecDecompress decompress;
    CodecConfig config;  // no codec has configuration; kept for the fixed row layout
    // Bytes of the state record that init, free and decompress receive; 0 for a row without
    // operations. The record starts zero-filled and is aligned for any fundamental type.
    std::size_t state_size;
};

inline constexpr int CODEC_TABLE_ROWS = 12;
extern const CodecDescriptor codec_table[CODEC_TABLE_ROWS];

// The first row whose type equals `type`, or null.
const CodecDescriptor* find_codec(std::uint32_t type);

}  // namespace chd
