// SPDX-License-Identifier: BSD-3-Clause
// The Zstandard codec on frames from zstd's own encoder: frames back to back, the rule that a
// full destination ends decoding (whatever follows) and an exhausted source before that fails,
// and the restart of the stream for every hunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "codecs/zstd.h"
#include "support/encoders.h"
#include "support/hunk_expect.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t HUNK = 19584;  // eight CD frames

Bytes zstd_of(const Bytes& data, int level = 19) {
    return testimg::encode_zstd(data.data(), data.size(), level);
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ZstdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zstd_hunk_init(&state, HUNK), ErrorCode::NoError);
        ASSERT_NE(state.stream, nullptr);
    }
    void TearDown() override { zstd_hunk_free(&state); }

    ErrorCode decode(const Bytes& source, Bytes& destination) {
        return zstd_hunk_decompress(&state, source.data(),
                                    static_cast<std::uint32_t>(source.size()), destination.data(),
                                    static_cast<std::uint32_t>(destination.size()));
    }

    ZstdState state{};
};

TEST_F(ZstdTest, OutputAmountDecides) {
    const Bytes text = testimg::license_sample(HUNK + 500);
    const Bytes hunk = slice(text, 0, HUNK);
    const Bytes mixed = testimg::mixed_sample(HUNK, 21);
    const Bytes exact = zstd_of(hunk);
    const std::size_t split = 7000;
    const Bytes two_frames =
        concat(zstd_of(slice(hunk, 0, split)), zstd_of(slice(hunk, split, HUNK)));
    const Bytes short_frame = zstd_of(slice(hunk, 0, HUNK - 1));

    Bytes bad_magic = exact;
    bad_magic[0] ^= 0xFF;

    struct Case {
        const char* name;
        Bytes source;
        const Bytes* expected;  // decoded hunk, or null when the hunk must fail
    };
    const Case cases[] = {
        {"one frame, text", exact, &hunk},
        {"one frame, mixed, fast level", zstd_of(mixed, 1), &mixed},
        {"two frames back to back", two_frames, &hunk},
        {"frame longer than the hunk gives its first bytes", zstd_of(text), &hunk},
        {"bytes after a frame that filled the hunk", concat(exact, Bytes(40, 0xEE)), &hunk},
        {"bytes after a frame that fell short", concat(short_frame, Bytes(40, 0xEE)), nullptr},
        {"one byte short", short_frame, nullptr},
        {"frame cut in half", slice(exact, 0, exact.size() / 2), nullptr},
        {"second frame missing", zstd_of(slice(hunk, 0, split)), nullptr},
        {"damaged magic number", bad_magic, nullptr},
        {"empty source", Bytes{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             c.source, c.expected, HUNK);
    }
}

TEST_F(ZstdTest, EmptyDestinationDecodesNothing) {
    Bytes destination;
    const Bytes garbage(32, 0xEE);
    EXPECT_EQ(decode(garbage, destination), ErrorCode::NoError);
    EXPECT_EQ(decode(Bytes{}, destination), ErrorCode::NoError);
}

TEST_F(ZstdTest, DamagedHunkDoesNotReachTheNext) {
    const Bytes a = testimg::license_sample(HUNK);
    const Bytes b = testimg::mixed_sample(HUNK, 2);
    const Bytes stream_a = zstd_of(a);
    const Bytes stream_b = zstd_of(b);
    // A frame cut inside leaves the stream expecting more of it; a frame that fills the hunk
    // before its end leaves the rest of it pending. Neither may reach the next hunk.
    const Bytes cut_a = slice(stream_a, 0, stream_a.size() / 3);
    const Bytes long_b = zstd_of(concat(b, a));
    Bytes bad_magic_b = stream_b;
    bad_magic_b[1] ^= 0x40;

    struct Step {
        const Bytes* source;
        const Bytes* expected;
    };
    const Step steps[] = {{&cut_a, nullptr}, {&stream_b, &b}, {&bad_magic_b, nullptr},
                          {&stream_a, &a},  {&long_b, &b},    {&stream_a, &a}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        testimg::expect_hunk([this](const Bytes& source, Bytes& out) { return decode(source, out); },
                             *steps[i].source, steps[i].expected, HUNK);
    }
}

TEST(ZstdLifecycle, FreeCopesWithAZeroState) {
    ZstdState never_initialised{};
    zstd_hunk_free(&never_initialised);
    EXPECT_EQ(never_initialised.stream, nullptr);

    ZstdState state{};
    ASSERT_EQ(zstd_hunk_init(&state, 0), ErrorCode::NoError);  // the hunk size plays no part
    zstd_hunk_free(&state);
    EXPECT_EQ(state.stream, nullptr);
}

}  // namespace
