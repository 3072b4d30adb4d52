// SPDX-License-Identifier: BSD-3-Clause
// Bare LZMA hunks (no properties header, no size field) through the LZMA SDK decoder.
#pragma once

#include <LzmaDec.h>

#include <cstdint>

#include "base/error.h"
#include "codecs/block_cache.h"

namespace chd {

// The SDK is handed this record as its ISzAlloc: `interface` comes first, so the SDK's
// allocator pointer and the record's address are the same, and the two callbacks reach
// `cache` through it.
struct LzmaAllocator {
    ISzAlloc interface;  // Alloc = lzma_block_alloc, Free = lzma_block_release
    BlockCache cache;
};

struct LzmaState {
    CLzmaDec decoder;
    LzmaAllocator allocator;
};

// lc 3, lp 0, pb 2, dictionary 2^28 bytes, whatever the hunk size.
extern const std::uint8_t lzma_properties[LZMA_PROPS_SIZE];

ErrorCode lzma_hunk_init(LzmaState* state, std::uint32_t hunk_size);
ErrorCode lzma_hunk_decompress(LzmaState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);
void lzma_hunk_free(LzmaState* state);

void* lzma_block_alloc(void* allocator, std::size_t size);
void lzma_block_release(void* allocator, void* address);

}  // namespace chd
