// SPDX-License-Identifier: BSD-3-Clause
// The LZMA codec on bare streams from the SDK's own encoder: the fixed decoder set-up (two
// cached blocks, the 256 MiB dictionary among them), the rule that a hunk must both fill the
// destination and use every source byte, and the reset between hunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "codecs/lzma.h"
#include "support/encoders.h"
#include "support/hunk_expect.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t HUNK = 19584;  // eight CD frames
constexpr std::uint32_t DICTIONARY = 1u << 28;

std::uint32_t size_word(const BlockCache& cache, int slot) {
    std::uint32_t word;
    std::memcpy(&word, cache.raw_block[slot], sizeof word);
    return word;
}

int occupied_slots(const BlockCache& cache) {
    int count = 0;
    for (void* raw : cache.raw_block) {
        count += raw != nullptr ? 1 : 0;
    }
    return count;
}

Bytes lzma_of(const Bytes& data) { return testimg::encode_lzma(data.data(), data.size()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LzmaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lzma_hunk_init(&state, HUNK), ErrorCode::NoError); }
    void TearDown() override { lzma_hunk_free(&state); }

    ErrorCode decode(const Bytes& source, Bytes& destination) {
        return lzma_hunk_decompress(&state, source.data(),
                                    static_cast<std::uint32_t>(source.size()), destination.data(),
                                    static_cast<std::uint32_t>(destination.size()));
    }

    LzmaState state{};
};

TEST(LzmaSetUp, FixedPropertiesWhateverTheHunkSize) {
    for (std::uint32_t hunk_size : {2352u, 19584u}) {
        SCOPED_TRACE(hunk_size);
        LzmaState state{};
        ASSERT_EQ(lzma_hunk_init(&state, hunk_size), ErrorCode::NoError);
        EXPECT_EQ(state.decoder.prop.lc, 3u);
        EXPECT_EQ(state.decoder.prop.lp, 0u);
        EXPECT_EQ(state.decoder.prop.pb, 2u);
        EXPECT_EQ(state.decoder.prop.dicSize, DICTIONARY);
        EXPECT_EQ(state.decoder.dicBufSize, DICTIONARY);

        // The probability table (rounded to 16384) and the dictionary, both handed out.
        ASSERT_EQ(occupied_slots(state.allocator.cache), 2);
        EXPECT_EQ(size_word(state.allocator.cache, 0), 16385u);
        EXPECT_EQ(size_word(state.allocator.cache, 1), DICTIONARY + 1);
        EXPECT_EQ(static_cast<void*>(state.decoder.probs), state.allocator.cache.user_block[0]);
        EXPECT_EQ(static_cast<void*>(state.decoder.dic), state.allocator.cache.user_block[1]);

        lzma_hunk_free(&state);
        EXPECT_EQ(occupied_slots(state.allocator.cache), 0);
    }
}

TEST(LzmaSetUp, FreeOnANeverInitialisedStateDoesNothing) {
    LzmaState state{};
    lzma_hunk_free(&state);
    EXPECT_EQ(occupied_slots(state.allocator.cache), 0);
    EXPECT_EQ(state.allocator.interface.Free, nullptr);
}

TEST(LzmaSetUp, AllocatorRoutesThroughTheSharedCache) {
    LzmaAllocator allocator{};
    void* block = lzma_block_alloc(&allocator, 1000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size_word(allocator.cache, 0), 1025u);
    lzma_block_release(&allocator, block);
    EXPECT_EQ(size_word(allocator.cache, 0), 1024u);
    lzma_block_release(&allocator, nullptr);
    EXPECT_EQ(lzma_block_alloc(&allocator, 1024), block);
    // Beyond what a 32-bit size word records.
    EXPECT_EQ(lzma_block_alloc(&allocator, std::size_t{1} << 32), nullptr);
    EXPECT_EQ(occupied_slots(allocator.cache), 1);
    block_cache_free_all(&allocator.cache);
}

TEST_F(LzmaTest, StreamMustFillTheHunkAndUseEverySourceByte) {
    const Bytes text = testimg::license_sample(HUNK + 100);
    const Bytes hunk(text.begin(), text.begin() + HUNK);
    const Bytes mixed = testimg::mixed_sample(HUNK, 5);
    const Bytes exact = lzma_of(hunk);

    Bytes nonzero_first_byte = exact;  // the range coder's first byte is always zero
    nonzero_first_byte[0] = 0xFF;
    const Bytes first_half(exact.begin(),
                           exact.begin() + static_cast<std::ptrdiff_t>(exact.size() / 2));

    struct Case {
        const char* name;
        Bytes source;
        const Bytes* expected;  // decoded hunk, or null when the hunk must fail
    };
    const Case cases[] = {
        {"exact text stream", exact, &hunk},
        {"exact mixed stream", lzma_of(mixed), &mixed},
        {"one trailing byte", concat(exact, Bytes(1, 0)), nullptr},
        {"trailing bytes", concat(exact, Bytes(16, 0xEE)), nullptr},
        {"stream longer than the hunk", lzma_of(text), nullptr},
        {"one byte short", lzma_of(Bytes(hunk.begin(), hunk.end() - 1)), nullptr},
        {"cut in half", first_half, nullptr},
        {"last byte cut off", Bytes(exact.begin(), exact.end() - 1), nullptr},
        {"damaged first byte", nonzero_first_byte, nullptr},
        {"empty source", Bytes{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             c.source, c.expected, HUNK);
    }
}

TEST_F(LzmaTest, EachHunkStartsAfresh) {
    const Bytes a = testimg::license_sample(HUNK);
    const Bytes b = testimg::mixed_sample(HUNK, 13);
    const Bytes stream_a = lzma_of(a);
    const Bytes stream_b = lzma_of(b);
    const Bytes cut_b(stream_b.begin(), stream_b.begin() + 700);
    // The second copy of `a` shows that neither dictionary contents nor coder state of the hunks
    // before it reach a hunk.
    struct Step {
        const Bytes* source;
        const Bytes* expected;
    };
    const Step steps[] = {{&stream_a, &a}, {&stream_b, &b}, {&cut_b, nullptr},
                          {&stream_a, &a}, {&stream_b, &b}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             *steps[i].source, steps[i].expected, HUNK);
    }
    // Decoding took nothing more from the cache.
    EXPECT_EQ(occupied_slots(state.allocator.cache), 2);
}

TEST_F(LzmaTest, SmallHunksDecodeWithTheLargeDictionary) {
    // The encoder's dictionary follows the data (4 KiB here); the decoder's is 2^28.
    for (std::uint32_t length : {1u, 96u, 2352u}) {
        SCOPED_TRACE(length);
        const Bytes data = testimg::mixed_sample(length, length);
        Bytes destination(length);
        ASSERT_EQ(decode(lzma_of(data), destination), ErrorCode::NoError);
        EXPECT_EQ(destination, data);
    }
}

}  // namespace
