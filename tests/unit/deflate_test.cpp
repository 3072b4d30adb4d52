// SPDX-License-Identifier: BSD-3-Clause
// The Deflate codec on streams from zlib's own encoder: success is decided by the amount of
// output alone, so trailing bytes and over-long streams are accepted, short or damaged ones
// refused; the stream is reset for every hunk and draws its memory from the block cache only
// while it is being set up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "codecs/deflate.h"
#include "support/encoders.h"
#include "support/hunk_expect.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t HUNK = 19584;  // eight CD frames

class DeflateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(deflate_init(&state, HUNK), ErrorCode::NoError); }
    void TearDown() override { deflate_free(&state); }

    ErrorCode decode(const Bytes& source, Bytes& destination) {
        return deflate_decompress(&state, source.data(), static_cast<std::uint32_t>(source.size()),
                                  destination.data(),
                                  static_cast<std::uint32_t>(destination.size()));
    }
    int occupied_slots() const {
        int count = 0;
        for (void* raw : state.cache.raw_block) {
            count += raw != nullptr ? 1 : 0;
        }
        return count;
    }

    DeflateState state{};
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes deflate_of(const Bytes& data, int level = 9) {
    return testimg::encode_deflate(data.data(), data.size(), level);
}

TEST_F(DeflateTest, OutputAmountDecides) {
    const Bytes text = testimg::license_sample(HUNK + 100);
    const Bytes hunk(text.begin(), text.begin() + HUNK);
    const Bytes mixed = testimg::mixed_sample(HUNK, 7);
    const Bytes incompressible = [] {
        Bytes b(HUNK);
        std::uint32_t x = 12345;
        for (std::uint8_t& byte : b) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(x >> 23);
        }
        return b;
    }();
    const Bytes exact = deflate_of(hunk);

    Bytes reserved_block_type = exact;
    reserved_block_type[0] |= 0x06;  // block type 3 does not exist
    const Bytes first_half(exact.begin(),
                           exact.begin() + static_cast<std::ptrdiff_t>(exact.size() / 2));

    struct Case {
        const char* name;
        Bytes source;
        const Bytes* expected;  // decoded hunk, or null when the hunk must fail
    };
    const Case cases[] = {
        {"exact text stream", exact, &hunk},
        {"exact mixed stream", deflate_of(mixed), &mixed},
        {"stored blocks", deflate_of(incompressible, 0), &incompressible},
        {"fast level", deflate_of(mixed, 1), &mixed},
        {"trailing bytes ignored", concat(exact, Bytes(37, 0xEE)), &hunk},
        {"stream longer than the hunk gives its first bytes", deflate_of(text), &hunk},
        {"one byte short", deflate_of(Bytes(hunk.begin(), hunk.end() - 1)), nullptr},
        {"cut in half", first_half, nullptr},
        {"reserved block type", reserved_block_type, nullptr},
        {"empty source", Bytes{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             c.source, c.expected, HUNK);
    }
}

TEST_F(DeflateTest, EachHunkStartsAfresh) {
    const Bytes a = testimg::license_sample(HUNK);
    const Bytes b = testimg::mixed_sample(HUNK, 11);
    const Bytes stream_a = deflate_of(a);
    const Bytes stream_b = deflate_of(b);
    // A stream cut in the middle of a block leaves the decoder mid-block; without a reset the
    // next hunk would be read as the rest of it.
    const Bytes cut_a(stream_a.begin(), stream_a.begin() + 1000);

    struct Step {
        const Bytes* source;
        const Bytes* expected;
    };
    const Step steps[] = {{&stream_a, &a}, {&stream_b, &b}, {&cut_a, nullptr},
                          {&stream_b, &b}, {&stream_a, &a}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             *steps[i].source, steps[i].expected, HUNK);
    }
}

TEST_F(DeflateTest, DecoderMemoryComesFromTheCacheAndStaysPut) {
    // The inflate state is the one block that set-up takes, handed out.
    ASSERT_EQ(occupied_slots(), 1);
    std::uint32_t word;
    std::memcpy(&word, state.cache.raw_block[0], sizeof word);
    EXPECT_EQ(word & 1u, 1u);

    // zlib takes its window on the first hunk that needs it; after that hunks take nothing.
    const Bytes text = testimg::license_sample(2 * HUNK);
    const Bytes long_stream = deflate_of(text);
    Bytes destination(HUNK);
    ASSERT_EQ(decode(long_stream, destination), ErrorCode::NoError);
    const int after_first = occupied_slots();
    std::vector<void*> blocks(std::begin(state.cache.raw_block), std::end(state.cache.raw_block));
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        const Bytes data = testimg::mixed_sample(HUNK, seed);
        ASSERT_EQ(decode(deflate_of(data), destination), ErrorCode::NoError);
        ASSERT_EQ(decode(long_stream, destination), ErrorCode::NoError);
    }
    EXPECT_EQ(occupied_slots(), after_first);
    EXPECT_EQ(std::vector<void*>(std::begin(state.cache.raw_block),
                                 std::end(state.cache.raw_block)),
              blocks);

    deflate_free(&state);
    EXPECT_EQ(occupied_slots(), 0);
}

TEST_F(DeflateTest, EmptyDestinationNeedsNoInput) {
    Bytes destination;
    EXPECT_EQ(decode(Bytes{}, destination), ErrorCode::NoError);
}

TEST(DeflateLifecycle, FreeCopesWithZeroAndRepeatedStates) {
    DeflateState never_initialised{};
    deflate_free(&never_initialised);
    for (void* raw : never_initialised.cache.raw_block) {
        EXPECT_EQ(raw, nullptr);
    }

    DeflateState state{};
    ASSERT_EQ(deflate_init(&state, 0), ErrorCode::NoError);  // the hunk size plays no part
    deflate_free(&state);
    deflate_free(&state);  // finds nothing left to release
    for (void* raw : state.cache.raw_block) {
        EXPECT_EQ(raw, nullptr);
    }
}

}  // namespace
