// SPDX-License-Identifier: BSD-3-Clause
// The block cache that backs the Deflate and LZMA decoders: size words, reuse of released
// blocks, alignment, and what happens at the edges (unknown addresses, a full cache, requests
// too large for a size word).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/block_cache.h"

using namespace chd;

namespace {

class BlockCacheTest : public ::testing::Test {
protected:
    void TearDown() override { block_cache_free_all(&cache); }

    void* alloc(unsigned items, unsigned size) { return block_cache_alloc(&cache, items, size); }
    void release(void* address) { block_cache_release(&cache, address); }

    int slot_of(const void* address) const {
        for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
            if (cache.raw_block[slot] != nullptr && cache.user_block[slot] == address) {
                return slot;
            }
        }
        return -1;
    }
    std::uint32_t size_word(int slot) const {
        std::uint32_t word;
        std::memcpy(&word, cache.raw_block[slot], sizeof word);
        return word;
    }
    std::uint32_t size_word_of(const void* address) const {
        const int slot = slot_of(address);
        EXPECT_GE(slot, 0) << "address not held by the cache";
        return slot < 0 ? 0 : size_word(slot);
    }
    int occupied() const {
        int count = 0;
        for (void* raw : cache.raw_block) {
            count += raw != nullptr ? 1 : 0;
        }
        return count;
    }

    BlockCache cache{};
};

TEST_F(BlockCacheTest, SizeWordMarksHandedOutAndReuseNeedsTheSameRoundedSize) {
    void* first = alloc(1, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(size_word_of(first), 1025u);  // 1024 with bit 0 set

    release(first);
    EXPECT_EQ(size_word_of(first), 1024u);

    void* again = alloc(1, 1024);
    EXPECT_EQ(again, first);
    EXPECT_EQ(size_word_of(again), 1025u);

    void* larger = alloc(1, 1025);
    ASSERT_NE(larger, nullptr);
    EXPECT_NE(larger, first);
    EXPECT_EQ(size_word_of(larger), 2049u);
    EXPECT_EQ(occupied(), 2);
}

TEST_F(BlockCacheTest, ReleasedBlockIsReusedOnlyForItsRoundedSize) {
    // 4 x 250 and 1 x 1000 both round to 1024; 1 x 2000 rounds to 2048.
    void* a = alloc(4, 250);
    void* b = alloc(1, 1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a block still handed out was given out again";

    release(a);
    void* bigger = alloc(1, 2000);
    EXPECT_NE(bigger, a) << "a 1024 block served a 2048 request";
    void* same = alloc(2, 512);
    EXPECT_EQ(same, a);
    EXPECT_EQ(occupied(), 3);

    // Of several free blocks of the size, the one in the earliest slot is taken: `a` came first.
    ASSERT_LT(slot_of(a), slot_of(b));
    release(b);
    release(a);
    EXPECT_EQ(alloc(1, 1), a);
}

TEST_F(BlockCacheTest, EveryBlockIsAlignedAndFitsItsHeapBlock) {
    const unsigned sizes[] = {0, 1, 63, 64, 1000, 1024, 4097, 70000, 1u << 20};
    for (unsigned size : sizes) {
        SCOPED_TRACE(size);
        void* user = alloc(1, size);
        ASSERT_NE(user, nullptr);
        const int slot = slot_of(user);
        ASSERT_GE(slot, 0);
        const auto address = reinterpret_cast<std::uintptr_t>(user);
        const auto raw = reinterpret_cast<std::uintptr_t>(cache.raw_block[slot]);
        EXPECT_EQ(address % 64, 0u);
        EXPECT_GE(address - raw, 4u);
        EXPECT_LE(address - raw, 67u);
        // The whole rounded size is usable (a sanitizer build sees any overrun here).
        const std::uint32_t rounded = size_word(slot) & ~1u;
        EXPECT_GE(rounded, size);
        EXPECT_EQ(rounded % 1024, 0u);
        std::memset(user, 0xA5, rounded);
        EXPECT_EQ(size_word(slot), rounded | 1u) << "the size word was overwritten";
    }
}

TEST_F(BlockCacheTest, UnknownAddressesChangeNothing) {
    void* held = alloc(1, 3000);
    ASSERT_NE(held, nullptr);
    int on_stack = 0;
    void* strangers[] = {nullptr, &on_stack, static_cast<std::uint8_t*>(held) + 1,
                         cache.raw_block[slot_of(held)]};
    for (void* stranger : strangers) {
        SCOPED_TRACE(stranger);
        release(stranger);
        EXPECT_EQ(size_word_of(held), 3073u);
        EXPECT_EQ(occupied(), 1);
    }
}

TEST_F(BlockCacheTest, FullCacheRefusesNewBlocksButStillReuses) {
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCK_CACHE_SLOTS; ++i) {
        blocks.push_back(alloc(1, 100));
        ASSERT_NE(blocks.back(), nullptr) << "block " << i;
    }
    EXPECT_EQ(occupied(), BLOCK_CACHE_SLOTS);

    // The 65th block has no slot; it must not be handed out (nor kept: a leak check of a
    // sanitizer build would report it).
    EXPECT_EQ(alloc(1, 100), nullptr);
    EXPECT_EQ(alloc(1, 5000), nullptr);
    EXPECT_EQ(occupied(), BLOCK_CACHE_SLOTS);
    for (int slot = 0; slot < BLOCK_CACHE_SLOTS; ++slot) {
        EXPECT_EQ(cache.user_block[slot], blocks[static_cast<std::size_t>(slot)]);
    }

    release(blocks[17]);
    EXPECT_EQ(alloc(1, 1024), blocks[17]);
}

TEST_F(BlockCacheTest, RequestsBeyondASizeWordAreRefused) {
    struct Case {
        unsigned items;
        unsigned size;
    };
    const Case cases[] = {
        {0x10000u, 0x10000u},  // 2^32: wraps to 0 in 32-bit arithmetic
        {0x10001u, 0xFFFFu},   // 2^32 - 1: rounding would wrap
        {1, 0xFFFFFC01u},      // rounds past 2^32 - 1024
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " x " << c.size);
        EXPECT_EQ(alloc(c.items, c.size), nullptr);
        EXPECT_EQ(occupied(), 0);
    }
}

TEST_F(BlockCacheTest, FreeAllEmptiesEverySlot) {
    void* a = alloc(1, 10);
    void* b = alloc(1, 10000);
    release(a);
    ASSERT_NE(b, nullptr);
    block_cache_free_all(&cache);
    EXPECT_EQ(occupied(), 0);
    for (void* user : cache.user_block) {
        EXPECT_EQ(user, nullptr);
    }
    // The emptied cache serves requests again.
    EXPECT_NE(alloc(1, 10), nullptr);
    EXPECT_EQ(occupied(), 1);
}

}  // namespace
