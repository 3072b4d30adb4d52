// SPDX-License-Identifier: BSD-3-Clause
// FlacHunkDecoder and the "flac" codec: the invented stream header, the two-part input
// stream, byte orders, the byte count after the last decoded frame, and the failures.
//
// Audio is synthetic (a mix of sines plus noise, different per channel) and coded with the
// real libFLAC encoder of the image builder, so frames use every predictor the encoder picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "codecs/cd.h"
#include "codecs/flac.h"
#include "support/encoders.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t CD_SAMPLES_PER_FRAME = CD_SECTOR_BYTES / FLAC_BYTES_PER_FRAME;  // 588

// Interleaved 16-bit stereo: two tones per channel, a slow sweep and some noise, so that the
// encoder meets both predictable and unpredictable signal.
std::vector<std::int16_t> synth(std::uint32_t frames, std::uint32_t seed) {
    std::vector<std::int16_t> samples(std::size_t{frames} * 2);
    std::uint32_t noise = seed * 2654435761u + 1;
    const double base = 220.0 + 37.0 * seed;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = i / 44100.0;
        for (std::uint32_t c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double tone = 9000.0 * std::sin(2 * std::numbers::pi * base * (c + 1) * t) +
                                4000.0 * std::sin(2 * std::numbers::pi * (1500.0 + 300 * t) * t);
            const double hiss = static_cast<double>(static_cast<std::int32_t>(noise >> 20) - 2048);
            samples[2 * i + c] = static_cast<std::int16_t>(std::lround(tone + hiss));
        }
    }
    return samples;
}

Bytes to_bytes(const std::vector<std::int16_t>& samples, bool big_endian) {
    Bytes out;
    out.reserve(samples.size() * 2);
    for (const std::int16_t s : samples) {
        const auto v = static_cast<std::uint16_t>(s);
        const auto hi = static_cast<std::uint8_t>(v >> 8);
        const auto lo = static_cast<std::uint8_t>(v & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

Bytes frames_of(const Bytes& audio, std::uint32_t block_size) {
    return testimg::encode_flac_frames(audio.data(), audio.size(), false, block_size);
}

// A decoder that owns its libFLAC object for the test's lifetime.
struct Decoder {
    FlacHunkDecoder d{};
    Decoder() { EXPECT_EQ(d.init(), ErrorCode::NoError); }
    ~Decoder() { d.release(); }
};

struct Codec {
    FlacState state{};
    ErrorCode init_result;
    explicit Codec(std::uint32_t hunk_size) : init_result(flac_hunk_init(&state, hunk_size)) {}
    ~Codec() { flac_hunk_free(&state); }
    ErrorCode decompress(const Bytes& source, Bytes& destination) {
        return flac_hunk_decompress(&state, source.data(), static_cast<std::uint32_t>(source.size()),
                                    destination.data(),
                                    static_cast<std::uint32_t>(destination.size()));
    }
};

// The STREAMINFO header in front of the frames. The minimum block size is always 16: a header
// with minimum equal to maximum makes libFLAC treat the stream as fixed-block-size.
TEST(FlacHeader, BytesForBlockSizeRateAndChannels) {
    struct Case {
        std::uint32_t rate;
        std::uint8_t channels;
        std::uint32_t block_size;
        std::uint8_t bytes_8_11[4];
        std::uint8_t bytes_18_21[4];
    };
    const Case cases[] = {
        {44100, 2, 1024, {0x00, 0x10, 0x08, 0x00}, {0x0A, 0xC4, 0x42, 0xF0}},
        {44100, 2, 1176, {0x00, 0x10, 0x09, 0x30}, {0x0A, 0xC4, 0x42, 0xF0}},
        {48000, 1, 4096, {0x00, 0x10, 0x10, 0x00}, {0x0B, 0xB8, 0x00, 0xF0}},
    };
    const Bytes frames = frames_of(to_bytes(synth(1024, 1), false), 1024);
    const std::uint8_t fixed_0_7[] = {0x66, 0x4C, 0x61, 0x43, 0x80, 0x00, 0x00, 0x22};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block_size);
        Decoder dec;
        (void)dec.d.start(c.rate, c.channels, c.block_size, frames.data(),
                          static_cast<std::uint32_t>(frames.size()));
        const std::uint8_t* h = dec.d.stream_header;
        EXPECT_EQ(0, std::memcmp(h, fixed_0_7, sizeof fixed_0_7));
        EXPECT_EQ(0, std::memcmp(h + 8, c.bytes_8_11, 4));
        EXPECT_EQ(0, std::memcmp(h + 18, c.bytes_18_21, 4));
        for (std::size_t i : {12u, 13u, 14u, 15u, 16u, 17u}) EXPECT_EQ(h[i], 0) << i;
        for (std::size_t i = 22; i < FLAC_HEADER_BYTES; ++i) EXPECT_EQ(h[i], 0) << i;
    }
}

TEST(FlacCodec, BlockSizeFromHunkSize) {
    const std::uint32_t cases[][2] = {{4096, 1024}, {8192, 2048}, {16384, 2048}, {19584, 1224}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(flac_codec_block_size(c[0] / FLAC_BYTES_PER_FRAME), c[1]);
    }
}

FlacHunkDecoder stream_over(const std::uint8_t* header, const Bytes& payload) {
    FlacHunkDecoder d{};
    d.first_input = header;
    d.first_input_length = FLAC_HEADER_BYTES;
    d.second_input = payload.data();
    d.second_input_length = static_cast<std::uint32_t>(payload.size());
    return d;
}

TEST(FlacInput, ReadSpansHeaderAndPayloadAndEndsWithZero) {
    std::uint8_t header[FLAC_HEADER_BYTES];
    for (std::uint8_t i = 0; i < FLAC_HEADER_BYTES; ++i) header[i] = i;
    Bytes payload(20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    FlacHunkDecoder d = stream_over(header, payload);

    d.input_position = 40;
    std::uint8_t buffer[10] = {};
    ASSERT_EQ(d.on_read(buffer, sizeof buffer), 10u);
    const std::uint8_t expected[10] = {40, 41, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof expected));
    EXPECT_EQ(d.input_position, 50u);
    EXPECT_FALSE(d.on_eof());

    // Only 12 bytes remain: a larger request gets those, the next one nothing.
    std::uint8_t rest[16] = {};
    ASSERT_EQ(d.on_read(rest, sizeof rest), 12u);
    EXPECT_EQ(rest[0], 0xA8);
    EXPECT_EQ(rest[11], 0xB3);
    EXPECT_EQ(d.input_position, 62u);
    EXPECT_TRUE(d.on_eof());
    EXPECT_EQ(d.on_length(), 62u);
    EXPECT_EQ(d.on_read(rest, sizeof rest), 0u);
    EXPECT_EQ(d.input_position, 62u);
    std::int64_t told = -1;
    ASSERT_TRUE(d.on_tell(&told));
    EXPECT_EQ(told, 62);
}

TEST(FlacInput, SeekWithinStreamOnly) {
    std::uint8_t header[FLAC_HEADER_BYTES] = {};
    const Bytes payload(100);
    const std::int32_t total = FLAC_HEADER_BYTES + 100;
    struct Case {
        const char* what;
        std::uint32_t from;
        std::int32_t offset;
        int origin;
        bool ok;
        std::uint32_t to;
    };
    const Case cases[] = {
        {"to the very end", 0, total, FLAC_SEEK_SET, true, 142},
        {"one past the end", 5, total + 1, FLAC_SEEK_SET, false, 5},
        {"back to the start", 77, 0, FLAC_SEEK_SET, true, 0},
        {"from the end", 10, 0, FLAC_SEEK_END, false, 10},
        {"relative back", 10, -2, FLAC_SEEK_CUR, true, 8},
        {"relative forward", 10, 30, FLAC_SEEK_CUR, true, 40},
        {"relative before the start", 1, -2, FLAC_SEEK_CUR, false, 1},
        {"relative past the end", 140, 3, FLAC_SEEK_CUR, false, 140},
        {"negative absolute", 9, -1, FLAC_SEEK_SET, false, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlacHunkDecoder d = stream_over(header, payload);
        d.input_position = c.from;
        EXPECT_EQ(d.on_seek(c.offset, c.origin), c.ok);
        EXPECT_EQ(d.input_position, c.to);
        std::int64_t told = -1;
        ASSERT_TRUE(d.on_tell(&told));
        EXPECT_EQ(told, std::int64_t{c.to});
    }
}

// A hunk decodes to the bytes it was made from, in the order its first byte names, whatever
// the host. Sample 0x1234 shows the order literally.
TEST(FlacCodec, DecodesInTheNamedByteOrder) {
    struct Case {
        bool big_endian;
        std::uint8_t first_byte;
        std::uint8_t first_sample[2];
    };
    const Case cases[] = {{false, 'L', {0x34, 0x12}}, {true, 'B', {0x12, 0x34}}};
    constexpr std::uint32_t hunk_size = 16384;
    std::vector<std::int16_t> samples = synth(hunk_size / FLAC_BYTES_PER_FRAME, 2);
    samples[0] = 0x1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_byte);
        const Bytes audio = to_bytes(samples, c.big_endian);
        const auto hunk = testimg::encode_flac(audio.data(), audio.size(), c.big_endian);
        ASSERT_TRUE(hunk.has_value());
        ASSERT_EQ((*hunk)[0], c.first_byte);
        Codec codec(hunk_size);
        ASSERT_EQ(codec.init_result, ErrorCode::NoError);
        Bytes out(hunk_size);
        ASSERT_EQ(codec.decompress(*hunk, out), ErrorCode::NoError);
        EXPECT_EQ(out[0], c.first_sample[0]);
        EXPECT_EQ(out[1], c.first_sample[1]);
        EXPECT_TRUE(out == audio);
    }
}

TEST(FlacCodec, RefusesHunkSizeNotMultipleOfFour) {
    EXPECT_EQ(Codec(4098).init_result, ErrorCode::CodecError);
    EXPECT_EQ(Codec(4096).init_result, ErrorCode::NoError);
}

TEST(FlacCodec, MalformedSourcesFail) {
    constexpr std::uint32_t hunk_size = 4096;
    constexpr std::uint32_t frames = hunk_size / FLAC_BYTES_PER_FRAME;
    // More frames than the hunk needs, so that a decoder skipping a damaged frame would still
    // find enough samples behind it.
    const Bytes audio = to_bytes(synth(4 * frames, 3), false);
    Bytes good{'L'};
    const Bytes coded = frames_of(audio, 256);
    good.insert(good.end(), coded.begin(), coded.end());
    ASSERT_GT(good.size(), 400u);

    Bytes wrong_order = good;
    wrong_order[0] = 0x58;
    const Bytes header_only{'L'};
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 8));
    Bytes damaged = good;
    damaged[good.size() / 16] ^= 0x5A;  // inside the first frame
    Bytes damaged_sync = good;
    damaged_sync[1] ^= 0xFF;
    // Frames of fewer samples than the hunk holds.
    const std::size_t short_length = (frames - 64) * FLAC_BYTES_PER_FRAME;
    const auto too_few = testimg::encode_flac(audio.data(), short_length, false);
    ASSERT_TRUE(too_few.has_value());

    struct Case {
        const char* what;
        const Bytes* source;
    };
    const Bytes empty;
    const Case cases[] = {
        {"empty source", &empty},           {"byte order 0x58", &wrong_order},
        {"no frames", &header_only},        {"truncated frames", &truncated},
        {"damaged frame data", &damaged},   {"damaged first frame header", &damaged_sync},
        {"fewer samples than the hunk", &*too_few},
    };
    Codec codec(hunk_size);
    ASSERT_EQ(codec.init_result, ErrorCode::NoError);
    Bytes out(hunk_size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codec.decompress(*c.source, out), ErrorCode::DecompressionError);
    }
    // The same state still decodes a good hunk afterwards.
    ASSERT_EQ(codec.decompress(good, out), ErrorCode::NoError);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), audio.begin()));
}

TEST(FlacCodec, SuccessiveHunksOnOneState) {
    constexpr std::uint32_t hunk_size = 19584;  // block size 1224
    constexpr std::uint32_t frames = hunk_size / FLAC_BYTES_PER_FRAME;
    const Bytes first = to_bytes(synth(frames, 4), true);
    const Bytes second = to_bytes(synth(frames, 5), false);
    const Bytes first_hunk = *testimg::encode_flac(first.data(), first.size(), true);
    const Bytes second_hunk = *testimg::encode_flac(second.data(), second.size(), false);
    Codec codec(hunk_size);
    ASSERT_EQ(codec.init_result, ErrorCode::NoError);
    Bytes out(hunk_size);
    ASSERT_EQ(codec.decompress(first_hunk, out), ErrorCode::NoError);
    EXPECT_TRUE(out == first);
    ASSERT_EQ(codec.decompress(second_hunk, out), ErrorCode::NoError);
    EXPECT_TRUE(out == second);
    ASSERT_EQ(codec.decompress(first_hunk, out), ErrorCode::NoError);
    EXPECT_TRUE(out == first);
}

// After decoding exactly the samples the frames hold, finish counts the frames' bytes and not
// what follows them. The rows include frames smaller than the header's announced maximum, as
// the CD codec produces: 8 CD frames (4704 sample frames) announced with block size 2352,
// i.e. a maximum of 4704, and coded in frames of 2352 or fewer samples.
TEST(FlacDecoder, FinishCountsOnlyTheFramesDecoded) {
    struct Case {
        const char* what;
        std::uint32_t sample_frames;
        std::uint32_t announced_block;  // start()'s block size; the header says twice that
        std::uint32_t encoded_block;
        SampleOrder order;
    };
    const Case cases[] = {
        {"flac hunk of 4096 bytes", 1024, 1024, 1024, SampleOrder::Little},
        {"flac hunk of 16384 bytes, smaller frames", 4096, 2048, 576, SampleOrder::Little},
        {"cdfl, 8 CD frames", 8 * CD_SAMPLES_PER_FRAME, 2352, 2352, SampleOrder::Big},
        {"cdfl, 8 CD frames in sector-sized frames", 8 * CD_SAMPLES_PER_FRAME, 2352, 588,
         SampleOrder::Big},
        {"cdfl, 1 CD frame", CD_SAMPLES_PER_FRAME, 588, 588, SampleOrder::Big},
        {"cdfl, 5 CD frames", 5 * CD_SAMPLES_PER_FRAME, 1470, 1470, SampleOrder::Big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::int16_t> samples = synth(c.sample_frames, c.encoded_block);
        const Bytes frames = frames_of(to_bytes(samples, false), c.encoded_block);
        // Unrelated bytes behind the frames, starting like a frame header would.
        Bytes source = frames;
        for (std::uint32_t i = 0; i < 300; ++i) source.push_back(static_cast<std::uint8_t>(i * 7));
        source[frames.size()] = 0xFF;
        source[frames.size() + 1] = 0xF8;

        Decoder dec;
        ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, c.announced_block, source.data(),
                                static_cast<std::uint32_t>(source.size())));
        Bytes out(samples.size() * 2);
        ASSERT_TRUE(dec.d.decode(out.data(), c.sample_frames, c.order));
        EXPECT_EQ(dec.d.finish(), frames.size());
        // Each sample lies in the order asked for, whatever the host's.
        EXPECT_TRUE(out == to_bytes(samples, c.order == SampleOrder::Big));
    }
}

// The last frame decoded may hold more samples than asked for; the rest is dropped, and the
// count ends after that frame, where the second frame begins.
TEST(FlacDecoder, PartOfTheLastFrame) {
    const std::vector<std::int16_t> samples = synth(2048, 6);
    const Bytes frames = frames_of(to_bytes(samples, false), 1024);
    const std::vector<std::int16_t> first_block(samples.begin(), samples.begin() + 2 * 1024);
    const Bytes first_frame = frames_of(to_bytes(first_block, false), 1024);
    ASSERT_LT(first_frame.size(), frames.size());
    ASSERT_TRUE(std::equal(first_frame.begin(), first_frame.end(), frames.begin()));

    Decoder dec;
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames.data(),
                            static_cast<std::uint32_t>(frames.size())));
    Bytes out(4 * 1000 + 4, 0x77);
    ASSERT_TRUE(dec.d.decode(out.data(), 1000, SampleOrder::Little));
    // Nothing stored beyond the request.
    EXPECT_TRUE(std::all_of(out.begin() + 4000, out.end(), [](std::uint8_t b) { return b == 0x77; }));
    out.resize(4000);
    const std::vector<std::int16_t> head(samples.begin(), samples.begin() + 2000);
    EXPECT_TRUE(out == to_bytes(head, false));
    EXPECT_EQ(dec.d.finish(), first_frame.size());
}

TEST(FlacDecoder, FewerSamplesThanAskedFails) {
    const std::vector<std::int16_t> samples = synth(1000, 7);
    const Bytes frames = frames_of(to_bytes(samples, false), 1024);
    Decoder dec;
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames.data(),
                            static_cast<std::uint32_t>(frames.size())));
    Bytes out(4 * 1024);
    EXPECT_FALSE(dec.d.decode(out.data(), 1024, SampleOrder::Little));
    EXPECT_EQ(dec.d.output_position, 1000u);
}

TEST(FlacDecoder, ZeroFramesLeavesTheStreamAlone) {
    const std::vector<std::int16_t> samples = synth(1024, 8);
    const Bytes frames = frames_of(to_bytes(samples, false), 1024);
    Decoder dec;
    // Not even a started stream is needed.
    EXPECT_TRUE(dec.d.decode(nullptr, 0, SampleOrder::Little));

    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames.data(),
                            static_cast<std::uint32_t>(frames.size())));
    EXPECT_TRUE(dec.d.decode(nullptr, 0, SampleOrder::Little));
    // The frames are all still there to decode.
    Bytes out(samples.size() * 2);
    ASSERT_TRUE(dec.d.decode(out.data(), 1024, SampleOrder::Little));
    EXPECT_TRUE(out == to_bytes(samples, false));
    EXPECT_EQ(dec.d.finish(), frames.size());
}

TEST(FlacDecoder, FramesNotMatchingTheStreamFail) {
    const std::vector<std::int16_t> samples = synth(1024, 9);
    const Bytes frames = frames_of(to_bytes(samples, false), 1024);
    Decoder dec;
    // A mono stream header in front of stereo frames.
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, 1, 1024, frames.data(),
                            static_cast<std::uint32_t>(frames.size())));
    Bytes out(samples.size() * 2);
    EXPECT_FALSE(dec.d.decode(out.data(), 1024, SampleOrder::Little));
}

TEST(FlacDecoder, RestartAndReleaseWithOpenStreams) {
    const std::vector<std::int16_t> a = synth(1024, 10);
    const std::vector<std::int16_t> b = synth(1024, 11);
    const Bytes frames_a = frames_of(to_bytes(a, false), 1024);
    const Bytes frames_b = frames_of(to_bytes(b, false), 512);
    Decoder dec;
    Bytes out(a.size() * 2);
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames_a.data(),
                            static_cast<std::uint32_t>(frames_a.size())));
    ASSERT_TRUE(dec.d.decode(out.data(), 512, SampleOrder::Little));
    // A new start closes the half-read stream first.
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames_b.data(),
                            static_cast<std::uint32_t>(frames_b.size())));
    ASSERT_TRUE(dec.d.decode(out.data(), 1024, SampleOrder::Big));
    EXPECT_TRUE(out == to_bytes(b, true));
    EXPECT_EQ(dec.d.finish(), frames_b.size());
    // Finishing twice reports nothing the second time; release then closes a stream left open.
    EXPECT_EQ(dec.d.finish(), 0u);
    ASSERT_TRUE(dec.d.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, 1024, frames_a.data(),
                            static_cast<std::uint32_t>(frames_a.size())));
}

TEST(FlacDecoder, ReleaseOfZeroFilledRecord) {
    FlacState state{};
    flac_hunk_free(&state);
    EXPECT_EQ(state.decoder.flac_handle, nullptr);
}

}  // namespace
