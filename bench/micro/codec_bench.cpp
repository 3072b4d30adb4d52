// SPDX-License-Identifier: BSD-3-Clause
// Each codec's decompress against its library called directly on the same hunk.
//
// "ours" is the codec as the reader runs it, through the codec table; "library" is the same
// streams through bench/direct_decode.h, with nothing of ours around the library calls. For the
// CD codecs the gap between the two is what our codec adds: splitting, the frame buffer,
// interleaving into frames and, for data sectors, rebuilding sync and parity of every flagged
// frame. Both check their output on every iteration: ours against the original hunk, the
// library against the same hunk laid out as streams, with the fields the writer left out
// zeroed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/direct_decode.h"
#include "codecs/cd_ecc.h"
#include "codecs/codec.h"
#include "micro_data.h"
#include "support/encoders.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

struct CodecSample {
    testimg::Bytes hunk;        // what our codec must give
    testimg::Bytes compressed;  // the hunk as an image stores it
    testimg::Bytes streams;     // what the libraries alone must give
};

bool is_cd_codec(std::uint32_t codec) {
    return codec == CODEC_CDZL || codec == CODEC_CDLZ || codec == CODEC_CDZS || codec == CODEC_CDFL;
}

// The hunk as a CD codec's two streams hold it: all sectors, then all subcode, with the sync
// field and parity of flagged frames zeroed as the writer stored them.
testimg::Bytes as_streams(std::uint32_t codec, const testimg::Bytes& hunk,
                          const testimg::Bytes& compressed) {
    if (!is_cd_codec(codec)) return hunk;
    const auto frames = static_cast<std::uint32_t>(hunk.size() / CD_FRAME_BYTES);
    CdStreams parts{};
    const bool has_bitmap =
        codec != CODEC_CDFL && direct_split_cd(compressed.data(), std::uint32_t(compressed.size()),
                                               std::uint32_t(hunk.size()), &parts);
    testimg::Bytes streams(hunk.size());
    std::uint8_t* subcode = streams.data() + std::size_t{frames} * CD_SECTOR_BYTES;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = hunk.data() + std::size_t{f} * CD_FRAME_BYTES;
        std::uint8_t* sector = streams.data() + std::size_t{f} * CD_SECTOR_BYTES;
        std::memcpy(sector, frame, CD_SECTOR_BYTES);
        std::memcpy(subcode + std::size_t{f} * CD_SUBCODE_BYTES, frame + CD_SECTOR_BYTES,
                    CD_SUBCODE_BYTES);
        if (has_bitmap && direct_frame_flagged(parts.ecc_bitmap, f)) {
            std::memset(sector, 0, CD_SYNC_BYTES);
            std::memset(sector + CD_ECC_P_OFFSET, 0, CD_ECC_END - CD_ECC_P_OFFSET);
        }
    }
    return streams;
}

testimg::Bytes sample_hunk(std::uint32_t codec) {
    constexpr std::uint32_t SEED = 4;
    switch (codec) {
        case CODEC_FLAC:
            return audio_samples(MICRO_HUNK_BYTES, SEED, false);
        case CODEC_CDFL:
            return audio_frames(MICRO_HUNK_FRAMES, SEED);
        default:
            return data_frames(MICRO_HUNK_FRAMES, SEED);
    }
}

const CodecSample& sample_for(std::uint32_t codec) {
    static std::map<std::uint32_t, CodecSample> samples;
    auto found = samples.find(codec);
    if (found != samples.end()) return found->second;
    CodecSample sample;
    sample.hunk = sample_hunk(codec);
    const std::optional<testimg::Bytes> compressed =
        testimg::encode_hunk(codec, sample.hunk.data(), sample.hunk.size());
    if (!compressed) throw std::runtime_error("the test encoder cannot code this sample");
    sample.compressed = *compressed;
    sample.streams = as_streams(codec, sample.hunk, sample.compressed);
    return samples.emplace(codec, std::move(sample)).first->second;
}

void BM_CodecOurs(benchmark::State& state, std::uint32_t codec) {
    const CodecSample& sample = sample_for(codec);
    const auto hunk_size = static_cast<std::uint32_t>(sample.hunk.size());
    const CodecDescriptor* row = find_codec(codec);
    // Zero-filled, as an image holds it.
    const std::unique_ptr<void, decltype(&std::free)> owned(
        row == nullptr ? nullptr : std::calloc(1, row->state_size), &std::free);
    void* codec_state = owned.get();
    if (row == nullptr || codec_state == nullptr ||
        (row->init != nullptr && row->init(codec_state, hunk_size) != ErrorCode::NoError)) {
        if (codec_state != nullptr) row->free(codec_state);
        state.SkipWithError("codec set-up failed");
        return;
    }
    std::vector<std::uint8_t> out(hunk_size);
    for (auto _ : state) {
        const ErrorCode result =
            row->decompress(codec_state, sample.compressed.data(),
                            static_cast<std::uint32_t>(sample.compressed.size()), out.data(), hunk_size);
        benchmark::ClobberMemory();
        if (result != ErrorCode::NoError || out != sample.hunk) {
            state.SkipWithError("our codec decoded the hunk wrongly");
            break;
        }
    }
    row->free(codec_state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * hunk_size);
}

void BM_CodecLibrary(benchmark::State& state, std::uint32_t codec) {
    const CodecSample& sample = sample_for(codec);
    const auto hunk_size = static_cast<std::uint32_t>(sample.hunk.size());
    DirectDecoders decoders{};
    if (!direct_open(&decoders)) {
        state.SkipWithError("library set-up failed");
        return;
    }
    std::vector<std::uint8_t> out(hunk_size);
    for (auto _ : state) {
        const bool ok =
            direct_decode_hunk(&decoders, codec, sample.compressed.data(),
                               static_cast<std::uint32_t>(sample.compressed.size()), out.data(),
                               hunk_size, nullptr);
        benchmark::ClobberMemory();
        if (!ok || out != sample.streams) {
            state.SkipWithError("the library decoded the hunk wrongly");
            break;
        }
    }
    direct_close(&decoders);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * hunk_size);
}

}  // namespace

#define CODEC_PAIR(name, codec)                                                    \
    BENCHMARK_CAPTURE(BM_CodecOurs, name, codec)->Name("codec/" #name "/ours");     \
    BENCHMARK_CAPTURE(BM_CodecLibrary, name, codec)->Name("codec/" #name "/library")

CODEC_PAIR(zlib, CODEC_ZLIB);
CODEC_PAIR(lzma, CODEC_LZMA);
CODEC_PAIR(zstd, CODEC_ZSTD);
CODEC_PAIR(flac, CODEC_FLAC);
CODEC_PAIR(cdzl, CODEC_CDZL);
CODEC_PAIR(cdlz, CODEC_CDLZ);
CODEC_PAIR(cdzs, CODEC_CDZS);
CODEC_PAIR(cdfl, CODEC_CDFL);
