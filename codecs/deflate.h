// Raw Deflate (RFC 1951) hunks through zlib's stream interface.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "base/error.h"
#include "codecs/block_cache.h"

namespace chd {

struct DeflateState {
    z_stream stream;  // zalloc/zfree/opaque route through `cache`
    BlockCache cache;
};

ErrorCode deflate_init(DeflateState* state, std::uint32_t hunk_size);
ErrorCode deflate_decompress(DeflateState* state, const std::uint8_t* source,
                             std::uint32_t source_length, std::uint8_t* destination,
                             std::uint32_t destination_length);
void deflate_free(DeflateState* state);

}  // namespace chd
