// SPDX-License-Identifier: BSD-3-Clause
// P/Q parity of raw CD-ROM sectors, rebuilt for nearly every frame of a data image:
// cd_ecc_regenerate (the form chosen for this processor), each of its forms on its own, and
// cd_ecc_regenerate_reference, the straightforward form (one vector at a time, one table
// offset and two table look-ups per byte).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/cd_ecc.h"
#include "micro_data.h"

using namespace chd;

namespace {

constexpr int PARITY_BYTES = CD_ECC_END - CD_ECC_P_OFFSET;
constexpr std::uint32_t SECTORS = 16;

// Each iteration wipes one sector's parity, rebuilds it and compares it with the parity the
// image builder wrote; the sectors take turns so that each rebuild starts from other data.
template <void (*Regenerate)(std::uint8_t*), bool (*Available)() = nullptr>
void BM_CdEcc(benchmark::State& state) {
    if (Available != nullptr && !Available()) {
        state.SkipWithError("this processor cannot run this form");
        return;
    }
    const testimg::Bytes frames = data_frames(SECTORS, 2);
    std::vector<std::uint8_t> work(frames);
    std::uint32_t next = 0;
    for (auto _ : state) {
        std::uint8_t* sector = work.data() + std::size_t{next} * CD_FRAME_BYTES;
        const std::uint8_t* expected = frames.data() + std::size_t{next} * CD_FRAME_BYTES;
        std::memset(sector + CD_ECC_P_OFFSET, 0, PARITY_BYTES);
        Regenerate(sector);
        benchmark::ClobberMemory();
        if (std::memcmp(sector + CD_ECC_P_OFFSET, expected + CD_ECC_P_OFFSET, PARITY_BYTES) != 0) {
            state.SkipWithError("parity differs from the sector's own");
            break;
        }
        next = (next + 1) % SECTORS;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * CD_SECTOR_BYTES);
}

}  // namespace

BENCHMARK(BM_CdEcc<cd_ecc_regenerate>)->Name("cd_ecc/cd_ecc_regenerate");
BENCHMARK(BM_CdEcc<cd_ecc_regenerate_portable>)->Name("cd_ecc/portable");
#ifdef CHD_CD_ECC_AVX2
BENCHMARK(BM_CdEcc<cd_ecc_regenerate_avx2, cd_ecc_avx2_supported>)->Name("cd_ecc/avx2");
#endif
BENCHMARK(BM_CdEcc<cd_ecc_regenerate_reference>)->Name("cd_ecc/reference");
