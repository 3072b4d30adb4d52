// SPDX-License-Identifier: BSD-3-Clause
// The hunk map of versions 1 to 4: fixed-size entries right after the header, then an end
// marker. Versions 1-2 pack length and offset into one 64-bit word and carry no type; versions
// 3-4 use 16-byte entries with a type byte.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "chd/image.h"

namespace chd {

namespace {

constexpr unsigned V1_LENGTH_SHIFT = 44;
constexpr std::uint64_t V1_OFFSET_MASK = (std::uint64_t(1) << V1_LENGTH_SHIFT) - 1;

HunkMapEntry decode_v1_v2(const std::uint8_t* raw, std::uint32_t hunk_size) {
    const std::uint64_t word = get_be64(raw);
    HunkMapEntry entry{};
    entry.length = std::uint32_t(word >> V1_LENGTH_SHIFT);
    entry.offset = word & V1_OFFSET_MASK;
    entry.crc = 0;
    const EntryType type = entry.length == hunk_size ? EntryType::Stored : EntryType::Compressed;
    entry.flags = std::uint8_t(EntryFlag::NoCrc | std::uint8_t(type));
    return entry;
}

HunkMapEntry decode_v3_v4(const std::uint8_t* raw) {
    HunkMapEntry entry{};
    entry.offset = get_be64(raw);
    entry.crc = get_be32(raw + 8);
    entry.length = get_be16(raw + 12) | (std::uint32_t(raw[14]) << 16);
    entry.flags = raw[15];
    return entry;
}

ErrorCode load_entries(ChdImage* image) {
    const ImageHeader& h = image->header;
    const std::uint32_t entry_bytes = h.version <= 2 ? MAP_ENTRY_BYTES_V1_V2 : MAP_ENTRY_BYTES_V3_V4;
    std::uint8_t batch[MAP_BATCH_ENTRIES * MAP_ENTRY_BYTES_V3_V4];
    std::uint64_t position = h.header_length;
    std::uint64_t largest_end = 0;

    for (std::uint32_t first = 0; first < h.hunk_count; first += MAP_BATCH_ENTRIES) {
        const std::uint32_t count = std::min(h.hunk_count - first, MAP_BATCH_ENTRIES);
        const std::uint64_t bytes = std::uint64_t(count) * entry_bytes;
        if (!source_read_at(image, position, batch, bytes)) return ErrorCode::ReadError;
        position += bytes;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* raw = batch + std::size_t(i) * entry_bytes;
            const HunkMapEntry entry =
                h.version <= 2 ? decode_v1_v2(raw, h.hunk_size) : decode_v3_v4(raw);
            image->hunk_map[first + i] = entry;
            const auto type = EntryType(entry.flags & EntryFlag::TypeMask);
            if (type == EntryType::Compressed || type == EntryType::Stored) {
                // offset is below 2^64 and length below 2^24: the sum can wrap only for an
                // offset that no file reaches, and then it must count as beyond the end.
                const std::uint64_t end = entry.offset + entry.length;
                largest_end = std::max(largest_end, end < entry.offset ? UINT64_MAX : end);
            }
        }
    }

    std::uint8_t marker[MAP_ENTRY_BYTES_V3_V4];
    if (!source_read_at(image, position, marker, entry_bytes) ||
        std::memcmp(marker, MAP_END_MARKER, entry_bytes) != 0)
        return ErrorCode::InvalidFile;
    if (largest_end > std::uint64_t(image->file_size)) return ErrorCode::InvalidFile;
    return ErrorCode::NoError;
}

}  // namespace

ErrorCode load_map_v1_v4(ChdImage* image) {
    // Entries that cannot all lie in the file would fail their batch read anyway; refusing
    // them first keeps a hostile hunk count from sizing an enormous allocation.
    const ImageHeader& h = image->header;
    const std::uint32_t entry_bytes = h.version <= 2 ? MAP_ENTRY_BYTES_V1_V2 : MAP_ENTRY_BYTES_V3_V4;
    if (std::uint64_t(h.hunk_count) * entry_bytes > std::uint64_t(image->file_size) - h.header_length)
        return ErrorCode::ReadError;
    image->hunk_map =
        static_cast<HunkMapEntry*>(std::calloc(image->header.hunk_count, sizeof(HunkMapEntry)));
    if (image->hunk_map == nullptr) return ErrorCode::OutOfMemory;
    const ErrorCode result = load_entries(image);
    if (result != ErrorCode::NoError) {
        std::free(image->hunk_map);
        image->hunk_map = nullptr;
    }
    return result;
}

}  // namespace chd
