// Reading one hunk: look up its map entry, fetch its bytes, and decode, copy, fill or follow it.
//
// References to other hunks of the same image are followed in a loop of bounded length, so a
// copy chain that returns to a hunk already visited ends with InvalidData instead of running
// forever. Aligned references into a parent continue the same loop on the parent; only a
// reference that straddles two parent hunks reads them through a scratch buffer.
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

void fill_pattern(std::uint64_t pattern, std::uint8_t* destination, std::uint32_t hunk_size) {
    std::uint8_t bytes[PATTERN_BYTES];
    put_be(bytes, pattern, PATTERN_BYTES);
    std::memcpy(destination, bytes, std::min(hunk_size, PATTERN_BYTES));
    for (std::uint32_t i = PATTERN_BYTES; i < hunk_size; ++i) destination[i] = destination[i - PATTERN_BYTES];
}

// Every decoded hunk of a version 5 image with codecs must match its map entry's CRC-16.
ErrorCode check_crc(const std::uint8_t* hunk, std::uint32_t hunk_size, std::uint16_t crc) {
    return crc16_ccitt(hunk, hunk_size) == crc ? ErrorCode::NoError : ErrorCode::DecompressionError;
}

// Reads the parent's hunk of that index in place of one of this image's. It lands straight in
// the caller's buffer, which holds this image's hunk size: only a parent of the same hunk size
// can stand in for this image's hunks.
ErrorCode read_parent_hunk(ChdImage* image, std::uint32_t hunk_index, std::uint8_t* destination) {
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

    // Every step of a reference chain visits a hunk; more steps than hunks means a cycle, and
    // more than MAX_REFERENCE_STEPS a chain no writer makes.
    std::uint32_t steps = 0;
    for (;;) {
        const ImageHeader& h = image->header;
        if (hunk_index >= h.hunk_count) return ErrorCode::HunkOutOfRange;
        if (++steps > std::min(h.hunk_count, MAX_REFERENCE_STEPS)) return ErrorCode::InvalidData;

        if (h.version < 5) {
            const HunkMapEntry& entry = image->hunk_map[hunk_index];
            switch (EntryType(entry.flags & EntryFlag::TypeMask)) {
                case EntryType::CopyHunk:
                    hunk_index = std::uint32_t(entry.offset);
                    continue;
                case EntryType::Compressed: {
                    const std::uint8_t* source = fetch_compressed_bytes(image, entry.offset, entry.length);
                    if (source == nullptr) return ErrorCode::ReadError;
                    // A compressed entry in an image without a codec comes only from damage.
                    const CodecDescriptor* codec = image->codecs[0];
                    if (codec == nullptr || codec->decompress == nullptr)
                        return ErrorCode::DecompressionError;
                    return codec->decompress(image->codec_state[0], source, entry.length,
                                             destination, h.hunk_size);
                }
                case EntryType::Stored:
                    return fetch_stored_bytes(image, entry.offset, h.hunk_size, destination);
                case EntryType::Pattern:
                    fill_pattern(entry.offset, destination, h.hunk_size);
                    return ErrorCode::NoError;
                case EntryType::FromParent:
                    if (image->parent == nullptr) return ErrorCode::RequiresParent;
                    return read_parent_hunk(image, std::uint32_t(entry.offset), destination);
                default:
                    // Types without meaning come only from damaged images.
                    return ErrorCode::DecompressionError;
            }
        }

        if (h.compressors[0] == CODEC_NONE) {
            const std::uint64_t position =
                std::uint64_t(get_be32(h.raw_map + std::size_t(hunk_index) * V5_RAW_ENTRY_BYTES)) *
                h.hunk_size;
            if (position == 0) {
                if (image->parent != nullptr) return read_parent_hunk(image, hunk_index, destination);
                std::memset(destination, 0, h.hunk_size);
                return ErrorCode::NoError;
            }
            // Always through the byte source: these images are read as they lie in the file.
            if (!source_read_at(image, position, destination, h.hunk_size)) return ErrorCode::ReadError;
            return ErrorCode::NoError;
        }

        const V5MapEntry entry = v5_entry_at(h.raw_map, hunk_index);
        switch (V5EntryType(entry.type)) {
            case V5EntryType::CopyHunk:
                hunk_index = std::uint32_t(entry.offset);
                continue;
            case V5EntryType::Codec0:
            case V5EntryType::Codec1:
            case V5EntryType::Codec2:
            case V5EntryType::Codec3: {
                const std::uint8_t* source = fetch_compressed_bytes(image, entry.offset, entry.length);
                if (source == nullptr) return ErrorCode::ReadError;
                const CodecDescriptor* codec = image->codecs[entry.type];
                void* state = image->codec_state[entry.type];
                if (state == nullptr || codec->decompress == nullptr) return ErrorCode::CodecError;
                const ErrorCode result =
                    codec->decompress(state, source, entry.length, destination, h.hunk_size);
                if (result != ErrorCode::NoError) return result;
                return check_crc(destination, h.hunk_size, entry.crc);
            }
            case V5EntryType::Stored: {
                // A stored hunk is a whole hunk. Its entry's 24-bit length holds only the low
                // bits of hunk sizes of 16 MiB and more, so the hunk size is what is read.
                const ErrorCode result = fetch_stored_bytes(image, entry.offset, h.hunk_size, destination);
                if (result != ErrorCode::NoError) return result;
                return check_crc(destination, h.hunk_size, entry.crc);
            }
            case V5EntryType::FromParent: {
                if (image->parent == nullptr) return ErrorCode::RequiresParent;
                std::uint32_t units = 0;
                const ErrorCode result = parent_units(image, units);
                if (result != ErrorCode::NoError) return result;
                const std::uint64_t q = entry.offset / units;
                const auto r = std::uint32_t(entry.offset % units);
                ChdImage* parent = image->parent;
                if (r != 0) return read_straddling(parent, q, r, units, destination);
                if (parent->source.ops == nullptr) return ErrorCode::InvalidFile;
                if (q >= parent->header.hunk_count) return ErrorCode::HunkOutOfRange;
                image = parent;
                hunk_index = std::uint32_t(q);
                steps = 0;
                continue;
            }
            default:
                return ErrorCode::DecompressionError;
        }
    }
}

ErrorCode image_read_hunk(ChdImage* image, std::uint32_t hunk_index, void* buffer) {
    if (!image_is_live(image)) return ErrorCode::InvalidParameter;
    if (hunk_index >= image->header.hunk_count) return ErrorCode::HunkOutOfRange;
    return read_hunk_from(image, hunk_index, static_cast<std::uint8_t*>(buffer));
}

}  // namespace chd
