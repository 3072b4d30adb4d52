// SPDX-License-Identifier: BSD-3-Clause
// Raw Deflate (RFC 1951) hunks: libdeflate where it must give zlib's result, zlib otherwise.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>

#include "base/error.h"
#include "codecs/block_cache.h"

namespace chd {

struct DeflateState {
    z_stream stream;  // zalloc/zfree/opaque route through `cache`
    BlockCache cache;
    // From the plain heap: the installed libdeflate takes an allocator only for the whole
    // process, not per decompressor. Null until init and after free.
    libdeflate_decompressor* decompressor;
};

ErrorCode deflate_init(DeflateState* state, std::uint32_t hunk_size);
ErrorCode deflate_decompress(DeflateState* state, const std::uint8_t* source,
                             std::uint32_t source_length, std::uint8_t* destination,
                             std::uint32_t destination_length);
void deflate_free(DeflateState* state);

}  // namespace chd
