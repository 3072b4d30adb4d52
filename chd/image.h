// SPDX-License-Identifier: BSD-3-Clause
// The open image record and the container's internal operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/codec.h"

namespace chd {

inline constexpr std::uint32_t IMAGE_COOKIE = 0xbaadf00d;

struct ByteSource {
    const ByteSourceOps* ops;
    void* handle;
};

// One open image. Created zero-filled on the heap; owns everything it points to.
struct ChdImage {
    std::uint32_t cookie;  // IMAGE_COOKIE while live
    ByteSource source;
    std::int64_t file_size;
    ImageHeader header;                // header.raw_map is owned (version 5)
    ChdImage* parent;                  // owned
    HunkMapEntry* hunk_map;            // versions 1-4, owned
    std::uint8_t* compressed_buffer;   // hunk_size bytes, owned
    const CodecDescriptor* codecs[4];  // row of each compressor slot
    void* codec_state[4];  // state of each slot's row, state_size bytes; slots that name the
                           // same row share one; owned
    std::uint8_t* file_data;  // whole file after image_precache, owned
};

bool image_is_live(const ChdImage* image);

// Digests of all zero bytes stand for "none".
inline bool is_all_zero(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The stream of the path entry points: the file opened for binary reading, or null.
std::FILE* open_for_reading(const char* path);

// Reads bytes [offset, offset + length) through the byte source: seek then read of item size
// one. False on a failed seek or a short read.
bool source_read_at(const ChdImage* image, std::uint64_t offset, void* buffer,
                    std::uint64_t length);

ErrorCode read_header(ChdImage* image);
std::uint32_t guess_unit_size(ChdImage* image);

ErrorCode load_map_v1_v4(ChdImage* image);
ErrorCode load_map_v5(ChdImage* image);

ErrorCode read_hunk_from(ChdImage* image, std::uint32_t hunk_index, std::uint8_t* destination);

// Open-time codec set-up and close-time release, by header version.
ErrorCode codecs_prepare(ChdImage* image);
void codecs_release(ChdImage* image);

}  // namespace chd
