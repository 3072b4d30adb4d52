// SPDX-License-Identifier: BSD-3-Clause
// Zstandard codec: a hunk is one or more Zstandard frames (RFC 8878) back to back.
//
// One streaming decompression object per state, created once and restarted for each hunk, so
// its internal buffers are obtained only at set-up. The loop feeds the whole source until the
// destination is full: whatever follows at that point is ignored, and a source used up before
// the destination is full fails. Frames that follow one another decode one after the other.
#include "codecs/zstd.h"

namespace chd {

ErrorCode zstd_hunk_init(ZstdState* state, std::uint32_t /*hunk_size*/) {
    state->stream = ZSTD_createDStream();
    return state->stream != nullptr ? ErrorCode::NoError : ErrorCode::DecompressionError;
}

ErrorCode zstd_hunk_decompress(ZstdState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length) {
    // Drops whatever the previous hunk left in the stream and expects a new frame.
    if (ZSTD_isError(ZSTD_initDStream(state->stream)) != 0) {
        return ErrorCode::DecompressionError;
    }
    ZSTD_inBuffer input{source, source_length, 0};
    ZSTD_outBuffer output{destination, destination_length, 0};
    while (input.pos < input.size && output.pos < output.size) {
        if (ZSTD_isError(ZSTD_decompressStream(state->stream, &output, &input)) != 0) {
            return ErrorCode::DecompressionError;
        }
    }
    return output.pos == output.size ? ErrorCode::NoError : ErrorCode::DecompressionError;
}

void zstd_hunk_free(ZstdState* state) {
    // Accepts a stream that was never created.
    (void)ZSTD_freeDStream(state->stream);
    state->stream = nullptr;
}

}  // namespace chd
