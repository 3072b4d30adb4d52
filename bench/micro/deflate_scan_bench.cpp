// SPDX-License-Identifier: BSD-3-Clause
// The look at a Deflate stream's block headers that the Deflate codec makes before libdeflate
// may decode it (codecs/deflate_scan.h), over the sector streams of a run of CD hunks: the
// sectors of eight frames, encoded as a "cdzl" hunk holds them. Every one of them must be
// plain, or the fast path would never be taken. (The subcode of these frames is all zero,
// which encodes as a fixed block, turned down by its first three bits.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codecs/deflate_scan.h"
#include "micro_data.h"
#include "support/encoders.h"

using namespace chd;

namespace {

constexpr std::uint32_t HUNKS = 64;

// Each hunk's sector stream, encoded.
std::vector<testimg::Bytes> sector_streams() {
    std::vector<testimg::Bytes> streams;
    for (std::uint32_t seed = 1; seed <= HUNKS; ++seed) {
        const testimg::Bytes hunk = data_frames(MICRO_HUNK_FRAMES, seed);
        testimg::Bytes sectors;
        for (std::uint32_t f = 0; f < MICRO_HUNK_FRAMES; ++f) {
            const auto frame = hunk.begin() + std::ptrdiff_t{f} * CD_FRAME_BYTES;
            sectors.insert(sectors.end(), frame, frame + CD_SECTOR_BYTES);
        }
        streams.push_back(testimg::encode_deflate(sectors.data(), sectors.size()));
    }
    return streams;
}

void BM_DeflatePlainStream(benchmark::State& state) {
    const std::vector<testimg::Bytes> streams = sector_streams();
    for (auto _ : state) {
        std::uint32_t plain = 0;
        for (const testimg::Bytes& stream : streams)
            plain += deflate_is_plain_stream(stream.data(), static_cast<std::uint32_t>(stream.size()));
        benchmark::DoNotOptimize(plain);
        if (plain != streams.size()) {
            state.SkipWithError("an encoder's stream of one hunk is not plain");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(streams.size()));
}

}  // namespace

BENCHMARK(BM_DeflatePlainStream)->Name("deflate/plain_stream_cd_sectors");
