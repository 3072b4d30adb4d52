// SPDX-License-Identifier: BSD-3-Clause
// LZMA codec: a hunk is a bare LZMA stream, range-coded data with no properties header, no
// size field and no end marker.
//
// Since the stream names no properties, every hunk is decoded with the same fixed ones (lc 3,
// lp 0, pb 2, a 2^28-byte dictionary), whatever the hunk size. The SDK decoder is set up once
// per state; its probability table and dictionary come from the state's block cache and stay
// there until the state is freed, so a hunk only resets the decoder and runs it. The dictionary
// block is never zero-filled, so of its 256 MiB only the pages that hunks write become resident.
// A hunk decodes only when it fills the destination exactly and uses every source byte.
#include "codecs/lzma.h"

#include <climits>

namespace chd {

const std::uint8_t lzma_properties[LZMA_PROPS_SIZE] = {
    0x5D,                    // (pb * 5 + lp) * 9 + lc with lc 3, lp 0, pb 2
    0x00, 0x00, 0x00, 0x10,  // dictionary size 2^28, little-endian
};

namespace {

LzmaAllocator* as_allocator(void* allocator) { return static_cast<LzmaAllocator*>(allocator); }

}  // namespace

void* lzma_block_alloc(void* allocator, std::size_t size) {
    // The cache takes zlib's (items, size) shape; a request beyond 32 bits could not be
    // recorded in a size word anyway.
    if (size > UINT_MAX) {
        return nullptr;
    }
    return block_cache_alloc(&as_allocator(allocator)->cache, 1, static_cast<unsigned>(size));
}

void lzma_block_release(void* allocator, void* address) {
    block_cache_release(&as_allocator(allocator)->cache, address);
}

ErrorCode lzma_hunk_init(LzmaState* state, std::uint32_t /*hunk_size*/) {
    state->allocator.cache = BlockCache{};
    state->allocator.interface.Alloc = lzma_block_alloc;
    state->allocator.interface.Free = lzma_block_release;
    LzmaDec_Construct(&state->decoder);
    // On failure the SDK has already handed back whatever it obtained.
    if (LzmaDec_Allocate(&state->decoder, lzma_properties, LZMA_PROPS_SIZE,
                         &state->allocator.interface) != SZ_OK) {
        return ErrorCode::DecompressionError;
    }
    return ErrorCode::NoError;
}

ErrorCode lzma_hunk_decompress(LzmaState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length) {
    LzmaDec_Init(&state->decoder);
    SizeT consumed = source_length;
    SizeT produced = destination_length;
    ELzmaStatus status;  // not needed: the two lengths say all that matters
    const SRes result = LzmaDec_DecodeToBuf(&state->decoder, destination, &produced, source,
                                            &consumed, LZMA_FINISH_END, &status);
    if (result != SZ_OK || consumed != source_length || produced != destination_length) {
        return ErrorCode::DecompressionError;
    }
    return ErrorCode::NoError;
}

void lzma_hunk_free(LzmaState* state) {
    // The Free slot is set only once init has run; before that the decoder holds nothing.
    if (state->allocator.interface.Free != nullptr) {
        LzmaDec_Free(&state->decoder, &state->allocator.interface);
    }
    block_cache_free_all(&state->allocator.cache);
}

}  // namespace chd
