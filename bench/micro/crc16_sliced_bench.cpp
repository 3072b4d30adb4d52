// SPDX-License-Identifier: BSD-3-Clause
// The portable form of the CRC-16, the one a processor without carry-less multiplication
// runs: crc16_ccitt_update_sliced over the same eight-frame hunk as crc16_bench.cpp, so the
// two files' figures compare directly.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "chd/crc16.h"
#include "micro_data.h"

using namespace chd;

namespace {

void BM_Crc16Sliced(benchmark::State& state) {
    const testimg::Bytes hunk = data_frames(MICRO_HUNK_FRAMES, 1);
    const std::uint16_t expected = crc16_ccitt(hunk.data(), std::uint32_t(hunk.size()));
    for (auto _ : state) {
        const std::uint16_t crc =
            crc16_ccitt_update_sliced(CRC16_CCITT_INITIAL, hunk.data(), hunk.size());
        benchmark::DoNotOptimize(crc);
        if (crc != expected) {
            state.SkipWithError("sliced CRC differs from crc16_ccitt");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(hunk.size()));
}

}  // namespace

BENCHMARK(BM_Crc16Sliced)->Name("crc16/sliced_tables");
