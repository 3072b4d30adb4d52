// SPDX-License-Identifier: BSD-3-Clause
// A read-only file in memory behind SourceCallbacks, for the fuzz targets.
//
// The bytes live in a heap block of exactly the input's size, not in a container that may
// round its capacity up, so that a read one byte past the end of the file is an out-of-bounds
// access that AddressSanitizer reports. The callbacks behave like a file opened for reading:
// a seek may go anywhere at or after the start, and a read past the end is short. They count
// the close calls, so that a target can check that an image releases its source exactly once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "chd/chd.h"

using namespace chd;

namespace fuzz {

struct MemoryFile {
    SourceCallbacks callbacks;  // its user_slot points back here
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    int close_calls = 0;

    MemoryFile(const std::uint8_t* data, std::size_t length)
        : callbacks{reinterpret_cast<std::uintptr_t>(this), file_size, file_read, file_close,
                    file_seek},
          bytes(new std::uint8_t[length]),
          size(length) {
        if (length != 0) std::memcpy(bytes.get(), data, length);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

private:
    static MemoryFile* of(SourceCallbacks* callbacks) {
        return reinterpret_cast<MemoryFile*>(callbacks->user_slot);
    }
    static std::int64_t file_size(SourceCallbacks* callbacks) {
        return std::int64_t(of(callbacks)->size);
    }
    static std::uint64_t file_read(void* buffer, std::uint64_t item_size, std::uint64_t count,
                                   SourceCallbacks* callbacks) {
        MemoryFile* file = of(callbacks);
        if (item_size == 0 || file->position >= file->size) return 0;
        const std::uint64_t items = std::min(count, (file->size - file->position) / item_size);
        std::memcpy(buffer, file->bytes.get() + file->position, items * item_size);
        file->position += items * item_size;
        return items;
    }
    static std::int32_t file_close(SourceCallbacks* callbacks) {
        ++of(callbacks)->close_calls;
        return 0;
    }
    static std::int32_t file_seek(SourceCallbacks* callbacks, std::int64_t offset,
                                  std::int32_t origin) {
        MemoryFile* file = of(callbacks);
        std::int64_t base = 0;
        if (origin == SEEK_CUR) base = std::int64_t(file->position);
        if (origin == SEEK_END) base = std::int64_t(file->size);
        if (offset < -base) return -1;
        file->position = std::uint64_t(base + offset);
        return 0;
    }
};

}  // namespace fuzz
