// SPDX-License-Identifier: BSD-3-Clause
// Reading one hunk: look up its map entry, fetch its bytes, and decode, copy, fill or follow it.
//
// Every map form (the plain tables of versions 1 to 4, the expanded version 5 map, the plain
// hunk positions of version 5 without codecs) is first turned into one form, HunkEntry, so
// that the read itself is one switch and the CRC test sits in one place.
//
// References to other hunks of the same image are followed in a loop of bounded length, so a
// copy chain that returns to a hunk already visited ends with InvalidData instead of running
// forever. Aligned references into a parent continue the same loop on the parent; only a
// reference that straddles two parent hunks reads them through a scratch buffer.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chd/image.h"

namespace chd {

namespace {

constexpr std::uint32_t PATTERN_BYTES = 8;
// Most steps a chain of references within one image may take. The hunk count bounds every chain
// that does not go round in a circle, but a chain that long, met again by the read of each of
// its hunks, makes reading a whole image quadratic in its hunk count: minutes of work for a
// crafted file of a few kilobytes. Writers point a copy at the first hunk with the same bytes,
// which holds data itself, so the chains of real images are a step or two long.
constexpr std::uint32_t MAX_REFERENCE_STEPS = 256;
constexpr std::uint32_t MAX_UNITS_PER_HUNK = 255;

// What an entry of any map asks the reader to do.
enum class HunkKind : std::uint8_t {
    Compressed,      // `length` bytes at `offset`, decoded by the codec of `slot`
    Stored,          // hunk_size bytes at `offset`
    StoredInFile,    // the same, always through the byte source (version 5 without codecs)
    Pattern,         // the 8 bytes of `offset`, most significant first, repeated
    Zero,            // hunk_size zero bytes
    CopyHunk,        // the bytes of hunk `offset` of this image
    ParentHunk,      // the bytes of hunk `offset` of the parent
    ParentUnit,      // the hunk's worth of parent units from unit `offset` (version 5)
    Meaningless,     // a type without meaning, found only in damaged images
};

// Which CRC the decoded hunk must match.
enum class HunkCheck : std::uint8_t {
    Deferred,  // the entry a reference leads to decides: version 5 references carry no CRC
    None,      // versions 1 and 2, version 5 without codecs, and entries flagged NoCrc
    Crc16,     // version 5 data entries: CRC-16/CCITT of the hunk
    Crc32,     // versions 3 and 4: the zlib CRC-32 of the hunk, for every entry type
};

struct HunkEntry {
    HunkKind kind;
    HunkCheck check;
    std::uint8_t slot;
    std::uint32_t length;
    std::uint64_t offset;
    std::uint32_t crc;
};

HunkEntry entry_v1_v4(const HunkMapEntry& e) {
    // Versions 1 and 2 carry no CRC; their loader flags every entry NoCrc.
    const HunkCheck check = (e.flags & EntryFlag::NoCrc) != 0 ? HunkCheck::None : HunkCheck::Crc32;
    HunkKind kind = HunkKind::Meaningless;
    switch (EntryType(e.flags & EntryFlag::TypeMask)) {
        case EntryType::Compressed: kind = HunkKind::Compressed; break;
        case EntryType::Stored: kind = HunkKind::Stored; break;
        case EntryType::Pattern: kind = HunkKind::Pattern; break;
        case EntryType::CopyHunk: kind = HunkKind::CopyHunk; break;
        case EntryType::FromParent: kind = HunkKind::ParentHunk; break;
        default: break;
    }
    return HunkEntry{kind, check, 0, e.length, e.offset, e.crc};
}

// A 4-byte hunk position: 0 is the parent's hunk of the same index, or zeros without a parent.
HunkEntry entry_v5_plain(const ChdImage* image, std::uint32_t hunk_index) {
    const ImageHeader& h = image->header;
    const std::uint64_t position =
        std::uint64_t(get_be32(h.raw_map + std::size_t(hunk_index) * V5_RAW_ENTRY_BYTES)) *
        h.hunk_size;
    if (position != 0) return HunkEntry{HunkKind::StoredInFile, HunkCheck::None, 0, 0, position, 0};
    if (image->parent != nullptr)
        return HunkEntry{HunkKind::ParentHunk, HunkCheck::None, 0, 0, hunk_index, 0};
    return HunkEntry{HunkKind::Zero, HunkCheck::None, 0, 0, 0, 0};
}

HunkEntry entry_v5(const std::uint8_t* raw_map, std::uint32_t hunk_index) {
    const V5MapEntry e = v5_entry_at(raw_map, hunk_index);
    HunkEntry entry{HunkKind::Meaningless, HunkCheck::Deferred, e.type, e.length, e.offset, e.crc};
    switch (V5EntryType(e.type)) {
        case V5EntryType::Codec0:
        case V5EntryType::Codec1:
        case V5EntryType::Codec2:
        case V5EntryType::Codec3:
            entry.kind = HunkKind::Compressed;
            entry.check = HunkCheck::Crc16;
            break;
        case V5EntryType::Stored:
            entry.kind = HunkKind::Stored;
            entry.check = HunkCheck::Crc16;
            break;
        case V5EntryType::CopyHunk: entry.kind = HunkKind::CopyHunk; break;
        case V5EntryType::FromParent: entry.kind = HunkKind::ParentUnit; break;
        default: break;
    }
    return entry;
}

HunkEntry hunk_entry(const ChdImage* image, std::uint32_t hunk_index) {
    const ImageHeader& h = image->header;
    if (h.version < 5) return entry_v1_v4(image->hunk_map[hunk_index]);
    if (h.compressors[0] == CODEC_NONE) return entry_v5_plain(image, hunk_index);
    return entry_v5(h.raw_map, hunk_index);
}

// The decoded hunk against the CRC its entry carries: one pass over the hunk, no allocation.
ErrorCode check_crc(HunkCheck check, std::uint32_t crc, const std::uint8_t* hunk,
                    std::uint32_t hunk_size) {
    bool matches = true;
    if (check == HunkCheck::Crc16) matches = crc16_ccitt(hunk, hunk_size) == crc;
    if (check == HunkCheck::Crc32) matches = std::uint32_t(crc32(0L, hunk, hunk_size)) == crc;
    return matches ? ErrorCode::NoError : ErrorCode::DecompressionError;
}

// The compressed bytes of an entry: in place inside the precached file, or read into the
// image's compressed-data buffer. Null when they lie outside the file or cannot be read.
const std::uint8_t* fetch_compressed_bytes(ChdImage* image, std::uint64_t offset,
                                           std::uint32_t length) {
    if (image->file_data != nullptr) {
        const auto file_size = std::uint64_t(image->file_size);
        if (offset > file_size || length > file_size - offset) return nullptr;
        return image->file_data + offset;
    }
    if (length > image->header.hunk_size) return nullptr;
    if (!source_read_at(image, offset, image->compressed_buffer, length)) return nullptr;
    return image->compressed_buffer;
}

ErrorCode fetch_stored_bytes(ChdImage* image, std::uint64_t offset, std::uint32_t length,
                             std::uint8_t* destination) {
    if (image->file_data != nullptr) {
        const auto file_size = std::uint64_t(image->file_size);
        if (offset > file_size || length > file_size - offset) return ErrorCode::ReadError;
        std::memcpy(destination, image->file_data + offset, length);
        return ErrorCode::NoError;
    }
    if (!source_read_at(image, offset, destination, length)) return ErrorCode::ReadError;
    return ErrorCode::NoError;
}

// The codec of the entry's slot decodes `length` bytes at `offset`.
ErrorCode decode_compressed(ChdImage* image, const HunkEntry& entry, std::uint8_t* destination) {
    const std::uint8_t* source = fetch_compressed_bytes(image, entry.offset, entry.length);
    if (source == nullptr) return ErrorCode::ReadError;
    const CodecDescriptor* codec = image->codecs[entry.slot];
    void* state = image->codec_state[entry.slot];
    if (codec == nullptr || codec->decompress == nullptr || state == nullptr) {
        // Versions 1-4 name one codec, so a compressed entry without it comes only from damage;
        // a version 5 entry names a slot whose row decodes nothing.
        return image->header.version < 5 ? ErrorCode::DecompressionError : ErrorCode::CodecError;
    }
    return codec->decompress(state, source, entry.length, destination, image->header.hunk_size);
}

void fill_pattern(std::uint64_t pattern, std::uint8_t* destination, std::uint32_t hunk_size) {
    std::uint8_t bytes[PATTERN_BYTES];
    put_be(bytes, pattern, PATTERN_BYTES);
    std::memcpy(destination, bytes, std::min(hunk_size, PATTERN_BYTES));
    for (std::uint32_t i = PATTERN_BYTES; i < hunk_size; ++i) destination[i] = destination[i - PATTERN_BYTES];
}

// Reads the parent's hunk of that index in place of one of this image's. It lands straight in
// the caller's buffer, which holds this image's hunk size: only a parent of the same hunk size
// can stand in for this image's hunks.
ErrorCode read_parent_hunk(ChdImage* image, std::uint32_t hunk_index, std::uint8_t* destination) {
    if (image->parent == nullptr) return ErrorCode::RequiresParent;
    if (image->parent->header.hunk_size != image->header.hunk_size) return ErrorCode::InvalidParent;
    return read_hunk_from(image->parent, hunk_index, destination);
}

// Checks the arithmetic of a version 5 parent reference and gives the units per hunk:
// the hunk must be 1 to 255 whole units and the parent must have the same geometry.
ErrorCode parent_units(const ChdImage* image, std::uint32_t& units) {
    const ImageHeader& h = image->header;
    const ImageHeader& p = image->parent->header;
    if (h.unit_size == 0 || h.hunk_size % h.unit_size != 0) return ErrorCode::InvalidParent;
    units = h.hunk_size / h.unit_size;
    if (units == 0 || units > MAX_UNITS_PER_HUNK) return ErrorCode::InvalidParent;
    if (p.hunk_size != h.hunk_size || p.unit_size != h.unit_size) return ErrorCode::InvalidParent;
    return ErrorCode::NoError;
}

// A parent reference that starts `r` units into parent hunk q: the rest of hunk q, then the
// start of hunk q + 1.
ErrorCode read_straddling(ChdImage* parent, std::uint64_t q, std::uint32_t r, std::uint32_t units,
                          std::uint8_t* destination) {
    const ImageHeader& h = parent->header;
    if (q + 1 >= h.hunk_count) return ErrorCode::HunkOutOfRange;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> scratch(
        static_cast<std::uint8_t*>(std::malloc(h.hunk_size)), &std::free);
    if (!scratch) return ErrorCode::OutOfMemory;
    const std::size_t head = std::size_t(units - r) * h.unit_size;
    const std::size_t tail = std::size_t(r) * h.unit_size;
    ErrorCode result = read_hunk_from(parent, std::uint32_t(q), scratch.get());
    if (result != ErrorCode::NoError) return result;
    std::memcpy(destination, scratch.get() + tail, head);
    result = read_hunk_from(parent, std::uint32_t(q + 1), scratch.get());
    if (result != ErrorCode::NoError) return result;
    std::memcpy(destination + head, scratch.get(), tail);
    return ErrorCode::NoError;
}

}  // namespace

ErrorCode read_hunk_from(ChdImage* image, std::uint32_t hunk_index, std::uint8_t* destination) {
    if (image->source.ops == nullptr) return ErrorCode::InvalidFile;
    if (destination == nullptr) return ErrorCode::InvalidParameter;

    // The CRC belongs to the first entry on the way that carries one: in versions 3 and 4 the
    // entry of the hunk asked for, which describes its bytes whatever it refers to; in
    // version 5 the data entry a copy leads to. A parent read of its own checks its own entry.
    HunkCheck check = HunkCheck::Deferred;
    std::uint32_t crc = 0;
    auto checked = [&](ErrorCode result) {
        if (result != ErrorCode::NoError) return result;
        return check_crc(check, crc, destination, image->header.hunk_size);
    };

    // Every step of a reference chain visits a hunk; more steps than hunks means a cycle, and
    // more than MAX_REFERENCE_STEPS a chain no writer makes.
    std::uint32_t steps = 0;
    for (;;) {
        const ImageHeader& h = image->header;
        if (hunk_index >= h.hunk_count) return ErrorCode::HunkOutOfRange;
        if (++steps > std::min(h.hunk_count, MAX_REFERENCE_STEPS)) return ErrorCode::InvalidData;

        const HunkEntry entry = hunk_entry(image, hunk_index);
        if (check == HunkCheck::Deferred) {
            check = entry.check;
            crc = entry.crc;
        }
        switch (entry.kind) {
            case HunkKind::CopyHunk:
                hunk_index = std::uint32_t(entry.offset);
                continue;
            case HunkKind::Compressed:
                return checked(decode_compressed(image, entry, destination));
            case HunkKind::Stored:
                // A whole hunk. A version 5 entry's 24-bit length holds only the low bits of
                // hunk sizes of 16 MiB and more, so the hunk size is what is read.
                return checked(fetch_stored_bytes(image, entry.offset, h.hunk_size, destination));
            case HunkKind::StoredInFile:
                // These images are read as they lie in the file, also when it is precached.
                if (!source_read_at(image, entry.offset, destination, h.hunk_size))
                    return ErrorCode::ReadError;
                return checked(ErrorCode::NoError);
            case HunkKind::Pattern:
                fill_pattern(entry.offset, destination, h.hunk_size);
                return checked(ErrorCode::NoError);
            case HunkKind::Zero:
                std::memset(destination, 0, h.hunk_size);
                return checked(ErrorCode::NoError);
            case HunkKind::ParentHunk:
                return checked(read_parent_hunk(image, std::uint32_t(entry.offset), destination));
            case HunkKind::ParentUnit: {
                if (image->parent == nullptr) return ErrorCode::RequiresParent;
                std::uint32_t units = 0;
                const ErrorCode result = parent_units(image, units);
                if (result != ErrorCode::NoError) return result;
                const std::uint64_t q = entry.offset / units;
                const auto r = std::uint32_t(entry.offset % units);
                ChdImage* parent = image->parent;
                if (r != 0) return checked(read_straddling(parent, q, r, units, destination));
                if (parent->source.ops == nullptr) return ErrorCode::InvalidFile;
                if (q >= parent->header.hunk_count) return ErrorCode::HunkOutOfRange;
                image = parent;
                hunk_index = std::uint32_t(q);
                steps = 0;
                continue;
            }
            case HunkKind::Meaningless:
                break;
        }
        return ErrorCode::DecompressionError;
    }
}

ErrorCode image_read_hunk(ChdImage* image, std::uint32_t hunk_index, void* buffer) {
    if (!image_is_live(image)) return ErrorCode::InvalidParameter;
    if (hunk_index >= image->header.hunk_count) return ErrorCode::HunkOutOfRange;
    return read_hunk_from(image, hunk_index, static_cast<std::uint8_t*>(buffer));
}

}  // namespace chd
