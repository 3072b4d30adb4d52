// SPDX-License-Identifier: BSD-3-Clause
// The test image builder: lays out CHD images of versions 1 to 5 from an ImageRecipe.
//
// Every image is the header followed by a version-specific body. The body writers append
// their parts (map, hunk data, metadata chain) to the file bytes and report what the header
// needs to know about them; one header writer per header layout then fills in the first bytes.
// Adding a version means one more row in `version_layouts` and, if its map differs, one more
// body writer. Hunks are encoded first, all of them, on `jobs` threads; every hunk's result
// depends on its own data only, so the image is the same whatever the number of threads.
//
// Anything a version cannot express (a pattern hunk in version 1, a compressed hunk without a
// codec, metadata in a version 1 header) is refused with std::invalid_argument rather than
// quietly written as something else, so that a test always gets the image it described.
#include "support/image_builder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/cd.h"
#include "support/map_v5_writer.h"

using namespace chd;


namespace testimg {

namespace {

constexpr char HEADER_MAGIC[] = "MComprHD";
constexpr std::size_t HEADER_MAGIC_BYTES = 8;
constexpr std::size_t HEADER_LENGTH_OFFSET = 8;
constexpr std::size_t HEADER_VERSION_OFFSET = 12;

constexpr std::uint32_t V1_SECTOR_BYTES = 512;
constexpr int V1_V2_LENGTH_SHIFT = 44;
constexpr std::uint64_t V1_V2_LENGTH_LIMIT = std::uint64_t{1} << 20;
constexpr std::uint64_t V1_V2_OFFSET_LIMIT = std::uint64_t{1} << V1_V2_LENGTH_SHIFT;
constexpr std::uint64_t V3_V4_LENGTH_LIMIT = std::uint64_t{1} << 24;
constexpr std::uint64_t V5_LENGTH_LIMIT = std::uint64_t{1} << 24;
constexpr std::uint64_t V5_POSITION_LIMIT = std::uint64_t{1} << 32;

constexpr std::size_t METADATA_HEADER_BYTES = 16;
constexpr std::uint64_t METADATA_LENGTH_LIMIT = std::uint64_t{1} << 24;

constexpr int STORED_SLOT = -1;

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("build_image: " + why);
}

void put(Bytes& out, std::uint64_t offset, std::uint64_t value, int bytes) {
    put_be(out.data() + offset, value, bytes);
}

template <std::size_t N>
void put_digest(std::uint8_t* header, std::size_t offset, const std::array<std::uint8_t, N>& d) {
    std::memcpy(header + offset, d.data(), N);
}

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::uint64_t align_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

bool is_data_form(HunkForm form) {
    return form == HunkForm::Auto || form == HunkForm::Compressed || form == HunkForm::Stored;
}

// ---- Headers ---------------------------------------------------------------------------

// Hard-disk geometry of a version 1 or 2 header. Without any geometry in the ImageRecipe the image
// gets one cylinder per hunk, one head and one hunk's worth of sectors per track, so that the
// logical size the reader computes is exactly the hunks.
struct Geometry {
    std::uint32_t sector_bytes = 0;
    std::uint32_t sectors_per_hunk = 0;
    std::uint32_t cylinders = 0, heads = 0, sectors_per_track = 0;
};

// What the body writers learnt and the header writers need.
struct Placement {
    std::uint32_t hunk_size = 0;
    std::uint32_t unit_size = 0;
    std::uint32_t hunk_count = 0;
    std::uint64_t logical_size = 0;
    std::uint64_t metadata_offset = 0;
    std::uint64_t map_offset = 0;
    Geometry geometry;
};

void write_header_v1_v2(const ImageRecipe& recipe, const Placement& at, std::uint8_t* h) {
    put_be(h + 16, recipe.flags, 4);
    put_be(h + 20, recipe.compressors[0], 4);
    put_be(h + 24, at.geometry.sectors_per_hunk, 4);
    put_be(h + 28, at.hunk_count, 4);
    put_be(h + 32, at.geometry.cylinders, 4);
    put_be(h + 36, at.geometry.heads, 4);
    put_be(h + 40, at.geometry.sectors_per_track, 4);
    put_digest(h, 44, recipe.md5);
    put_digest(h, 60, recipe.parent_md5);
    if (recipe.version == 2) put_be(h + 76, at.geometry.sector_bytes, 4);
}

void write_header_v3(const ImageRecipe& recipe, const Placement& at, std::uint8_t* h) {
    put_be(h + 16, recipe.flags, 4);
    put_be(h + 20, recipe.compressors[0], 4);
    put_be(h + 24, at.hunk_count, 4);
    put_be(h + 28, at.logical_size, 8);
    put_be(h + 36, at.metadata_offset, 8);
    put_digest(h, 44, recipe.md5);
    put_digest(h, 60, recipe.parent_md5);
    put_be(h + 76, at.hunk_size, 4);
    put_digest(h, 80, recipe.sha1);
    put_digest(h, 100, recipe.parent_sha1);
}

void write_header_v4(const ImageRecipe& recipe, const Placement& at, std::uint8_t* h) {
    put_be(h + 16, recipe.flags, 4);
    put_be(h + 20, recipe.compressors[0], 4);
    put_be(h + 24, at.hunk_count, 4);
    put_be(h + 28, at.logical_size, 8);
    put_be(h + 36, at.metadata_offset, 8);
    put_be(h + 44, at.hunk_size, 4);
    put_digest(h, 48, recipe.sha1);
    put_digest(h, 68, recipe.parent_sha1);
    put_digest(h, 88, recipe.raw_sha1);
}

void write_header_v5(const ImageRecipe& recipe, const Placement& at, std::uint8_t* h) {
    for (std::size_t slot = 0; slot < recipe.compressors.size(); ++slot)
        put_be(h + 16 + 4 * slot, recipe.compressors[slot], 4);
    put_be(h + 32, at.logical_size, 8);
    put_be(h + 40, at.map_offset, 8);
    put_be(h + 48, at.metadata_offset, 8);
    put_be(h + 56, at.hunk_size, 4);
    put_be(h + 60, at.unit_size, 4);
    put_digest(h, 64, recipe.raw_sha1);
    put_digest(h, 84, recipe.sha1);
    put_digest(h, 104, recipe.parent_sha1);
}

constexpr std::size_t NO_FIELD = 0;

struct VersionLayout {
    std::uint32_t header_length;
    void (*write_header)(const ImageRecipe&, const Placement&, std::uint8_t*);
    // Where the header keeps the digests that Digests::Correct and Wrong replace.
    std::size_t md5_offset, sha1_offset, raw_sha1_offset;
};

// Indexed by version; row 0 is no version.
constexpr VersionLayout version_layouts[] = {
    {0, nullptr, NO_FIELD, NO_FIELD, NO_FIELD},
    {76, write_header_v1_v2, 44, NO_FIELD, NO_FIELD},
    {80, write_header_v1_v2, 44, NO_FIELD, NO_FIELD},
    {120, write_header_v3, 44, 80, NO_FIELD},
    {108, write_header_v4, NO_FIELD, 48, 88},
    {124, write_header_v5, NO_FIELD, 84, 64},
};
constexpr auto NEWEST_VERSION = static_cast<std::uint32_t>(std::size(version_layouts) - 1);
// The first version with four compressor slots, a unit size and its own kind of map.
constexpr std::uint32_t SLOTTED_VERSION = 5;

// ---- Hunk encoding ---------------------------------------------------------------------

// The bytes a data hunk leaves in the file: compressed with the codec of `slot`, or stored.
struct HunkBytes {
    int slot = STORED_SLOT;
    Bytes bytes;
};

// Slots whose codecs an Auto hunk tries, in slot order; a codec that several slots name is
// tried once, under the first of them. A version 5 image whose slot 0 is empty has the plain
// map, which names no codec, whatever the other slots hold.
std::vector<int> candidate_slots(const ImageRecipe& recipe) {
    std::vector<int> slots;
    if (recipe.compressors[0] == 0) return slots;
    const std::size_t used = recipe.version < SLOTTED_VERSION ? 1 : recipe.compressors.size();
    for (std::size_t slot = 0; slot < used; ++slot) {
        const std::uint32_t codec = recipe.compressors[slot];
        if (codec == 0) continue;
        bool seen = false;
        for (int earlier : slots)
            seen = seen || recipe.compressors[static_cast<std::size_t>(earlier)] == codec;
        if (!seen) slots.push_back(static_cast<int>(slot));
    }
    return slots;
}

HunkBytes encode_data_hunk(const ImageRecipe& recipe, const Hunk& hunk, std::size_t index,
                           std::uint32_t hunk_size, const std::vector<int>& candidates) {
    if (hunk.data.size() != hunk_size)
        refuse("hunk " + std::to_string(index) + " holds " + std::to_string(hunk.data.size()) +
               " bytes, not the hunk size " + std::to_string(hunk_size));
    HunkBytes result;
    switch (hunk.form) {
        case HunkForm::Auto:
            for (int slot : candidates) {
                std::optional<Bytes> encoded = encode_hunk(
                    recipe.compressors[static_cast<std::size_t>(slot)], hunk.data.data(), hunk_size);
                const std::size_t best =
                    result.slot == STORED_SLOT ? hunk_size : result.bytes.size();
                if (encoded && encoded->size() < best) result = {slot, std::move(*encoded)};
            }
            if (result.slot == STORED_SLOT) result.bytes = hunk.data;
            break;
        case HunkForm::Compressed: {
            result.slot = recipe.version >= SLOTTED_VERSION ? hunk.slot : 0;
            if (result.slot < 0 || static_cast<std::size_t>(result.slot) >= recipe.compressors.size())
                refuse("hunk " + std::to_string(index) + " names compressor slot " +
                       std::to_string(result.slot));
            if (hunk.payload) break;  // the payload takes the place of whatever we would encode
            std::optional<Bytes> encoded =
                encode_hunk(recipe.compressors[static_cast<std::size_t>(result.slot)],
                            hunk.data.data(), hunk_size);
            if (!encoded)
                refuse("the codec of slot " + std::to_string(result.slot) +
                       " cannot encode hunk " + std::to_string(index));
            result.bytes = std::move(*encoded);
            break;
        }
        case HunkForm::Stored:
            result.bytes = hunk.data;
            break;
        default:
            refuse("hunk " + std::to_string(index) + " has no data form");
    }
    if (hunk.payload) result.bytes = *hunk.payload;
    return result;
}

// Encodes every data hunk of the ImageRecipe; hunks of the reference forms get an empty result.
// Threads take hunks by a shared counter and each writes only its own results, so the outcome
// is the same for any number of threads; the first failure by hunk order is rethrown.
std::vector<HunkBytes> encode_hunks(const ImageRecipe& recipe, std::uint32_t hunk_size) {
    const std::vector<int> candidates = candidate_slots(recipe);
    const std::size_t count = recipe.hunks.size();
    std::vector<HunkBytes> results(count);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            if (!is_data_form(recipe.hunks[i].form)) continue;
            try {
                results[i] = encode_data_hunk(recipe, recipe.hunks[i], i, hunk_size, candidates);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(std::max(1u, recipe.jobs), count);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return results;
}

// ---- CRC-32 of versions 3 and 4 --------------------------------------------------------

std::uint32_t crc32_of(const Bytes& bytes) {
    return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The hunk a pattern entry reads as: its 8 bytes, most significant first, over and over.
Bytes pattern_bytes(std::uint64_t pattern, std::uint32_t hunk_size) {
    Bytes bytes(hunk_size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(pattern >> (56 - 8 * (i % 8)));
    return bytes;
}

// The CRC-32 of the bytes hunk `index` reads as, copies followed to the hunk they lead to.
// None for a copy chain that leaves the image or goes round in a circle: such an image exists
// only to be refused, and its entries get 0.
std::optional<std::uint32_t> content_crc32(const ImageRecipe& recipe, std::size_t index,
                                           std::uint32_t hunk_size) {
    for (std::size_t steps = 0; steps <= recipe.hunks.size(); ++steps) {
        const Hunk& hunk = recipe.hunks[index];
        switch (hunk.form) {
            case HunkForm::CopyHunk:
                if (hunk.reference >= recipe.hunks.size()) return std::nullopt;
                index = static_cast<std::size_t>(hunk.reference);
                continue;
            case HunkForm::Pattern:
                return crc32_of(pattern_bytes(hunk.reference, hunk_size));
            case HunkForm::FromParent:
                if (hunk.data.size() == hunk_size) return crc32_of(hunk.data);
                if (hunk.crc32) return *hunk.crc32;
                refuse("hunk " + std::to_string(index) +
                       ": a parent reference needs the parent's hunk_size bytes or a crc32");
            default:
                return crc32_of(hunk.data);
        }
    }
    return std::nullopt;
}

// ---- Metadata --------------------------------------------------------------------------

// Appends the chain, each entry right after the previous one and linked to it, and returns
// the offset of the first entry (0 for none).
std::uint64_t append_metadata(const std::vector<MetadataEntry>& entries, BuiltImage& image) {
    Bytes& out = image.bytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MetadataEntry& entry = entries[i];
        if (entry.data.size() >= METADATA_LENGTH_LIMIT)
            refuse("metadata entry " + std::to_string(i) + " is too long");
        const std::uint64_t offset = out.size();
        const std::uint64_t next =
            i + 1 < entries.size() ? offset + METADATA_HEADER_BYTES + entry.data.size() : 0;
        image.layout.metadata_offset.push_back(offset);
        out.resize(offset + METADATA_HEADER_BYTES);
        put(out, offset, entry.tag, 4);
        put(out, offset + 4, entry.flags, 1);
        put(out, offset + 5, entry.data.size(), 3);
        put(out, offset + 8, next, 8);
        append(out, entry.data);
    }
    return entries.empty() ? 0 : image.layout.metadata_offset.front();
}

// ---- Bodies ----------------------------------------------------------------------------

std::uint32_t hunk_count_of(const ImageRecipe& recipe) {
    if (recipe.hunks.size() >= V5_POSITION_LIMIT) refuse("too many hunks");
    return static_cast<std::uint32_t>(recipe.hunks.size());
}

std::uint64_t logical_size_of(const ImageRecipe& recipe, std::uint32_t hunk_size) {
    return recipe.logical_size != 0 ? recipe.logical_size
                                  : std::uint64_t{hunk_size} * recipe.hunks.size();
}

Geometry geometry_v1_v2(const ImageRecipe& recipe) {
    Geometry g;
    g.sector_bytes = recipe.version == 1 ? V1_SECTOR_BYTES : recipe.bytes_per_sector;
    if (g.sector_bytes == 0) refuse("zero bytes per sector");
    g.sectors_per_hunk = recipe.sectors_per_hunk;
    if (g.sectors_per_hunk == 0) {
        if (recipe.hunk_size == 0 || recipe.hunk_size % g.sector_bytes != 0)
            refuse("the hunk size is not a whole number of sectors");
        g.sectors_per_hunk = recipe.hunk_size / g.sector_bytes;
    }
    const std::uint64_t hunk_size = std::uint64_t{g.sectors_per_hunk} * g.sector_bytes;
    if (recipe.hunk_size != 0 && recipe.hunk_size != hunk_size)
        refuse("the hunk size differs from sectors per hunk times the sector length");
    if (hunk_size > UINT32_MAX) refuse("the hunk size does not fit in 32 bits");
    g.cylinders = recipe.cylinders;
    g.heads = recipe.heads;
    g.sectors_per_track = recipe.sectors_per_track;
    if (g.cylinders == 0 && g.heads == 0 && g.sectors_per_track == 0) {
        g.cylinders = hunk_count_of(recipe);
        g.heads = 1;
        g.sectors_per_track = g.sectors_per_hunk;
    }
    return g;
}

// Versions 1-4: header, the table of entries, the end marker, the hunk data, the metadata.
Placement write_body_v1_v4(const ImageRecipe& recipe, BuiltImage& image) {
    Placement at;
    const bool short_entries = recipe.version <= 2;
    if (short_entries) {
        at.geometry = geometry_v1_v2(recipe);
        at.hunk_size = at.geometry.sectors_per_hunk * at.geometry.sector_bytes;
        if (!recipe.metadata.empty()) refuse("version 1 and 2 headers have no metadata chain");
    } else {
        at.hunk_size = recipe.hunk_size;
        if (at.hunk_size == 0) refuse("zero hunk size");
    }
    at.hunk_count = hunk_count_of(recipe);
    at.logical_size = logical_size_of(recipe, at.hunk_size);

    const std::uint32_t entry_bytes = short_entries ? MAP_ENTRY_BYTES_V1_V2 : MAP_ENTRY_BYTES_V3_V4;
    Bytes& out = image.bytes;
    Layout& layout = image.layout;
    layout.map_offset = out.size();
    layout.map_length = std::uint64_t{entry_bytes} * at.hunk_count;
    layout.end_marker_offset = layout.map_offset + layout.map_length;
    out.resize(layout.end_marker_offset + entry_bytes);
    std::memcpy(out.data() + layout.end_marker_offset, MAP_END_MARKER, entry_bytes);

    std::vector<HunkBytes> encoded = encode_hunks(recipe, at.hunk_size);
    layout.hunk_offset.assign(at.hunk_count, 0);
    layout.hunk_length.assign(at.hunk_count, 0);
    for (std::size_t i = 0; i < at.hunk_count; ++i) {
        const Hunk& hunk = recipe.hunks[i];
        std::uint64_t offset = hunk.reference;
        std::uint64_t length = 0;
        EntryType type = EntryType::Invalid;
        switch (hunk.form) {
            case HunkForm::Auto:
            case HunkForm::Compressed:
            case HunkForm::Stored:
                type = encoded[i].slot == STORED_SLOT ? EntryType::Stored : EntryType::Compressed;
                offset = out.size();
                length = encoded[i].bytes.size();
                append(out, encoded[i].bytes);
                Bytes().swap(encoded[i].bytes);
                layout.hunk_offset[i] = offset;
                layout.hunk_length[i] = static_cast<std::uint32_t>(length);
                break;
            case HunkForm::Pattern:
                type = EntryType::Pattern;
                break;
            case HunkForm::CopyHunk:
                type = EntryType::CopyHunk;
                break;
            case HunkForm::FromParent:
                type = EntryType::FromParent;
                break;
            case HunkForm::Zero:
                refuse("hunk " + std::to_string(i) + ": zero hunks exist only in version 5");
        }
        const std::uint64_t entry = layout.map_offset + i * entry_bytes;
        if (short_entries) {
            // Versions 1 and 2 carry no type: the length alone tells stored from compressed.
            if (type != EntryType::Stored && type != EntryType::Compressed)
                refuse("hunk " + std::to_string(i) + ": versions 1 and 2 store data only");
            if (length >= V1_V2_LENGTH_LIMIT || offset >= V1_V2_OFFSET_LIMIT)
                refuse("hunk " + std::to_string(i) + " does not fit an 8-byte map entry");
            put(out, entry, length << V1_V2_LENGTH_SHIFT | offset, 8);
        } else {
            if (length >= V3_V4_LENGTH_LIMIT)
                refuse("hunk " + std::to_string(i) + " is too long for a 24-bit length");
            const std::uint32_t crc =
                hunk.crc32 ? *hunk.crc32 : content_crc32(recipe, i, at.hunk_size).value_or(0);
            const std::uint8_t flags = static_cast<std::uint8_t>(
                static_cast<std::uint8_t>(type) | (hunk.no_crc ? EntryFlag::NoCrc : 0));
            put(out, entry, offset, 8);
            put(out, entry + 8, crc, 4);
            put(out, entry + 12, length & 0xffff, 2);
            put(out, entry + 14, length >> 16, 1);
            put(out, entry + 15, flags, 1);
        }
    }
    at.metadata_offset = append_metadata(recipe.metadata, image);
    return at;
}

// The sizes of a version 5 image, which states its hunk and unit sizes itself.
Placement v5_placement(const ImageRecipe& recipe) {
    Placement at;
    at.hunk_size = recipe.hunk_size;
    if (at.hunk_size == 0) refuse("zero hunk size");
    at.unit_size = recipe.unit_size != 0 ? recipe.unit_size : at.hunk_size;
    at.hunk_count = hunk_count_of(recipe);
    at.logical_size = logical_size_of(recipe, at.hunk_size);
    return at;
}

// Version 5 without codecs: header, the 4-byte hunk positions, the metadata, then every
// stored hunk at a multiple of the hunk size (a position counts in hunks). A copy points at
// the same position as the hunk it copies.
Placement write_body_v5_plain(const ImageRecipe& recipe, BuiltImage& image) {
    Placement at = v5_placement(recipe);

    Bytes& out = image.bytes;
    Layout& layout = image.layout;
    at.map_offset = layout.map_offset = out.size();
    layout.map_length = std::uint64_t{V5_RAW_ENTRY_BYTES} * at.hunk_count;
    const std::uint64_t map_end = layout.map_offset + layout.map_length;
    out.resize(map_end);
    at.metadata_offset = append_metadata(recipe.metadata, image);

    std::vector<HunkBytes> encoded = encode_hunks(recipe, at.hunk_size);
    std::vector<std::uint64_t> position(at.hunk_count, 0);
    layout.hunk_offset.assign(at.hunk_count, 0);
    layout.hunk_length.assign(at.hunk_count, 0);
    for (std::size_t i = 0; i < at.hunk_count; ++i) {
        const Hunk& hunk = recipe.hunks[i];
        if (hunk.form == HunkForm::Compressed || hunk.form == HunkForm::Pattern)
            refuse("hunk " + std::to_string(i) + ": an image without codecs stores hunks only");
        if (!is_data_form(hunk.form)) continue;
        const std::uint64_t offset = align_up(out.size(), at.hunk_size);
        position[i] = offset / at.hunk_size;
        if (position[i] >= V5_POSITION_LIMIT) refuse("hunk " + std::to_string(i) + " lies too far");
        out.resize(offset);
        append(out, encoded[i].bytes);
        layout.hunk_offset[i] = offset;
        layout.hunk_length[i] = static_cast<std::uint32_t>(encoded[i].bytes.size());
        Bytes().swap(encoded[i].bytes);
    }
    for (std::size_t i = 0; i < at.hunk_count; ++i) {
        std::size_t source = i;
        for (std::size_t steps = 0; recipe.hunks[source].form == HunkForm::CopyHunk; ++steps) {
            if (recipe.hunks[source].reference >= at.hunk_count || steps == at.hunk_count)
                refuse("hunk " + std::to_string(i) + " copies no stored hunk");
            source = static_cast<std::size_t>(recipe.hunks[source].reference);
        }
        put(out, layout.map_offset + i * V5_RAW_ENTRY_BYTES, position[source], 4);
    }
    // The reader refuses a map that ends at the end of the file.
    if (out.size() == map_end) out.push_back(0);
    return at;
}

// Version 5 with codecs: header, the compressed and stored hunks back to back in hunk order,
// the metadata, then the map header and the bit-packed map.
Placement write_body_v5_codecs(const ImageRecipe& recipe, BuiltImage& image) {
    Placement at = v5_placement(recipe);

    Bytes& out = image.bytes;
    Layout& layout = image.layout;
    const std::uint64_t first_offset = out.size();
    std::vector<HunkBytes> encoded = encode_hunks(recipe, at.hunk_size);
    std::vector<V5MapEntry> entries(at.hunk_count);
    layout.hunk_offset.assign(at.hunk_count, 0);
    layout.hunk_length.assign(at.hunk_count, 0);
    for (std::size_t i = 0; i < at.hunk_count; ++i) {
        const Hunk& hunk = recipe.hunks[i];
        V5MapEntry& entry = entries[i];
        entry = V5MapEntry{};
        switch (hunk.form) {
            case HunkForm::Auto:
            case HunkForm::Compressed:
            case HunkForm::Stored: {
                const Bytes& bytes = encoded[i].bytes;
                const bool stored = encoded[i].slot == STORED_SLOT;
                // A stored entry's length is implied, so the bytes must be a whole hunk for the
                // offsets implied after it to stay right.
                if (stored && bytes.size() != at.hunk_size)
                    refuse("hunk " + std::to_string(i) + ": a stored payload must be a whole hunk");
                if (!stored && bytes.size() >= V5_LENGTH_LIMIT)
                    refuse("hunk " + std::to_string(i) + " is too long for a 24-bit length");
                entry.type = static_cast<std::uint8_t>(stored ? V5EntryType::Stored
                                                              : V5EntryType(encoded[i].slot));
                // The map keeps 24 bits of a length; a stored hunk's is the hunk size's low bits.
                entry.length = static_cast<std::uint32_t>(bytes.size() % V5_LENGTH_LIMIT);
                entry.offset = out.size();
                entry.crc = hunk.crc.value_or(
                    crc16_ccitt(hunk.data.data(), static_cast<std::uint32_t>(hunk.data.size())));
                layout.hunk_offset[i] = entry.offset;
                layout.hunk_length[i] = static_cast<std::uint32_t>(bytes.size());
                append(out, bytes);
                Bytes().swap(encoded[i].bytes);
                break;
            }
            case HunkForm::CopyHunk:
                entry.type = static_cast<std::uint8_t>(V5EntryType::CopyHunk);
                entry.offset = hunk.reference;
                break;
            case HunkForm::FromParent:
                entry.type = static_cast<std::uint8_t>(V5EntryType::FromParent);
                entry.offset = hunk.reference;
                break;
            case HunkForm::Pattern:
            case HunkForm::Zero:
                refuse("hunk " + std::to_string(i) +
                       ": pattern and zero hunks do not exist in an image with codecs");
        }
    }
    at.metadata_offset = append_metadata(recipe.metadata, image);

    at.map_offset = layout.map_offset = out.size();
    const Bytes map = encode_map_v5(entries, first_offset, at.hunk_size, at.unit_size,
                                    recipe.map_shortcuts);
    layout.map_length = map.size() - V5_MAP_HEADER_BYTES;
    append(out, map);
    return at;
}

template <std::size_t N>
void put_digest_at(std::uint8_t* header, std::size_t offset, std::array<std::uint8_t, N> digest,
                   bool wrong) {
    if (offset == NO_FIELD) return;
    if (wrong) digest[0] = static_cast<std::uint8_t>(~digest[0]);
    put_digest(header, offset, digest);
}

void write_digests(const ImageRecipe& recipe, const VersionLayout& version, std::uint8_t* header) {
    const ImageDigests digests = image_digests(recipe);
    const bool wrong = recipe.digests == Digests::Wrong;
    put_digest_at(header, version.md5_offset, digests.md5, wrong);
    put_digest_at(header, version.sha1_offset, digests.sha1, wrong);
    put_digest_at(header, version.raw_sha1_offset, digests.raw_sha1, wrong);
}

}  // namespace

BuiltImage build_image(const ImageRecipe& recipe) {
    if (recipe.version == 0 || recipe.version > NEWEST_VERSION)
        refuse("no version " + std::to_string(recipe.version));
    const VersionLayout& version = version_layouts[recipe.version];
    const bool crc32_entries = recipe.version == 3 || recipe.version == 4;
    for (std::size_t i = 0; i < recipe.hunks.size(); ++i)
        if (!crc32_entries && (recipe.hunks[i].crc32 || recipe.hunks[i].no_crc))
            refuse("hunk " + std::to_string(i) + ": only versions 3 and 4 carry a CRC-32 and NoCrc");
    BuiltImage image;
    image.bytes.assign(version.header_length, 0);
    image.layout.header_length = version.header_length;

    Placement at;
    if (recipe.version < SLOTTED_VERSION)
        at = write_body_v1_v4(recipe, image);
    else if (recipe.compressors[0] == 0)
        at = write_body_v5_plain(recipe, image);
    else
        at = write_body_v5_codecs(recipe, image);

    std::memcpy(image.bytes.data(), HEADER_MAGIC, HEADER_MAGIC_BYTES);
    put(image.bytes, HEADER_LENGTH_OFFSET, version.header_length, 4);
    put(image.bytes, HEADER_VERSION_OFFSET, recipe.version, 4);
    version.write_header(recipe, at, image.bytes.data());
    if (recipe.digests != Digests::AsGiven) write_digests(recipe, version, image.bytes.data());
    return image;
}

Bytes image_data(const ImageRecipe& recipe) {
    std::uint32_t hunk_size = recipe.hunk_size;
    std::uint64_t logical_size = 0;
    if (recipe.version <= 2) {
        const Geometry g = geometry_v1_v2(recipe);
        hunk_size = g.sectors_per_hunk * g.sector_bytes;
        logical_size = std::uint64_t{g.cylinders} * g.heads * g.sectors_per_track * g.sector_bytes;
    } else {
        logical_size = logical_size_of(recipe, hunk_size);
    }
    if (logical_size > std::uint64_t{hunk_size} * recipe.hunks.size())
        refuse("the logical size is beyond the hunks");
    Bytes data;
    data.reserve(static_cast<std::size_t>(logical_size));
    for (std::size_t i = 0; i < recipe.hunks.size() && data.size() < logical_size; ++i) {
        std::size_t source = i;
        for (std::size_t steps = 0; recipe.hunks[source].form == HunkForm::CopyHunk; ++steps) {
            if (recipe.hunks[source].reference >= recipe.hunks.size() || steps == recipe.hunks.size())
                refuse("hunk " + std::to_string(i) + " copies no hunk with data");
            source = static_cast<std::size_t>(recipe.hunks[source].reference);
        }
        const Hunk& hunk = recipe.hunks[source];
        if (hunk.form == HunkForm::FromParent)
            refuse("hunk " + std::to_string(i) + " comes from a parent, whose data is not here");
        const Bytes zeros = hunk.form == HunkForm::Zero ? Bytes(hunk_size, 0) : Bytes();
        const Bytes& bytes = hunk.form == HunkForm::Zero ? zeros : hunk.data;
        if (bytes.size() != hunk_size)
            refuse("hunk " + std::to_string(i) + " does not hold the hunk size");
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(hunk_size, logical_size - data.size()));
        data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return data;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// ---- CD-ROM content --------------------------------------------------------------------

namespace {

Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

}  // namespace

Bytes cht2_text(int track, const std::string& type, int frames, int pregap, int postgap,
                const std::string& subtype, const std::string& pregap_type,
                const std::string& pregap_subtype) {
    return text_bytes("TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:" +
                      subtype + " FRAMES:" + std::to_string(frames) +
                      " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pregap_type +
                      " PGSUB:" + pregap_subtype + " POSTGAP:" + std::to_string(postgap));
}

Bytes chtr_text(int track, const std::string& type, int frames, const std::string& subtype) {
    return text_bytes("TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:" +
                      subtype + " FRAMES:" + std::to_string(frames));
}

ImageRecipe cd_image_recipe(const Bytes& frames, const std::string& track_type,
                        std::array<std::uint32_t, 4> compressors, std::uint32_t frames_per_hunk,
                        std::uint32_t version) {
    if (version < 3 || version > NEWEST_VERSION)
        refuse("a CD image needs a metadata chain (versions 3 to 5)");
    if (frames.size() % CD_FRAME_BYTES != 0) refuse("the frames are not whole 2448-byte frames");
    if (frames_per_hunk == 0) refuse("zero frames per hunk");
    const std::size_t frame_count = frames.size() / CD_FRAME_BYTES;
    const std::size_t hunk_bytes = std::size_t{frames_per_hunk} * CD_FRAME_BYTES;
    if (hunk_bytes > UINT32_MAX || frame_count > INT32_MAX) refuse("the CD image is too large");

    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = static_cast<std::uint32_t>(hunk_bytes);
    recipe.unit_size = version >= SLOTTED_VERSION ? CD_FRAME_BYTES : 0;
    recipe.compressors = compressors;
    if (version < SLOTTED_VERSION) recipe.compressors = {compressors[0], 0, 0, 0};
    recipe.metadata.push_back(
        {TAG_CHT2, 0x01, cht2_text(1, track_type, static_cast<int>(frame_count))});
    for (std::size_t start = 0; start < frames.size(); start += hunk_bytes) {
        Hunk hunk;
        hunk.data.assign(hunk_bytes, 0);
        const std::size_t length = std::min(hunk_bytes, frames.size() - start);
        std::memcpy(hunk.data.data(), frames.data() + start, length);
        recipe.hunks.push_back(std::move(hunk));
    }
    recipe.logical_size = std::uint64_t{hunk_bytes} * recipe.hunks.size();
    return recipe;
}

}  // namespace testimg
