// SPDX-License-Identifier: BSD-3-Clause
// Zstandard hunks through zstd's streaming decompression, one stream per state.
#pragma once

#include <zstd.h>

#include <cstdint>

#include "base/error.h"

namespace chd {

struct ZstdState {
    ZSTD_DStream* stream;  // created at init, owned
};

ErrorCode zstd_hunk_init(ZstdState* state, std::uint32_t hunk_size);
ErrorCode zstd_hunk_decompress(ZstdState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);
void zstd_hunk_free(ZstdState* state);

}  // namespace chd
