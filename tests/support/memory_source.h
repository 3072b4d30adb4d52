// SPDX-License-Identifier: BSD-3-Clause
// An in-memory byte source for tests: a ByteSourceOps table over a byte vector, with counters
// of the calls made and switches that make the n-th seek or read fail, so that error paths no
// well-formed file reaches can be driven from a test.
#pragma once

#include <cstdint>
#include <vector>

#include "chd/chd.h"

using namespace chd;


namespace testimg {

struct MemorySource {
    std::vector<std::uint8_t> data;
    std::uint64_t position = 0;
    int size_calls = 0;
    int read_calls = 0;
    int seek_calls = 0;
    int close_calls = 0;
    int fail_seek_at = -1;  // the seek with this number (counted from 0) fails
    int fail_read_at = -1;  // the read with this number (counted from 0) returns 0
    std::int64_t reported_size = -1;  // when not negative, `size` returns this instead
};

// Operations over a MemorySource handle; close only counts.
extern const ByteSourceOps memory_source_ops;

// A SourceCallbacks structure whose callbacks reach a MemorySource through user_slot.
SourceCallbacks memory_callbacks(MemorySource* source);

// An image opened from bytes in memory, closed when it goes out of scope. `result` is what the
// open returned; a given parent passes to the image (and is closed by a failed open).
struct MemoryImage {
    MemorySource source;
    ChdImage* image = nullptr;
    ErrorCode result = ErrorCode::NoError;

    explicit MemoryImage(std::vector<std::uint8_t> bytes, ChdImage* parent = nullptr);
    ~MemoryImage();
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    // Hands the image over (to become another image's parent); this object no longer closes it.
    ChdImage* release();
    const ImageHeader& header() const;
    // Reads hunk `index` into `out`, sized to the hunk and filled with 0xEE first.
    ErrorCode read(std::uint32_t index, std::vector<std::uint8_t>& out) const;
};

}  // namespace testimg
