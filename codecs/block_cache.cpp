// SPDX-License-Identifier: BSD-3-Clause
// The block cache behind the Deflate and LZMA decoders' allocators.
//
// The decoders ask for the same few block sizes over and over (zlib's inflate state and window,
// the LZMA probability table and dictionary), so a block is kept once obtained: release only
// clears the "handed out" bit of its size word, and the next request of the same rounded size
// takes it again. Blocks go back to the heap only in block_cache_free_all, when the codec state
// is freed. The layout of a heap block is
//
//     raw: [size word, 4 bytes][padding][user block, 64-byte aligned, rounded size bytes]
//
// with the user block at (raw + 67) rounded down to 64, i.e. 4 to 67 bytes past raw; the heap
// block is rounded size + 68 bytes long so the user block always fits. Blocks come from plain
// malloc, never zero-filled: the LZMA dictionary is 256 MiB and only the pages a hunk writes
// should ever become resident.
#include "codecs/block_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace chd {

namespace {

constexpr std::uint32_t HANDED_OUT = 1;  // bit 0 of the size word
constexpr std::uintptr_t ALIGNMENT = 64;
constexpr std::uintptr_t SIZE_WORD_BYTES = sizeof(std::uint32_t);
// Largest rounded size whose size word still fits in 32 bits.
constexpr std::uint64_t MAX_ROUNDED =
    std::uint64_t{UINT32_MAX} & ~std::uint64_t{BLOCK_CACHE_GRANULE - 1};

static_assert(BLOCK_CACHE_OVERHEAD == SIZE_WORD_BYTES + ALIGNMENT);

std::uint32_t size_word(const void* raw) {
    std::uint32_t word;
    std::memcpy(&word, raw, sizeof word);
    return word;
}

void set_size_word(void* raw, std::uint32_t word) { std::memcpy(raw, &word, sizeof word); }

void* aligned_user_block(void* raw) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t user = (address + SIZE_WORD_BYTES + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    return static_cast<std::uint8_t*>(raw) + (user - address);
}

}  // namespace

void* block_cache_alloc(void* opaque, unsigned items, unsigned size) {
    BlockCache* cache = static_cast<BlockCache*>(opaque);
    // Computed in 64 bits so that items * size cannot wrap; a request whose rounded size would
    // not fit the 32-bit size word is refused outright.
    const std::uint64_t request = std::uint64_t{items} * size;
    if (request > MAX_ROUNDED) {
        return nullptr;
    }
    const std::uint32_t rounded = static_cast<std::uint32_t>(
        (request + BLOCK_CACHE_GRANULE - 1) & ~std::uint64_t{BLOCK_CACHE_GRANULE - 1});

    // A free block of exactly this rounded size: its size word equals `rounded` with bit 0 clear.
    for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
        if (cache->raw_block[slot] != nullptr && size_word(cache->raw_block[slot]) == rounded) {
            set_size_word(cache->raw_block[slot], rounded | HANDED_OUT);
            return cache->user_block[slot];
        }
    }

    void* raw = std::malloc(std::size_t{rounded} + BLOCK_CACHE_OVERHEAD);
    if (raw == nullptr) {
        return nullptr;
    }
    for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
        if (cache->raw_block[slot] == nullptr) {
            cache->raw_block[slot] = raw;
            cache->user_block[slot] = aligned_user_block(raw);
            set_size_word(raw, rounded | HANDED_OUT);
            return cache->user_block[slot];
        }
    }
    // Every slot is taken: a block the cache cannot track would never be freed.
    std::free(raw);
    return nullptr;
}

void block_cache_release(void* opaque, void* address) {
    BlockCache* cache = static_cast<BlockCache*>(opaque);
    if (address == nullptr) {
        return;
    }
    for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
        if (cache->raw_block[slot] != nullptr && cache->user_block[slot] == address) {
            set_size_word(cache->raw_block[slot], size_word(cache->raw_block[slot]) & ~HANDED_OUT);
            return;
        }
    }
    // Not one of ours: nothing to do.
}

void block_cache_free_all(BlockCache* cache) {
    for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
        std::free(cache->raw_block[slot]);
        cache->raw_block[slot] = nullptr;
        cache->user_block[slot] = nullptr;
    }
}

}  // namespace chd
