// SPDX-License-Identifier: BSD-3-Clause
// Reading, normalising and checking the header of a CHD file of any version 1 to 5.
//
// Every version starts with the same 16 bytes (magic, header length, version); the rest of the
// layout depends on the version and is decoded into one ImageHeader. Validation follows the
// file's own order, and each rule refuses with InvalidData unless noted.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "chd/image.h"

namespace chd {

namespace {

constexpr char HEADER_MAGIC[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
constexpr std::uint32_t HEADER_PREFIX_BYTES = 16;
// Equals the largest entry of HEADER_LENGTH. read_header sizes its raw buffer with it, so a
// version with a longer header must raise both.
constexpr std::uint32_t MAX_HEADER_BYTES = 124;
constexpr std::uint32_t FIRST_VERSION = 1;
constexpr std::uint32_t LAST_VERSION = 5;
// Required header length of versions 1 to 5.
constexpr std::uint32_t HEADER_LENGTH[LAST_VERSION + 1] = {0, 76, 80, 120, 108, 124};

// A version 1 header has no field for the sector size, so this stands in for it; version 2 stores
// its own.
constexpr std::uint32_t V1_SECTOR_BYTES = 512;
constexpr std::uint32_t CD_UNIT_BYTES = 2448;
constexpr std::uint32_t V5_MAX_HUNK_BYTES = 0x7FFFFFF;
constexpr std::uint32_t V4_MAX_HUNK_BYTES = 0xFFFFFF;
// An exclusive bound of 2^40 bytes on hunk size times hunk count. With 4096-byte hunks, 2^28 hunks
// are refused and one fewer passes.
constexpr std::uint64_t MAX_LOGICAL_HUNK_BYTES = std::uint64_t(1) << 40;
constexpr std::uint32_t KNOWN_FLAGS = HeaderFlag::HasParent | HeaderFlag::Writeable;
constexpr std::uint32_t UNIT_GUESS_BUFFER = 512;

// Hunk size and logical size are not stored in these versions. read_header derives them from the
// geometry, and also reads the sector size that version 2 adds at offset 76.
void decode_v1_v2(const std::uint8_t* raw, ImageHeader& h) {
    h.flags = get_be32(raw + 16);
    h.compressors[0] = get_be32(raw + 20);
    h.sectors_per_hunk = get_be32(raw + 24);
    h.hunk_count = get_be32(raw + 28);
    h.cylinders = get_be32(raw + 32);
    h.heads = get_be32(raw + 36);
    h.sectors_per_track = get_be32(raw + 40);
    std::memcpy(h.md5, raw + 44, sizeof h.md5);
    std::memcpy(h.parent_md5, raw + 60, sizeof h.parent_md5);
}

// The only layout with both MD5 and SHA-1 digests. The last field is 20 bytes at offset 100, which
// ends exactly at the required length of 120.
void decode_v3(const std::uint8_t* raw, ImageHeader& h) {
    h.flags = get_be32(raw + 16);
    h.compressors[0] = get_be32(raw + 20);
    h.hunk_count = get_be32(raw + 24);
    h.logical_size = get_be64(raw + 28);
    h.metadata_offset = get_be64(raw + 36);
    std::memcpy(h.md5, raw + 44, sizeof h.md5);
    std::memcpy(h.parent_md5, raw + 60, sizeof h.parent_md5);
    h.hunk_size = get_be32(raw + 76);
    std::memcpy(h.sha1, raw + 80, sizeof h.sha1);
    std::memcpy(h.parent_sha1, raw + 100, sizeof h.parent_sha1);
}

// There are no MD5 fields here, so both keep their reset value and the parent test in
// validate_v1_v4 rests on parent_sha1 alone.
void decode_v4(const std::uint8_t* raw, ImageHeader& h) {
    h.flags = get_be32(raw + 16);
    h.compressors[0] = get_be32(raw + 20);
    h.hunk_count = get_be32(raw + 24);
    h.logical_size = get_be64(raw + 28);
    h.metadata_offset = get_be64(raw + 36);
    h.hunk_size = get_be32(raw + 44);
    std::memcpy(h.sha1, raw + 48, sizeof h.sha1);
    std::memcpy(h.parent_sha1, raw + 68, sizeof h.parent_sha1);
    std::memcpy(h.raw_sha1, raw + 88, sizeof h.raw_sha1);
}

// This layout has no flags word and no hunk count: flags keep their reset value, and read_header
// computes the count from the logical size.
void decode_v5(const std::uint8_t* raw, ImageHeader& h) {
    for (int slot = 0; slot < 4; ++slot) h.compressors[slot] = get_be32(raw + 16 + 4 * slot);
    h.logical_size = get_be64(raw + 32);
    h.map_offset = get_be64(raw + 40);
    h.metadata_offset = get_be64(raw + 48);
    h.hunk_size = get_be32(raw + 56);
    h.unit_size = get_be32(raw + 60);
    std::memcpy(h.raw_sha1, raw + 64, sizeof h.raw_sha1);
    std::memcpy(h.sha1, raw + 84, sizeof h.sha1);
    std::memcpy(h.parent_sha1, raw + 104, sizeof h.parent_sha1);
}

// A compressor slot 0 value that versions 1-4 may carry: a legacy number or a table tag.
bool is_known_v1_v4_codec(std::uint32_t type) {
    // A legacy number passes without a table look-up. codecs_prepare still refuses it with
    // UnsupportedFormat if find_codec has no row for it.
    return type <= CODEC_LEGACY_ZLIB_PLUS || (find_codec(type) != nullptr);
}

// Runs after read_header has derived the hunk size, since versions 1 and 2 have none until then.
ErrorCode validate_v1_v4(const ImageHeader& h) {
    // A numeric comparison, which works as a test for unknown bits only while the known flags
    // occupy the lowest bits.
    if (h.flags > KNOWN_FLAGS) return ErrorCode::InvalidData;
    if (!is_known_v1_v4_codec(h.compressors[0])) return ErrorCode::InvalidData;
    if (h.hunk_size == 0 || h.hunk_size > V4_MAX_HUNK_BYTES) return ErrorCode::InvalidData;
    if (h.hunk_count == 0) return ErrorCode::InvalidData;
    // Either digest is enough to identify the parent; an image that claims a parent but gives
    // neither is refused.
    if ((h.flags & HeaderFlag::HasParent) && is_all_zero(h.parent_md5, sizeof h.parent_md5) &&
        is_all_zero(h.parent_sha1, sizeof h.parent_sha1))
        return ErrorCode::InvalidData;
    if (h.version <= 2 &&
        (h.cylinders == 0 || h.sectors_per_track == 0 || h.heads == 0 || h.sectors_per_hunk == 0))
        return ErrorCode::InvalidData;
    return ErrorCode::NoError;
}

// Parses a geometry text "CYLS:%d,HEADS:%d,SECS:%d,BPS:%d" from a buffer that need not be
// zero-terminated: the scan stops at the first zero byte or at the end of the buffer.
bool scan_geometry_bps(const std::uint8_t* buffer, std::size_t length, std::uint32_t& bps) {
    // One byte more than the scan limit, so the terminator fits even when all 512 bytes are text.
    char text[UNIT_GUESS_BUFFER + 1];
    std::size_t n = 0;
    while (n < length && n < UNIT_GUESS_BUFFER && buffer[n] != 0) {
        text[n] = char(buffer[n]);
        ++n;
    }
    text[n] = '\0';
    int cylinders = 0, heads = 0, sectors = 0, bytes_per_sector = 0;
    // All four numbers must convert. "CYLS:1024,HEADS:16,SECS:63,BPS:512" yields 512, while a text
    // that stops after SECS converts three and leaves bps untouched.
    if (std::sscanf(text, "CYLS:%d,HEADS:%d,SECS:%d,BPS:%d", &cylinders, &heads, &sectors,
                    &bytes_per_sector) != 4)
        return false;
    bps = std::uint32_t(bytes_per_sector);
    return true;
}

// Builds the temporary record of a header-only read and runs the header reader on it.
ErrorCode read_header_only(const ByteSourceOps* ops, void* handle, ImageHeader* header) {
    ChdImage record{};
    record.source = {ops, handle};
    // Must be set before read_header runs, because its last check compares the hunk count with the
    // file size.
    record.file_size = ops->size(handle);
    if (record.file_size <= 0) return ErrorCode::InvalidFile;
    const ErrorCode result = read_header(&record);
    // On failure the caller's header is left as it was; it is written only once every check has
    // passed.
    if (result != ErrorCode::NoError) return result;
    *header = record.header;
    return ErrorCode::NoError;
}

}  // namespace

// Tries the hard disk geometry first, then the CD tags, and falls back to one unit per hunk. The
// result can be 0, from a BPS of 0 or a hunk size of 0, so the caller must test it before
// dividing.
std::uint32_t guess_unit_size(ChdImage* image) {
    std::uint8_t buffer[UNIT_GUESS_BUFFER] = {};
    if (image_metadata(image, TAG_GDDD, 0, buffer, sizeof buffer, nullptr, nullptr, nullptr) ==
        ErrorCode::NoError) {
        std::uint32_t bps = 0;
        if (scan_geometry_bps(buffer, sizeof buffer, bps)) return bps;
    }
    // Only the presence of a tag counts here; the text left in the buffer is not looked at.
    for (std::uint32_t tag : {TAG_CHCD, TAG_CHTR, TAG_CHT2, TAG_CHGT, TAG_CHGD}) {
        if (image_metadata(image, tag, 0, buffer, sizeof buffer, nullptr, nullptr, nullptr) ==
            ErrorCode::NoError)
            return CD_UNIT_BYTES;
    }
    return image->header.hunk_size;
}

// Fills image->header in stages: decode, derive the missing sizes, then check. After an error the
// header may be partly filled and must not be used.
ErrorCode read_header(ChdImage* image) {
    if (image->source.ops == nullptr) return ErrorCode::InvalidFile;

    std::uint8_t raw[MAX_HEADER_BYTES];
    if (!source_read_at(image, 0, raw, HEADER_PREFIX_BYTES)) return ErrorCode::ReadError;
    if (std::memcmp(raw, HEADER_MAGIC, sizeof HEADER_MAGIC) != 0) return ErrorCode::InvalidData;

    ImageHeader& h = image->header;
    h = ImageHeader{};
    h.header_length = get_be32(raw + 8);
    h.version = get_be32(raw + 12);
    if (h.version < FIRST_VERSION || h.version > LAST_VERSION) return ErrorCode::UnsupportedVersion;
    // Besides checking the format, this bounds the next read: the length now comes from the table
    // and cannot exceed the raw buffer.
    if (h.header_length != HEADER_LENGTH[h.version]) return ErrorCode::InvalidData;
    // Reads from offset 0 again, so the decoders can use offsets counted from the start of the
    // file.
    if (!source_read_at(image, 0, raw, h.header_length)) return ErrorCode::ReadError;

    switch (h.version) {
        case 1:
        case 2: {
            decode_v1_v2(raw, h);
            // A version 1 header ends at byte 76, so raw + 76 holds file data only for version 2.
            const std::uint32_t sector_bytes = h.version == 1 ? V1_SECTOR_BYTES : get_be32(raw + 76);
            // Two 32-bit factors cannot overflow 64 bits, so the range test sees the true product
            // before it is narrowed. For example, 8 sectors of 512 bytes give 4096.
            const std::uint64_t hunk_bytes = std::uint64_t(h.sectors_per_hunk) * sector_bytes;
            if (hunk_bytes == 0 || hunk_bytes > UINT32_MAX) return ErrorCode::InvalidData;
            h.hunk_size = std::uint32_t(hunk_bytes);
            // The product is defined in 64-bit arithmetic and wraps as that does: a geometry
            // past 2^64 bytes gives what its product modulo 2^64 is.
            h.logical_size = std::uint64_t(h.cylinders) * h.heads * h.sectors_per_track * sector_bytes;
            h.metadata_offset = 0;
            break;
        }
        case 3: decode_v3(raw, h); break;
        case 4: decode_v4(raw, h); break;
        default: {
            decode_v5(raw, h);
            // Tested before the division below, which would otherwise divide by zero.
            if (h.hunk_size == 0) return ErrorCode::InvalidData;
            h.map_entry_count =
                std::uint32_t((h.logical_size + h.hunk_size - 1) / h.hunk_size);
            if (h.unit_size == 0) return ErrorCode::InvalidData;
            // Slot 0 alone decides between the two map forms, by the same test that hunk_entry
            // uses when it reads the map.
            h.map_entry_size = h.compressors[0] != CODEC_NONE ? V5_MAP_ENTRY_BYTES : V5_RAW_ENTRY_BYTES;
            h.hunk_count = h.map_entry_count;
            break;
        }
    }
    if (h.version < 5) {
        // Comes after decoding because the metadata look-up works on this image and the fallback
        // needs its hunk size.
        h.unit_size = guess_unit_size(image);
        if (h.unit_size == 0) return ErrorCode::InvalidData;
    }
    // Rounded up without adding to the logical size, which may lie within a unit of 2^64.
    h.unit_count = h.logical_size / h.unit_size + (h.logical_size % h.unit_size != 0);

    if (h.version == 5) {
        if (h.hunk_size > V5_MAX_HUNK_BYTES) return ErrorCode::InvalidData;
    } else {
        const ErrorCode result = validate_v1_v4(h);
        if (result != ErrorCode::NoError) return result;
    }
    if (std::uint64_t(h.hunk_size) * h.hunk_count >= MAX_LOGICAL_HUNK_BYTES) return ErrorCode::InvalidData;
    // Allows at most eight hunks per byte of file, so a 1000-byte file may claim up to 8000. This
    // keeps a tiny file from announcing a huge hunk count.
    if (std::uint64_t(image->file_size) * 8 < h.hunk_count) return ErrorCode::InvalidData;
    return ErrorCode::NoError;
}

ErrorCode image_read_header_source(const ByteSourceOps* ops, void* handle, ImageHeader* header) {
    if (ops == nullptr || header == nullptr) return ErrorCode::InvalidParameter;
    return read_header_only(ops, handle, header);
}

ErrorCode image_read_header_callbacks(SourceCallbacks* callbacks, ImageHeader* header) {
    if (callbacks == nullptr || header == nullptr) return ErrorCode::InvalidParameter;
    return read_header_only(&callback_ops, callbacks, header);
}

// The stream stays open and remains the caller's to close.
ErrorCode image_read_header_stream(std::FILE* stream, ImageHeader* header) {
    if (stream == nullptr || header == nullptr) return ErrorCode::InvalidParameter;
    return read_header_only(&stream_ops_keep_open, stream, header);
}

ErrorCode image_read_header_path(const char* path, ImageHeader* header) {
    if (path == nullptr) return ErrorCode::InvalidParameter;
    std::FILE* stream = open_for_reading(path);
    if (stream == nullptr) return ErrorCode::FileNotFound;
    // The null header is tested only after the open, so a path that cannot be opened gives
    // FileNotFound even when header is null too.
    const ErrorCode result = header == nullptr
                                 ? ErrorCode::InvalidParameter
                                 : read_header_only(&stream_ops_owning, stream, header);
    // read_header_only does not close its source, so the stream opened here is closed here, on
    // success and failure alike.
    std::fclose(stream);
    return result;
}

}  // namespace chd
