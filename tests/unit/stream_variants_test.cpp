// SPDX-License-Identifier: BSD-3-Clause
// Valid hunks as other writers may code them, decoded byte for byte.
//
// The image builder codes every hunk with one usual setting per encoder. Other writers pick
// other levels, strategies and block sizes, flush their streams into many small or empty
// blocks, add end markers, checksums and skippable frames, or cut FLAC audio into frames of
// their own sizes. Each case here codes a hunk with the real encoder at such a setting and
// checks that the codec gives back exactly the input; the Deflate cases also check that both of
// the codec's decoders (libdeflate where a stream allows it, zlib otherwise) give those bytes.
// Where the format refuses a kind of stream, the refusal is checked instead.
#include <FLAC/stream_encoder.h>
#include <LzmaEnc.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "codecs/codec.h"
#include "codecs/deflate.h"
#include "codecs/deflate_scan.h"
#include "codecs/flac.h"
#include "codecs/huffman_codec.h"
#include "codecs/lzma.h"
#include "codecs/zstd.h"
#include "support/deflate_alone.h"
#include "support/encoders.h"
#include "support/image_builder.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;

constexpr std::uint32_t HUNK = 19584;  // eight CD frames

std::uint32_t size32(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes with long runs of one value between short stretches of counting: matches of the
// longest lengths and literals close together.
Bytes runs_sample(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = (i / 300) % 2 == 0 ? std::uint8_t(0xA5) : static_cast<std::uint8_t>(i * 7);
    return bytes;
}

// ---- Deflate --------------------------------------------------------------------------------

constexpr int RAW_DEFLATE_WINDOW_BITS = 15;

// zlib's raw Deflate with every knob: the input is handed over `chunk` bytes at a time, each
// followed by `flush` (Z_NO_FLUSH leaves the blocks to the encoder; the others end a block
// after every chunk, with an empty stored block for Z_SYNC_FLUSH and Z_FULL_FLUSH and an empty
// fixed block for Z_PARTIAL_FLUSH). The stream always ends with a final block of its own after
// the last chunk, an empty one when a flush already emptied the encoder.
Bytes zlib_stream(const Bytes& data, int level, int strategy, int memory_level = 8,
                  int window_bits = RAW_DEFLATE_WINDOW_BITS, int flush = Z_NO_FLUSH,
                  std::size_t chunk = HUNK) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2_(&stream, level, Z_DEFLATED, -window_bits, memory_level, strategy,
                            ZLIB_VERSION, static_cast<int>(sizeof(z_stream))),
              Z_OK);
    // Room for the stream and for the few bytes each flush adds.
    Bytes out(deflateBound(&stream, data.size()) + 16 * (data.size() / chunk + 2));
    stream.next_out = out.data();
    stream.avail_out = size32(out);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        stream.next_in = const_cast<Bytef*>(data.data() + at);  // only read
        stream.avail_in = static_cast<uInt>(n);
        EXPECT_EQ(deflate(&stream, flush), Z_OK);
        EXPECT_EQ(stream.avail_in, 0u);
    }
    stream.avail_in = 0;
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    (void)deflateEnd(&stream);
    return out;
}

Bytes libdeflate_stream(const Bytes& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    EXPECT_NE(compressor, nullptr);
    Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
    const std::size_t written =
        libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
    EXPECT_NE(written, 0u);
    out.resize(written);
    libdeflate_free_compressor(compressor);
    return out;
}

using testimg::libdeflate_alone;
using testimg::zlib_alone;

struct DeflateVariant {
    std::string name;
    Bytes stream;
};

// A zlib setting and its name in a case's trace.
struct NamedSetting {
    const char* name;
    int value;
};

std::vector<DeflateVariant> deflate_variants(const Bytes& data) {
    std::vector<DeflateVariant> variants;
    const NamedSetting strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                       {"filtered", Z_FILTERED},
                                       {"Huffman only", Z_HUFFMAN_ONLY},
                                       {"RLE", Z_RLE},
                                       {"fixed", Z_FIXED}};
    for (int level = 0; level <= 9; ++level)
        for (const auto& strategy : strategies)
            variants.push_back({"zlib level " + std::to_string(level) + ", " + strategy.name,
                                zlib_stream(data, level, strategy.value)});
    variants.push_back({"zlib, smallest memory level", zlib_stream(data, 9, Z_DEFAULT_STRATEGY, 1)});
    variants.push_back(
        {"zlib, 512-byte window", zlib_stream(data, 9, Z_DEFAULT_STRATEGY, 8, 9)});
    const NamedSetting flushes[] = {
        {"sync", Z_SYNC_FLUSH}, {"full", Z_FULL_FLUSH}, {"partial", Z_PARTIAL_FLUSH}, {"block", Z_BLOCK}};
    for (const auto& flush : flushes)
        for (const std::size_t chunk : {std::size_t{7}, std::size_t{1000}})
            for (const int level : {0, 6})
                variants.push_back({std::string("zlib level ") + std::to_string(level) + ", " +
                                        flush.name + " flush every " + std::to_string(chunk) +
                                        " bytes",
                                    zlib_stream(data, level, Z_DEFAULT_STRATEGY, 8,
                                                RAW_DEFLATE_WINDOW_BITS, flush.value, chunk)});
    for (int level = 0; level <= 12; ++level)
        variants.push_back({"libdeflate level " + std::to_string(level),
                            libdeflate_stream(data, level)});
    return variants;
}

TEST(DeflateVariants, EveryEncoderSettingDecodesAlikeOnBothPaths) {
    DeflateState state{};
    ASSERT_EQ(deflate_init(&state, HUNK), ErrorCode::NoError);
    const Bytes samples[] = {testimg::license_sample(HUNK), testimg::mixed_sample(HUNK, 3),
                             runs_sample(HUNK)};
    int plain = 0;
    int not_plain = 0;
    for (const Bytes& data : samples) {
        for (const DeflateVariant& v : deflate_variants(data)) {
            SCOPED_TRACE(v.name);
            // Bytes after the end of the stream change nothing.
            for (const Bytes& source : {v.stream, concat(v.stream, Bytes(17, 0xC3))}) {
                Bytes out(HUNK, 0x5A);
                EXPECT_EQ(deflate_decompress(&state, source.data(), size32(source), out.data(),
                                             HUNK),
                          ErrorCode::NoError);
                EXPECT_TRUE(out == data);
                EXPECT_TRUE(zlib_alone(source, HUNK).output == data);
                if (deflate_is_plain_stream(source.data(), size32(source))) {
                    ++plain;
                    EXPECT_TRUE(libdeflate_alone(source, HUNK) == data);
                } else {
                    ++not_plain;
                }
            }
            if (HasFailure()) break;
        }
    }
    // Both decoders of the codec were met.
    EXPECT_GT(plain, 50);
    EXPECT_GT(not_plain, 50);
    deflate_free(&state);
}

// ---- LZMA -----------------------------------------------------------------------------------

void* lzma_heap_alloc(void*, std::size_t size) { return std::malloc(size); }
void lzma_heap_free(void*, void* address) { std::free(address); }

// A bare LZMA stream (lc 3, lp 0, pb 2), with or without the end marker after the data.
Bytes lzma_stream(const Bytes& data, int level, unsigned dictionary_log, bool end_marker) {
    ISzAlloc heap = {lzma_heap_alloc, lzma_heap_free};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = 1u << dictionary_log;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.writeEndMark = end_marker ? 1 : 0;
    props.numThreads = 1;
    CLzmaEncHandle encoder = LzmaEnc_Create(&heap);
    EXPECT_NE(encoder, nullptr);
    EXPECT_EQ(LzmaEnc_SetProps(encoder, &props), SZ_OK);
    Bytes out(data.size() + data.size() / 3 + 128);
    SizeT written = out.size();
    EXPECT_EQ(LzmaEnc_MemEncode(encoder, out.data(), &written, data.data(), data.size(),
                                end_marker ? 1 : 0, nullptr, &heap, &heap),
              SZ_OK);
    LzmaEnc_Destroy(encoder, &heap, &heap);
    out.resize(written);
    return out;
}

TEST(LzmaVariants, AnyLevelAndDictionaryWithOrWithoutEndMarker) {
    LzmaState state{};
    ASSERT_EQ(lzma_hunk_init(&state, HUNK), ErrorCode::NoError);
    const Bytes samples[] = {testimg::license_sample(HUNK), runs_sample(HUNK)};
    for (const Bytes& data : samples) {
        for (const int level : {0, 5, 9}) {
            for (const unsigned dictionary_log : {12u, 16u, 28u}) {
                for (const bool end_marker : {false, true}) {
                    SCOPED_TRACE(std::to_string(level) + " " + std::to_string(dictionary_log) +
                                 (end_marker ? " with end marker" : " without end marker"));
                    const Bytes stream = lzma_stream(data, level, dictionary_log, end_marker);
                    Bytes out(HUNK, 0x5A);
                    EXPECT_EQ(lzma_hunk_decompress(&state, stream.data(), size32(stream),
                                                   out.data(), HUNK),
                              ErrorCode::NoError);
                    EXPECT_TRUE(out == data);
                    // Every source byte must be used, after an end marker as well.
                    const Bytes longer = concat(stream, Bytes{0x00});
                    EXPECT_EQ(lzma_hunk_decompress(&state, longer.data(), size32(longer),
                                                   out.data(), HUNK),
                              ErrorCode::DecompressionError);
                }
            }
        }
    }
    lzma_hunk_free(&state);
}

// ---- Zstandard ------------------------------------------------------------------------------

struct ZstdSettings {
    int level;
    bool checksum;
    bool size_known;  // one call with the whole input; else fed in pieces, the size unstated
    int window_log;   // 0: the level's own
};

Bytes zstd_stream(const Bytes& data, const ZstdSettings& settings) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    EXPECT_NE(context, nullptr);
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, settings.level)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0)));
    if (settings.window_log != 0) {
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, settings.window_log)));
    }
    Bytes out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t piece = settings.size_known ? data.size() : 1000;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        ZSTD_inBuffer input{data.data() + at, std::min(piece, data.size() - at), 0};
        const ZSTD_EndDirective mode = settings.size_known ? ZSTD_e_end : ZSTD_e_continue;
        while (input.pos < input.size) {
            const std::size_t result = ZSTD_compressStream2(context, &output, &input, mode);
            EXPECT_FALSE(ZSTD_isError(result));
            if (ZSTD_isError(result)) break;
        }
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    std::size_t left = 0;
    do {
        left = ZSTD_compressStream2(context, &output, &none, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
    } while (left != 0 && !ZSTD_isError(left));
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// A skippable frame (magic 0x184D2A53, little-endian, then the length of its content).
Bytes skippable_frame(std::uint8_t content_bytes) {
    Bytes frame = {0x53, 0x2A, 0x4D, 0x18, content_bytes, 0, 0, 0};
    for (std::uint8_t i = 0; i < content_bytes; ++i) frame.push_back(static_cast<std::uint8_t>(0xF0 + i));
    return frame;
}

TEST(ZstdVariants, FramesOfEverySettingAndTheirCompositions) {
    ZstdState state{};
    ASSERT_EQ(zstd_hunk_init(&state, HUNK), ErrorCode::NoError);
    const Bytes data = testimg::mixed_sample(HUNK, 8);
    const Bytes head(data.begin(), data.begin() + 5000);
    const Bytes tail(data.begin() + 5000, data.end());
    const ZstdSettings one_shot{3, false, true, 0};
    const Bytes empty = zstd_stream(Bytes{}, one_shot);

    struct Case {
        std::string name;
        Bytes source;
        bool decodes;
    };
    std::vector<Case> cases;
    for (const int level : {-5, 1, 3, 19, 22})
        for (const bool checksum : {false, true})
            for (const bool size_known : {false, true})
                cases.push_back({"level " + std::to_string(level) + (checksum ? ", checksum" : "") +
                                     (size_known ? ", size stated" : ", size unstated"),
                                 zstd_stream(data, {level, checksum, size_known, 0}), true});
    cases.push_back({"window of 2^10 bytes", zstd_stream(data, {19, true, false, 10}), true});
    cases.push_back({"window of 2^27 bytes, the largest the decoder allows by default",
                     zstd_stream(data, {19, true, false, 27}), true});
    cases.push_back({"skippable frame first", concat(skippable_frame(5), zstd_stream(data, one_shot)), true});
    cases.push_back({"empty skippable frame first", concat(skippable_frame(0), zstd_stream(data, one_shot)), true});
    cases.push_back({"two frames", concat(zstd_stream(head, one_shot), zstd_stream(tail, one_shot)), true});
    cases.push_back({"two frames with a skippable frame between",
                     concat(concat(zstd_stream(head, {1, true, false, 0}), skippable_frame(9)),
                            zstd_stream(tail, one_shot)),
                     true});
    cases.push_back({"empty frame first", concat(empty, zstd_stream(data, one_shot)), true});
    // A window beyond the library's default limit is a frame parameter the decoder refuses.
    cases.push_back({"window of 2^28 bytes", zstd_stream(data, {19, false, false, 28}), false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(HUNK, 0x5A);
        const ErrorCode result =
            zstd_hunk_decompress(&state, c.source.data(), size32(c.source), out.data(), HUNK);
        if (c.decodes) {
            EXPECT_EQ(result, ErrorCode::NoError);
            EXPECT_TRUE(out == data);
        } else {
            EXPECT_EQ(result, ErrorCode::DecompressionError);
        }
    }
    zstd_hunk_free(&state);
}

// ---- FLAC -----------------------------------------------------------------------------------

// Interleaved 16-bit stereo samples of several kinds, each steering the encoder to other
// subframe types: silence (constant), noise (verbatim), equal channels (side channel zero),
// samples with their low bits zero (wasted bits), the extremes, and tones with some noise
// (fixed and LPC predictors).
enum class Signal { Silence, Noise, EqualChannels, WastedBits, Extremes, Tones };
constexpr Signal all_signals[] = {Signal::Silence,    Signal::Noise,    Signal::EqualChannels,
                                  Signal::WastedBits, Signal::Extremes, Signal::Tones};

std::vector<FLAC__int32> audio(Signal kind, std::uint32_t frames) {
    std::vector<FLAC__int32> samples(std::size_t{frames} * 2);
    testimg::Xorshift x{frames + 77};
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = i / 44100.0;
        for (std::uint32_t c = 0; c < 2; ++c) {
            const double tone = 9000.0 * std::sin(2 * std::numbers::pi * (300.0 + 77.0 * c) * t);
            FLAC__int32 value = 0;
            switch (kind) {
                case Signal::Silence:
                    break;
                case Signal::Noise:
                    value = static_cast<FLAC__int32>(x.below(65536)) - 32768;
                    break;
                case Signal::EqualChannels:
                    value = static_cast<FLAC__int32>(9000.0 * std::sin(2 * std::numbers::pi * 440.0 * t));
                    break;
                case Signal::WastedBits:
                    value = static_cast<FLAC__int32>(tone) / 8 * 8;
                    break;
                case Signal::Extremes:
                    value = (i / 50 + c) % 2 == 0 ? 32767 : -32768;
                    break;
                case Signal::Tones:
                    value = static_cast<FLAC__int32>(tone) + static_cast<FLAC__int32>(x.below(64)) - 32;
                    break;
            }
            samples[2 * std::size_t{i} + c] = value;
        }
    }
    return samples;
}

struct FlacSettings {
    std::string name;
    std::uint32_t level;
    int mid_side = -1;      // -1: the level's own choice
    int loose = -1;
    int exhaustive = -1;
    int max_lpc_order = -1;
};

std::vector<FlacSettings> flac_settings() {
    std::vector<FlacSettings> settings;
    for (std::uint32_t level = 0; level <= 8; ++level)
        settings.push_back({"level " + std::to_string(level), level});
    settings.push_back({"channels coded apart", 8, 0});
    settings.push_back({"loose mid-side", 8, 1, 1});
    settings.push_back({"exhaustive model search", 8, 1, 0, 1});
    settings.push_back({"fixed predictors only", 8, -1, -1, -1, 0});
    return settings;
}

FLAC__StreamEncoderWriteStatus keep_frames(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                           std::size_t bytes, std::uint32_t samples,
                                           std::uint32_t, void* client_data) {
    // The marker and metadata blocks come without samples; only the frames are kept.
    if (samples != 0) {
        auto* frames = static_cast<std::vector<Bytes>*>(client_data);
        frames->emplace_back(buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The FLAC frames of the samples, one entry per frame.
std::vector<Bytes> flac_frames(const std::vector<FLAC__int32>& samples, std::uint32_t block_size,
                               const FlacSettings& s) {
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    EXPECT_NE(e, nullptr);
    bool configured = FLAC__stream_encoder_set_channels(e, 2) &&
                      FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
                      FLAC__stream_encoder_set_sample_rate(e, FLAC_SAMPLE_RATE) &&
                      FLAC__stream_encoder_set_compression_level(e, s.level) &&
                      FLAC__stream_encoder_set_blocksize(e, std::max(block_size, 16u));
    if (s.mid_side >= 0) configured = configured && FLAC__stream_encoder_set_do_mid_side_stereo(e, s.mid_side != 0);
    if (s.loose >= 0) configured = configured && FLAC__stream_encoder_set_loose_mid_side_stereo(e, s.loose != 0);
    if (s.exhaustive >= 0)
        configured = configured && FLAC__stream_encoder_set_do_exhaustive_model_search(e, s.exhaustive != 0);
    if (s.max_lpc_order >= 0)
        configured = configured && FLAC__stream_encoder_set_max_lpc_order(e, static_cast<std::uint32_t>(s.max_lpc_order));
    EXPECT_TRUE(configured);
    std::vector<Bytes> frames;
    EXPECT_EQ(FLAC__stream_encoder_init_stream(e, keep_frames, nullptr, nullptr, nullptr, &frames),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(e, samples.data(),
                                                         static_cast<std::uint32_t>(samples.size() / 2)));
    EXPECT_TRUE(FLAC__stream_encoder_finish(e));
    FLAC__stream_encoder_delete(e);
    return frames;
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The samples as bytes, each most significant byte first or last.
Bytes sample_bytes(const std::vector<FLAC__int32>& samples, bool big_endian) {
    Bytes out;
    for (const FLAC__int32 sample : samples) {
        const auto v = static_cast<std::uint16_t>(sample);
        const auto high = static_cast<std::uint8_t>(v >> 8);
        const auto low = static_cast<std::uint8_t>(v);
        out.push_back(big_endian ? high : low);
        out.push_back(big_endian ? low : high);
    }
    return out;
}

// A "cdfl" hunk of these FLAC frames and a subcode that names each byte's place; decoded, it
// must give the samples most significant byte first, frame by frame beside that subcode.
void expect_cdfl_round_trip(const Bytes& flac, const std::vector<FLAC__int32>& samples,
                            std::uint32_t frames) {
    Bytes subcode(std::size_t{frames} * CD_SUBCODE_BYTES);
    for (std::size_t i = 0; i < subcode.size(); ++i) subcode[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes hunk = concat(flac, testimg::encode_deflate(subcode.data(), subcode.size()));
    const Bytes sectors = sample_bytes(samples, true);
    Bytes expected;
    for (std::uint32_t f = 0; f < frames; ++f) {
        expected.insert(expected.end(), sectors.begin() + f * CD_SECTOR_BYTES,
                        sectors.begin() + (f + 1) * CD_SECTOR_BYTES);
        expected.insert(expected.end(), subcode.begin() + f * CD_SUBCODE_BYTES,
                        subcode.begin() + (f + 1) * CD_SUBCODE_BYTES);
    }
    CdFlacState state{};
    ASSERT_EQ(cdfl_init(&state, frames * CD_FRAME_BYTES), ErrorCode::NoError);
    Bytes out(frames * CD_FRAME_BYTES, 0x5A);
    EXPECT_EQ(cdfl_decompress(&state, hunk.data(), size32(hunk), out.data(), size32(out)),
              ErrorCode::NoError);
    EXPECT_TRUE(out == expected);
    cdfl_free(&state);
}

// Hunks of 1, 5, 8 and 17 CD frames; 17 frames give 9996 samples per channel, coded in
// blocks of 1249 and a last short block of 4.
constexpr std::uint32_t cdfl_hunk_frames[] = {1, 5, 8, 17};

TEST(FlacVariants, CdHunksOfEveryEncoderSettingAndSignal) {
    for (const std::uint32_t frames : cdfl_hunk_frames) {
        for (const Signal kind : all_signals) {
            const std::vector<FLAC__int32> samples = audio(kind, frames * CD_SAMPLE_FRAMES_PER_SECTOR);
            for (const FlacSettings& s : flac_settings()) {
                SCOPED_TRACE(std::to_string(frames) + " frames, signal " +
                             std::to_string(static_cast<int>(kind)) + ", " + s.name);
                expect_cdfl_round_trip(joined(flac_frames(samples, cdfl_block_size(frames), s)),
                                       samples, frames);
            }
            // Frames smaller than the block size the hunk announces: one per sector.
            SCOPED_TRACE(std::to_string(frames) + " frames in sector-sized FLAC frames");
            expect_cdfl_round_trip(joined(flac_frames(samples, CD_SAMPLE_FRAMES_PER_SECTOR,
                                                      flac_settings().back())),
                                   samples, frames);
            if (HasFailure()) return;
        }
    }
}

TEST(FlacVariants, FlacHunksOfEveryEncoderSettingInBothByteOrders) {
    // 1000 sample frames (one block), 4097 (blocks of 2048 and a last one of a single sample).
    for (const std::uint32_t frames : {1000u, 4097u}) {
        for (const Signal kind : {Signal::Noise, Signal::WastedBits, Signal::Tones}) {
            const std::vector<FLAC__int32> samples = audio(kind, frames);
            for (const FlacSettings& s : flac_settings()) {
                const Bytes coded = joined(flac_frames(samples, flac_codec_block_size(frames), s));
                for (const bool big_endian : {false, true}) {
                    SCOPED_TRACE(std::to_string(frames) + " frames, " + s.name +
                                 (big_endian ? ", B" : ", L"));
                    const Bytes hunk = concat(Bytes{big_endian ? FLAC_ORDER_BIG : FLAC_ORDER_LITTLE}, coded);
                    FlacState state{};
                    ASSERT_EQ(flac_hunk_init(&state, frames * FLAC_BYTES_PER_FRAME), ErrorCode::NoError);
                    Bytes out(frames * FLAC_BYTES_PER_FRAME, 0x5A);
                    EXPECT_EQ(flac_hunk_decompress(&state, hunk.data(), size32(hunk), out.data(),
                                                   size32(out)),
                              ErrorCode::NoError);
                    EXPECT_TRUE(out == sample_bytes(samples, big_endian));
                    flac_hunk_free(&state);
                }
            }
        }
    }
}

// CRC-8 (polynomial 0x07) of a FLAC frame header and CRC-16 (polynomial 0x8005) of a frame.
std::uint8_t flac_crc8(const Bytes& bytes) {
    std::uint32_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1;
        crc &= 0xFF;
    }
    return static_cast<std::uint8_t>(crc);
}
std::uint16_t flac_crc16(const Bytes& bytes) {
    std::uint32_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= std::uint32_t{byte} << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1;
        crc &= 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// The UTF-8-like coding of frame and sample numbers in FLAC frame headers.
Bytes flac_number(std::uint64_t value) {
    if (value < 0x80) return {static_cast<std::uint8_t>(value)};
    std::size_t length = 2;
    while (length < 7 && value >= (std::uint64_t{1} << (5 * length + 1))) ++length;
    Bytes out(length);
    for (std::size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<std::uint8_t>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    out[0] = static_cast<std::uint8_t>((0xFF00u >> length) | value);
    return out;
}

// A frame of a fixed-block-size stream with frame number 0 rewritten as a frame of a
// variable-block-size stream that starts at sample `first_sample`: the blocking-strategy bit
// set, the frame number replaced by the sample number, both CRCs made anew.
Bytes as_variable_block_frame(const Bytes& frame, std::uint64_t first_sample) {
    constexpr std::size_t NUMBER_OFFSET = 4;
    EXPECT_EQ(frame[NUMBER_OFFSET], 0);  // frame number 0, one byte
    const std::uint8_t block_code = frame[2] >> 4;
    const std::uint8_t rate_code = frame[2] & 0x0F;
    const std::size_t block_bytes = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    const std::size_t rate_bytes = rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
    const std::size_t tail_of_header = NUMBER_OFFSET + 1;
    const std::size_t crc8_offset = tail_of_header + block_bytes + rate_bytes;

    Bytes out(frame.begin(), frame.begin() + NUMBER_OFFSET);
    out[1] |= 0x01;
    out = concat(out, flac_number(first_sample));
    out.insert(out.end(), frame.begin() + std::ptrdiff_t(tail_of_header),
               frame.begin() + std::ptrdiff_t(crc8_offset));
    out.push_back(flac_crc8(out));
    out.insert(out.end(), frame.begin() + std::ptrdiff_t(crc8_offset) + 1, frame.end() - 2);
    const std::uint16_t crc = flac_crc16(out);
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return out;
}

TEST(FlacVariants, VariableBlockSizesAndFramesNumberedFromMidStream) {
    for (const std::uint32_t frames : cdfl_hunk_frames) {
        const std::uint32_t total = frames * CD_SAMPLE_FRAMES_PER_SECTOR;
        const std::vector<FLAC__int32> samples = audio(Signal::Tones, total);
        const FlacSettings usual = flac_settings()[8];

        // Frames of changing sizes, each coded on its own and renumbered by its first sample.
        const std::uint32_t sizes[] = {1000, 2352, 17, 588, 1500};
        Bytes variable;
        for (std::uint32_t at = 0, i = 0; at < total; ++i) {
            std::uint32_t n = std::min(sizes[i % std::size(sizes)], total - at);
            if (total - at - n < 16) n = total - at;  // no frame below 16 but the last
            const std::vector<FLAC__int32> part(samples.begin() + 2 * std::ptrdiff_t(at),
                                                samples.begin() + 2 * std::ptrdiff_t(at + n));
            FlacSettings s = usual;
            if (n < 32) s.max_lpc_order = 0;  // LPC orders need longer blocks
            const std::vector<Bytes> coded = flac_frames(part, n, s);
            EXPECT_EQ(coded.size(), 1u);
            variable = concat(variable, as_variable_block_frame(coded.front(), at));
            at += n;
        }
        {
            SCOPED_TRACE(std::to_string(frames) + " frames, variable block sizes");
            expect_cdfl_round_trip(variable, samples, frames);
        }

        // The frames of this hunk taken from the middle of a longer stream: their frame
        // numbers do not start at 0.
        const std::uint32_t earlier = 3 * total;
        std::vector<FLAC__int32> longer = audio(Signal::Noise, earlier);
        longer.insert(longer.end(), samples.begin(), samples.end());
        const std::uint32_t block = cdfl_block_size(frames);
        if (earlier % block == 0) {
            const std::vector<Bytes> coded = flac_frames(longer, block, usual);
            const std::vector<Bytes> tail(coded.begin() + std::ptrdiff_t(earlier / block), coded.end());
            SCOPED_TRACE(std::to_string(frames) + " frames from mid-stream");
            expect_cdfl_round_trip(joined(tail), samples, frames);
        }
    }
}

// ---- Huffman --------------------------------------------------------------------------------

TEST(HuffmanVariants, DegenerateAndSkewedByteCounts) {
    HuffmanCodecState state{};
    ASSERT_EQ(huffman_hunk_init(&state, HUNK), ErrorCode::NoError);
    testimg::Xorshift x{41};
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> cases = {{"one byte value", Bytes(HUNK, 0xFF)},
                               {"one byte", Bytes(1, 0x00)},
                               {"one odd byte among zeros", Bytes(HUNK, 0)},
                               {"two values", Bytes(HUNK)},
                               {"every value equally often", Bytes(HUNK)},
                               {"counts falling by half per value: lengths limited to 16", Bytes(1 << 20)}};
    cases[2].data[HUNK / 2] = 0x01;
    for (std::size_t i = 0; i < HUNK; ++i) {
        cases[3].data[i] = (i % 3) == 0 ? 0x07 : 0xC8;
        cases[4].data[i] = static_cast<std::uint8_t>(i);
    }
    for (std::uint8_t& byte : cases[5].data) {
        std::uint32_t bits = x.next();
        std::uint8_t value = 0;
        while ((bits & 1) != 0 && value < 40) {
            ++value;
            bits >>= 1;
            if (bits == 0) bits = x.next();
        }
        byte = static_cast<std::uint8_t>(value * 6);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes hunk = testimg::encode_huffman(c.data.data(), c.data.size());
        Bytes out(c.data.size(), 0x5A);
        EXPECT_EQ(huffman_hunk_decompress(&state, hunk.data(), size32(hunk), out.data(), size32(out)),
                  ErrorCode::NoError);
        EXPECT_TRUE(out == c.data);
    }
    huffman_hunk_free(&state);
}

// ---- CD-ROM ---------------------------------------------------------------------------------

// A Mode 2 Form 2 sector: sync, header, subheader with the form 2 bit, 2324 user bytes and an
// EDC field, and no parity: bytes 2076 to 2351 are user data that no rebuild may touch.
Bytes mode2_form2_frame(std::uint32_t lba, std::uint8_t seed) {
    Bytes frame(CD_FRAME_BYTES, 0);
    std::copy(cd_sync_pattern, cd_sync_pattern + CD_SYNC_BYTES, frame.begin());
    frame[12] = static_cast<std::uint8_t>(lba / 4500);
    frame[13] = static_cast<std::uint8_t>(lba / 75 % 60);
    frame[14] = static_cast<std::uint8_t>(lba % 75);
    frame[15] = 0x02;
    for (const std::size_t at : {std::size_t{16}, std::size_t{20}}) {
        frame[at + 2] = 0x20;  // submode: form 2
    }
    for (std::size_t i = 24; i < CD_SECTOR_BYTES; ++i) frame[i] = static_cast<std::uint8_t>(i * seed + (i >> 4));
    for (std::size_t i = CD_SECTOR_BYTES; i < CD_FRAME_BYTES; ++i) frame[i] = static_cast<std::uint8_t>(i + seed);
    return frame;
}

TEST(CdVariants, Mode1AndBothMode2FormsRoundTripInEveryCodec) {
    Bytes frames;
    Bytes user(2048);
    for (std::uint32_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < user.size(); ++b) user[b] = static_cast<std::uint8_t>('a' + (b * (i + 3)) % 26);
        Bytes frame;
        switch (i % 3) {
            case 0:
                frame = testimg::cd_frame(testimg::SectorMode::Mode1, 1000 + i, user.data());
                break;
            case 1:
                frame = testimg::cd_frame(testimg::SectorMode::Mode2Form1, 1000 + i, user.data());
                break;
            default:
                frame = mode2_form2_frame(1000 + i, static_cast<std::uint8_t>(i));
                break;
        }
        frames = concat(frames, frame);
    }
    for (const std::uint32_t type : {CODEC_CDZL, CODEC_CDLZ, CODEC_CDZS, CODEC_CDFL}) {
        SCOPED_TRACE(type);
        const std::optional<Bytes> hunk = testimg::encode_cd(type, frames.data(), frames.size());
        ASSERT_TRUE(hunk.has_value());
        const CodecDescriptor* row = find_codec(type);
        ASSERT_NE(row, nullptr);
        void* state = std::calloc(1, row->state_size);
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(row->init(state, size32(frames)), ErrorCode::NoError);
        Bytes out(frames.size(), 0x5A);
        EXPECT_EQ(row->decompress(state, hunk->data(), size32(*hunk), out.data(), size32(out)),
                  ErrorCode::NoError);
        EXPECT_TRUE(out == frames);
        row->free(state);
        std::free(state);
    }
}

}  // namespace
