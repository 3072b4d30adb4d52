// SPDX-License-Identifier: BSD-3-Clause
// CRC-16/CCITT-FALSE over one decoded hunk, the check a version 5 reader makes on every hunk:
// our crc16_ccitt against the classic byte-at-a-time table written out here.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "chd/map.h"
#include "micro_data.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

// Times a CRC-16 function over one generated hunk and compares its result on every pass. The
// byte-at-a-time table is built at compile time and tested there against the check value, so it
// serves both as a contender and as the source of the expected CRC.
constexpr std::uint16_t CRC16_POLYNOMIAL = 0x1021;
constexpr std::uint16_t CRC16_INITIAL = 0xFFFF;
constexpr std::uint16_t CRC16_CHECK = 0x29B1;  // of "123456789"

// Bits shifted above bit 15 stay in the wider unsigned until the final cast drops them: entry 1
// goes from 0x0100 to 0x8000 in seven shifts, and the eighth gives 0x11021, stored as 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ CRC16_POLYNOMIAL : crc << 1;
        table[i] = std::uint16_t(crc);
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> CRC16_TABLE = make_crc16_table();

// Templated on the byte type so that the static_assert can pass a string's characters, as a
// constant expression allows no reinterpret_cast.
template <class Byte>
constexpr std::uint16_t crc16_bytewise_over(const Byte* data, std::size_t length) {
    std::uint16_t crc = CRC16_INITIAL;
    for (std::size_t i = 0; i < length; ++i)
        crc = std::uint16_t((crc << 8) ^ CRC16_TABLE[((crc >> 8) ^ std::uint8_t(data[i])) & 0xFF]);
    return crc;
}
constexpr std::string_view CHECK_INPUT = "123456789";
static_assert(crc16_bytewise_over(CHECK_INPUT.data(), CHECK_INPUT.size()) == CRC16_CHECK);

std::uint16_t crc16_bytewise(const std::uint8_t* data, std::uint32_t length) {
    return crc16_bytewise_over(data, length);
}

template <std::uint16_t (*Crc)(const std::uint8_t*, std::uint32_t)>
void BM_Crc16(benchmark::State& state) {
    const testimg::Bytes hunk = data_frames(MICRO_HUNK_FRAMES, 1);
    const auto length = static_cast<std::uint32_t>(hunk.size());
    // Computed before the timed loop, so that its cost stays out of the figure.
    const std::uint16_t expected = crc16_bytewise(hunk.data(), length);
    for (auto _ : state) {
        const std::uint16_t crc = Crc(hunk.data(), length);
        benchmark::DoNotOptimize(crc);
        if (crc != expected) {
            state.SkipWithError("CRC differs from the byte-at-a-time table's");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * length);
}

}  // namespace

BENCHMARK(BM_Crc16<crc16_ccitt>)->Name("crc16/crc16_ccitt");
BENCHMARK(BM_Crc16<crc16_bytewise>)->Name("crc16/bytewise_table");
