// SPDX-License-Identifier: BSD-3-Clause
// The test image builder: writes CHD images of versions 1 to 5 from a description.
//
// A test describes the image (version, sizes, compressor slots, digests, metadata chain) and
// its hunks, each with its decoded bytes and how it is to be stored; build_image lays out the
// header, the hunk map (plain tables with their end marker for versions 1-4, plain or
// bit-packed Huffman-coded for version 5), the hunk data and the metadata chain, and reports
// where each part landed so that tests can damage exactly the byte they mean.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/encoders.h"


namespace testimg {

enum class HunkForm {
    Auto,        // v5 with codecs: smallest result among the slots, else stored;
                 // v1-4: compressed with slot 0 when smaller, else stored; v5 without codecs: stored
    Compressed,  // with `slot` (v5) or slot 0 (v1-4), even when not smaller; note that the
                 // reader takes compressed bytes longer than hunk_size only from a precached
                 // image, and that in v1-2 a length of exactly hunk_size reads as stored
    Stored,
    Pattern,     // v1-4: `reference` is the 8-byte pattern (the data must repeat it)
    CopyHunk,    // `reference` is the hunk index to copy
    FromParent,  // v1-4 and v5 without codecs: parent hunk; v5 with codecs: parent unit in `reference`
    Zero,        // v5 without codecs: map entry 0 (zeros, or the parent's hunk)
};

// Versions 3 and 4 write the CRC-32 of the bytes each hunk reads as into every map entry: of
// the data, of the repeated pattern, of the copied hunk's bytes, and for a parent reference of
// `data`, the parent's bytes, which the builder cannot know otherwise (give them or `crc32`).
struct Hunk {
    Bytes data;  // decoded bytes, hunk_size of them (reference forms: ignored, except that
                 // v3-4 FromParent takes its CRC-32 from them)
    HunkForm form = HunkForm::Auto;
    int slot = 0;                // Compressed: which compressor slot
    std::uint64_t reference = 0;  // CopyHunk / FromParent / Pattern
    std::optional<Bytes> payload;  // replaces the stored bytes (to damage a hunk)
    std::optional<std::uint16_t> crc;  // v5: replaces the CRC-16 written in the map
    std::optional<std::uint32_t> crc32;  // v3-4: replaces the CRC-32 written in the map
    bool no_crc = false;                 // v3-4: the entry carries the NoCrc flag
};

// A hunk of decoded bytes stored in `form` (with `slot` for Compressed).
inline Hunk data_hunk(Bytes data, HunkForm form = HunkForm::Auto, int slot = 0) {
    Hunk hunk;
    hunk.data = std::move(data);
    hunk.form = form;
    hunk.slot = slot;
    return hunk;
}

// A hunk that refers to another: CopyHunk, FromParent or Zero (`data`: see Hunk).
inline Hunk reference_hunk(HunkForm form, std::uint64_t reference, Bytes data = {}) {
    Hunk hunk;
    hunk.form = form;
    hunk.reference = reference;
    hunk.data = std::move(data);
    return hunk;
}

struct MetadataEntry {
    std::uint32_t tag = 0;
    std::uint8_t flags = 0x01;
    Bytes data;
};

// Which digests build_image writes into the header.
enum class Digests {
    AsGiven,  // the recipe's md5, sha1 and raw_sha1 fields, as they are
    Correct,  // those the version records, computed from the data and the metadata
    Wrong,    // the correct ones with the first byte of each inverted
};

struct ImageRecipe {
    std::uint32_t version = 5;
    std::uint32_t hunk_size = 0;
    std::uint32_t unit_size = 0;      // v5 only; v1-4 derive it from the metadata
    std::uint64_t logical_size = 0;   // 0: hunks × hunk_size (v3-5)
    std::array<std::uint32_t, 4> compressors{};  // v1-4 use slot 0
    std::uint32_t flags = 0;          // v1-4
    // v1-2 geometry; v2 also stores bytes per sector
    std::uint32_t cylinders = 0, heads = 0, sectors_per_track = 0, sectors_per_hunk = 0;
    std::uint32_t bytes_per_sector = 512;
    std::array<std::uint8_t, 16> md5{}, parent_md5{};
    std::array<std::uint8_t, 20> sha1{}, raw_sha1{}, parent_sha1{};
    std::vector<MetadataEntry> metadata;  // chained in this order
    std::vector<Hunk> hunks;
    // v5: use RepeatShort/RepeatLong runs and CopySame/CopyNext/FromParent* shortcut symbols
    // wherever they apply (off: every entry gets its own explicit symbol and fields).
    bool map_shortcuts = true;
    // Threads that encode the hunks; the image does not depend on it.
    unsigned jobs = 1;
    Digests digests = Digests::AsGiven;
};

// The digests an image of the recipe records when they are correct. "The data" is the first
// logical_size bytes of the decoded hunks in order. Versions 1 to 3 record the MD5 of the data
// in `md5`; version 3 also its SHA-1 in `sha1`; versions 4 and 5 the SHA-1 of the data in
// `raw_sha1` and in `sha1` the overall SHA-1: the SHA-1 of the data's SHA-1 followed by, in
// ascending byte order, one 24-byte record per metadata entry with flag 0x01 (its tag as 4
// big-endian bytes, then the SHA-1 of its data). Fields a version does not record stay zero.
// Hunks that come from a parent have no data here: such recipes are refused.
struct ImageDigests {
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{}, raw_sha1{};
};
ImageDigests image_digests(const ImageRecipe& recipe);

// The decoded data of the recipe's image: its first logical_size bytes.
Bytes image_data(const ImageRecipe& recipe);

// Where the parts of a built image lie in the file, for tests that damage or cut them.
struct Layout {
    std::uint64_t header_length = 0;
    std::uint64_t map_offset = 0;         // v1-4: right after the header
    std::uint64_t map_length = 0;         // bytes of entries (v1-4, v5 plain), or of the
                                          // bit-packed map after its 16-byte header (v5)
    std::uint64_t end_marker_offset = 0;  // v1-4
    std::vector<std::uint64_t> hunk_offset;  // file offset of each hunk's stored bytes (0: none)
    std::vector<std::uint32_t> hunk_length;  // their length
    std::vector<std::uint64_t> metadata_offset;  // each metadata entry's header
};

struct BuiltImage {
    Bytes bytes;
    Layout layout;
};

BuiltImage build_image(const ImageRecipe& recipe);

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// ---- CD-ROM content --------------------------------------------------------------------

// Track texts as a CD image carries them, with their terminating zero byte. The pregap's type
// and subtype default to the words an authoring tool writes for a data track; a type that
// begins with "V" says the pregap's frames are stored in the track.
Bytes cht2_text(int track, const std::string& type, int frames, int pregap = 0,
                int postgap = 0, const std::string& subtype = "NONE",
                const std::string& pregap_type = "MODE1", const std::string& pregap_subtype = "RW");
Bytes chtr_text(int track, const std::string& type, int frames,
                const std::string& subtype = "NONE");

enum class SectorMode {
    Mode1,       // MODE1_RAW: sync, header, 2048 user bytes, EDC, zero fill, P/Q parity
    Mode2Form1,  // MODE2_RAW: sync, header, subheader, 2048 user bytes, EDC, P/Q parity
    Audio,       // 2352 bytes of samples, no structure
};

// A 2448-byte frame: a 2352-byte sector at address `lba` holding `user` (2048 bytes for the
// data modes, 2352 for audio), then 96 bytes of subcode.
Bytes cd_frame(SectorMode mode, std::uint32_t lba, const std::uint8_t* user);

// EDC of CD-ROM sectors (CRC-32, polynomial 0x8001801B, reflected).
std::uint32_t cd_edc(const std::uint8_t* data, std::size_t length);

// A single-track CD image over `frames` (whole 2448-byte frames): unit size 2448, CHT2 text of
// `track_type`, hunks of `frames_per_hunk` frames (the last one zero-padded), stored in form
// `form` with the given compressor slots.
ImageRecipe cd_image_recipe(const Bytes& frames, const std::string& track_type,
                        std::array<std::uint32_t, 4> compressors, std::uint32_t frames_per_hunk = 8,
                        std::uint32_t version = 5);

// ---- DVD and hard-disk content ---------------------------------------------------------

inline constexpr std::uint32_t DVD_SECTOR_BYTES = 2048;

// A DVD image over `sectors` (whole 2048-byte sectors): an empty `DVD ` metadata entry,
// 2048-byte units (version 5), hunks of `sectors_per_hunk` sectors, the last one zero-padded
// and the logical size exactly the sectors.
ImageRecipe dvd_image_recipe(const Bytes& sectors, std::array<std::uint32_t, 4> compressors,
                             std::uint32_t sectors_per_hunk = 8, std::uint32_t version = 5);

struct DiskGeometry {
    std::uint32_t cylinders = 0, heads = 0, sectors = 0, bytes_per_sector = 512;
};

// The `GDDD` text of a hard disk, with its terminating zero byte.
Bytes gddd_text(const DiskGeometry& geometry);

// A hard-disk image of `data` (exactly cylinders × heads × sectors × bytes per sector bytes),
// hunks of `sectors_per_hunk` sectors. Versions 3 to 5 carry the geometry as `GDDD` text (and
// version 5 the sector as unit); versions 1 and 2 carry it in the header.
ImageRecipe hard_disk_image_recipe(const Bytes& data, const DiskGeometry& geometry,
                                   std::array<std::uint32_t, 4> compressors,
                                   std::uint32_t sectors_per_hunk = 8, std::uint32_t version = 5);

}  // namespace testimg
