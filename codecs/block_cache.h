// SPDX-License-Identifier: BSD-3-Clause
// A 64-slot cache of heap blocks that the Deflate and LZMA decoders use as their allocator.
//
// A block handed out is never returned to the heap while its codec state lives: release only
// marks it free, and a later request of the same rounded size takes it again, so decoding a
// hunk allocates nothing once the decoder is set up. Every block starts with a size word
// (rounded size, bit 0 set while handed out) and the address handed out is 64-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chd {

inline constexpr int BLOCK_CACHE_SLOTS = 64;
inline constexpr std::size_t BLOCK_CACHE_GRANULE = 1024;  // requests round up to this
inline constexpr std::size_t BLOCK_CACHE_OVERHEAD = 68;   // size word plus alignment slack

struct BlockCache {
    void* raw_block[BLOCK_CACHE_SLOTS];   // heap block of each slot, null when empty
    void* user_block[BLOCK_CACHE_SLOTS];  // the 64-byte aligned address handed out
};

// zlib's zalloc/zfree shape, with the cache as opaque pointer.
void* block_cache_alloc(void* cache, unsigned items, unsigned size);
void block_cache_release(void* cache, void* address);
// Gives every block of the cache back to the heap and empties all slots.
void block_cache_free_all(BlockCache* cache);

}  // namespace chd
