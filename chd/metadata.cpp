// SPDX-License-Identifier: BSD-3-Clause
// Metadata lookup: the n-th entry of a tag in the chain that starts at metadata_offset.
//
// Each entry is a 16-byte header (tag, flags, 24-bit length, 64-bit next) followed by its data.
// The walk is bounded, so a chain that loops ends with InvalidData. Images of versions 1 and 2
// have no chain; for them a hard-disk geometry record is made up from the header.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chd/image.h"

namespace chd {

namespace {

constexpr std::uint32_t METADATA_CHAIN_LIMIT = 65536;
constexpr std::uint32_t METADATA_HEADER_BYTES = 16;
constexpr std::size_t GEOMETRY_TEXT_BYTES = 256;

struct MetadataEntryHeader {
    std::uint32_t tag;
    std::uint8_t flags;
    std::uint32_t length;
    std::uint64_t next;
};

struct Located {
    ErrorCode result;
    std::uint64_t position;
    MetadataEntryHeader entry;
};

// Walks the chain to the index-th entry that matches the tag.
Located locate_metadata(const ChdImage* image, std::uint32_t tag, std::uint32_t index) {
    Located found{ErrorCode::MetadataNotFound, image->header.metadata_offset, {}};
    if (found.position == 0) return found;
    for (std::uint32_t examined = 1;; ++examined) {
        std::uint8_t raw[METADATA_HEADER_BYTES];
        if (!source_read_at(image, found.position, raw, sizeof raw)) return found;
        found.entry = {get_be32(raw), raw[4], get_be24(raw + 5), get_be64(raw + 8)};
        if (tag == METADATA_ANY_TAG || tag == found.entry.tag) {
            if (index == 0) {
                found.result = ErrorCode::NoError;
                return found;
            }
            --index;
        }
        if (found.entry.next == 0) return found;
        found.position = found.entry.next;
        if (examined == METADATA_CHAIN_LIMIT) {
            found.result = ErrorCode::InvalidData;
            return found;
        }
    }
}

// The record that versions 1 and 2 answer GDDD with, built from their geometry fields.
ErrorCode geometry_record(const ImageHeader& h, void* buffer, std::uint32_t buffer_length,
                          std::uint32_t* result_length, std::uint32_t* result_tag) {
    const std::uint32_t bytes_per_sector =
        h.sectors_per_hunk == 0 ? 0 : h.hunk_size / h.sectors_per_hunk;
    char text[GEOMETRY_TEXT_BYTES];
    const int written = std::snprintf(text, sizeof text, "CYLS:%d,HEADS:%d,SECS:%d,BPS:%d",
                                      std::int32_t(h.cylinders), std::int32_t(h.heads),
                                      std::int32_t(h.sectors_per_track),
                                      std::int32_t(bytes_per_sector));
    const auto length = std::uint32_t(std::min<std::size_t>(std::size_t(written), sizeof text - 1)) + 1;
    // A caller that asks for the length alone may pass no buffer, which memcpy must not see.
    if (buffer_length > 0) std::memcpy(buffer, text, std::min(buffer_length, length));
    if (result_length != nullptr) *result_length = length;
    if (result_tag != nullptr) *result_tag = TAG_GDDD;
    return ErrorCode::NoError;
}

}  // namespace

ErrorCode image_metadata(ChdImage* image, std::uint32_t tag, std::uint32_t index, void* buffer,
                         std::uint32_t buffer_length, std::uint32_t* result_length,
                         std::uint32_t* result_tag, std::uint8_t* result_flags) {
    if (image == nullptr || image->source.ops == nullptr) return ErrorCode::InvalidParameter;
    if (buffer == nullptr && buffer_length != 0) return ErrorCode::InvalidParameter;

    const Located found = locate_metadata(image, tag, index);
    if (found.result == ErrorCode::NoError) {
        const std::uint32_t n = std::min(buffer_length, found.entry.length);
        if (!source_read_at(image, found.position + METADATA_HEADER_BYTES, buffer, n))
            return ErrorCode::ReadError;
        if (result_length != nullptr) *result_length = found.entry.length;
        if (result_tag != nullptr) *result_tag = found.entry.tag;
        if (result_flags != nullptr) *result_flags = found.entry.flags;
        return ErrorCode::NoError;
    }

    const ImageHeader& h = image->header;
    if ((h.version == 1 || h.version == 2) && (tag == METADATA_ANY_TAG || tag == TAG_GDDD) &&
        index == 0)
        return geometry_record(h, buffer, buffer_length, result_length, result_tag);
    return found.result;
}

}  // namespace chd
