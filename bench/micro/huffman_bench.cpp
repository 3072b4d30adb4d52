// SPDX-License-Identifier: BSD-3-Clause
// Huffman decoding: a "huff" hunk, its code description read and then one table look-up per
// byte, through our codec. There is no library to hold it against; the figure is the bytes per
// second that the look-up loop reaches on text and on mixed data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codecs/huffman_codec.h"
#include "micro_data.h"
#include "support/encoders.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

enum class Content { Mixed, Text };

void BM_HuffmanHunk(benchmark::State& state, Content content) {
    const testimg::Bytes hunk = content == Content::Mixed
                                    ? testimg::mixed_sample(MICRO_HUNK_BYTES, 3)
                                    : testimg::license_sample(MICRO_HUNK_BYTES);
    const testimg::Bytes coded = testimg::encode_huffman(hunk.data(), hunk.size());
    HuffmanCodecState codec{};
    if (huffman_hunk_init(&codec, MICRO_HUNK_BYTES) != ErrorCode::NoError) {
        state.SkipWithError("Huffman codec set-up failed");
        return;
    }
    std::vector<std::uint8_t> out(MICRO_HUNK_BYTES);
    for (auto _ : state) {
        const ErrorCode result =
            huffman_hunk_decompress(&codec, coded.data(), static_cast<std::uint32_t>(coded.size()),
                                    out.data(), MICRO_HUNK_BYTES);
        benchmark::ClobberMemory();
        if (result != ErrorCode::NoError || out != hunk) {
            state.SkipWithError("Huffman hunk decoded wrongly");
            break;
        }
    }
    huffman_hunk_free(&codec);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * MICRO_HUNK_BYTES);
}

}  // namespace

BENCHMARK_CAPTURE(BM_HuffmanHunk, mixed, Content::Mixed)->Name("huffman/hunk_mixed");
BENCHMARK_CAPTURE(BM_HuffmanHunk, text, Content::Text)->Name("huffman/hunk_text");
