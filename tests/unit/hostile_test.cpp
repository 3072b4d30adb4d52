// SPDX-License-Identifier: BSD-3-Clause
// Hostile images: files broken in the ways a downloaded file can be. Cut short at any part,
// fields that point outside the file, compressed lengths beyond the hunk, copy chains and
// metadata chains that go round in circles, hunk counts far beyond what the file holds,
// parents whose geometry does not fit, and codec streams damaged at their start, middle and
// end. Each one is refused with its own error code, by the open or by the read or lookup that
// meets the damage; nothing else about the image goes wrong, and nothing takes long.
//
// Every case starts from a small valid image of one version and map form, built by the test
// image builder, and changes one thing; the builder's Layout says where each part lies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/map_v5_writer.h"
#include "support/memory_source.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using namespace testimg;

constexpr std::uint32_t DISK_HUNK = 4096;
constexpr std::uint32_t TRACK_FRAMES = 4;
constexpr std::uint32_t FRAMES_PER_HUNK = 2;
constexpr std::uint32_t CD_HUNK = FRAMES_PER_HUNK * CD_FRAME_BYTES;
constexpr std::uint32_t TRACK_BUFFER = 512;  // the converter's track text buffer

// ---- Opening images from bytes -----------------------------------------------------------

struct Opened : MemoryImage {
    using MemoryImage::MemoryImage;
    ErrorCode look_up(std::uint32_t tag, std::uint32_t index) const {
        char text[TRACK_BUFFER] = {};
        return image_metadata(image, tag, index, text, TRACK_BUFFER - 1, nullptr, nullptr, nullptr);
    }
};

// ---- The valid images the cases start from -----------------------------------------------

enum Kind { V1, V2, V3, V4, V5_PLAIN, V5_CODECS, KINDS };
const char* const KIND_NAMES[KINDS] = {"version 1", "version 2", "version 3 cdzl",
                                       "version 4 cdlz", "version 5 without codecs",
                                       "version 5 cdzs"};

// Raw Mode 1 sectors around sample text, as a CD image holds them.
Bytes track_frames() {
    const Bytes user = mixed_sample(TRACK_FRAMES * 2048, 31);
    Bytes frames;
    for (std::uint32_t i = 0; i < TRACK_FRAMES; ++i) {
        const Bytes frame = cd_frame(SectorMode::Mode1, i, user.data() + i * 2048);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// Versions 1 and 2: a hard-disk image of compressed and stored hunks. Versions 3 to 5: a
// single-track CD image of two hunks with its CHT2 entry.
ImageRecipe base_recipe(Kind kind) {
    if (kind == V1 || kind == V2) {
        ImageRecipe recipe;
        recipe.version = kind == V1 ? 1 : 2;
        recipe.hunk_size = DISK_HUNK;
        recipe.bytes_per_sector = kind == V1 ? 512 : 2048;
        recipe.compressors = {kind == V1 ? CODEC_LEGACY_ZLIB : CODEC_LEGACY_ZLIB_PLUS, 0, 0, 0};
        recipe.hunks = {data_hunk(mixed_sample(DISK_HUNK, 1), HunkForm::Compressed),
                      data_hunk(mixed_sample(DISK_HUNK, 2), HunkForm::Stored),
                      data_hunk(mixed_sample(DISK_HUNK, 3), HunkForm::Compressed)};
        return recipe;
    }
    const std::uint32_t codec = kind == V3 ? CODEC_CDZL : kind == V4 ? CODEC_CDLZ
                                : kind == V5_CODECS                 ? CODEC_CDZS
                                                                    : CODEC_NONE;
    const std::uint32_t version = kind == V3 ? 3 : kind == V4 ? 4 : 5;
    ImageRecipe recipe =
        cd_image_recipe(track_frames(), "MODE1_RAW", {codec, 0, 0, 0}, FRAMES_PER_HUNK, version);
    for (Hunk& hunk : recipe.hunks) hunk.form = codec == CODEC_NONE ? HunkForm::Stored : HunkForm::Compressed;
    return recipe;
}

Bytes cut(const BuiltImage& image, std::uint64_t length) {
    return Bytes(image.bytes.begin(), image.bytes.begin() + std::ptrdiff_t(length));
}

// ---- Cut short at every part -------------------------------------------------------------

// What happens after the cut: the open's code, and if it opens, the code of the one read or
// lookup that meets the missing bytes.
enum class Then { Nothing, ReadLastHunk, LookUpTrack };
struct Outcome {
    bool applies = false;
    ErrorCode open = ErrorCode::NoError;
    Then then = Then::Nothing;
    ErrorCode then_result = ErrorCode::NoError;
};
constexpr Outcome NOT_HERE{};
constexpr Outcome refused(ErrorCode code) { return {true, code, Then::Nothing, ErrorCode::NoError}; }
constexpr Outcome opens_but(Then then, ErrorCode code) { return {true, ErrorCode::NoError, then, code}; }

struct CutCase {
    const char* where;
    std::function<std::uint64_t(const BuiltImage&)> length;  // bytes kept
    std::array<Outcome, KINDS> outcome;  // V1, V2, V3, V4, V5_PLAIN, V5_CODECS
};

// Versions 1-4: header, map entries, end marker, hunk data, metadata. Version 5 without codecs:
// header, map, metadata, hunks. Version 5 with codecs: header, hunks, metadata, map header and
// bit-packed map. Whatever lies behind the cut is gone.
const ErrorCode R = ErrorCode::ReadError;
const ErrorCode F = ErrorCode::InvalidFile;
const CutCase CUTS[] = {
    {"inside the first 16 bytes", [](const BuiltImage&) { return 15; },
     {refused(R), refused(R), refused(R), refused(R), refused(R), refused(R)}},
    {"inside the header", [](const BuiltImage& b) { return b.layout.header_length - 1; },
     {refused(R), refused(R), refused(R), refused(R), refused(R), refused(R)}},
    {"right after the header", [](const BuiltImage& b) { return b.layout.header_length; },
     {refused(R), refused(R), refused(R), refused(R), refused(F), refused(R)}},
    {"halfway through the map entries",
     [](const BuiltImage& b) { return b.layout.map_offset + b.layout.map_length / 2; },
     {refused(R), refused(R), refused(R), refused(R), refused(F), NOT_HERE}},
    {"right after the map entries: no end marker, or a map that ends the file",
     [](const BuiltImage& b) { return b.layout.map_offset + b.layout.map_length; },
     {refused(F), refused(F), refused(F), refused(F), refused(F), NOT_HERE}},
    {"inside the end marker", [](const BuiltImage& b) { return b.layout.end_marker_offset + 4; },
     {refused(F), refused(F), refused(F), refused(F), NOT_HERE, NOT_HERE}},
    {"before the first hunk's data", [](const BuiltImage& b) { return b.layout.hunk_offset[0]; },
     {refused(F), refused(F), refused(F), refused(F), opens_but(Then::ReadLastHunk, R),
      refused(R)}},
    {"one byte short of the last hunk's data",
     [](const BuiltImage& b) { return b.layout.hunk_offset.back() + b.layout.hunk_length.back() - 1; },
     {refused(F), refused(F), refused(F), refused(F), opens_but(Then::ReadLastHunk, R),
      refused(R)}},
    {"inside the first metadata entry's header",
     [](const BuiltImage& b) { return b.layout.metadata_offset.at(0) + 8; },
     {NOT_HERE, NOT_HERE, opens_but(Then::LookUpTrack, ErrorCode::MetadataNotFound),
      opens_but(Then::LookUpTrack, ErrorCode::MetadataNotFound),
      opens_but(Then::LookUpTrack, ErrorCode::MetadataNotFound), refused(R)}},
    {"inside the first metadata entry's data",
     [](const BuiltImage& b) { return b.layout.metadata_offset.at(0) + 16 + 8; },
     {NOT_HERE, NOT_HERE, opens_but(Then::LookUpTrack, R), opens_but(Then::LookUpTrack, R),
      opens_but(Then::LookUpTrack, R), refused(R)}},
    {"inside the version 5 map header", [](const BuiltImage& b) { return b.layout.map_offset + 8; },
     {NOT_HERE, NOT_HERE, NOT_HERE, NOT_HERE, NOT_HERE, refused(R)}},
    {"the last byte missing", [](const BuiltImage& b) { return b.bytes.size() - 1; },
     {refused(F), refused(F), opens_but(Then::LookUpTrack, R), opens_but(Then::LookUpTrack, R),
      opens_but(Then::ReadLastHunk, R), refused(R)}},
};

TEST(HostileImage, CutShortAtEveryPart) {
    for (int kind = 0; kind < KINDS; ++kind) {
        const BuiltImage image = build_image(base_recipe(Kind(kind)));
        {
            SCOPED_TRACE(std::string(KIND_NAMES[kind]) + ", whole");
            Opened whole(image.bytes);
            ASSERT_EQ(whole.result, ErrorCode::NoError);
            Bytes out;
            for (std::uint32_t i = 0; i < whole.header().hunk_count; ++i)
                ASSERT_EQ(whole.read(i, out), ErrorCode::NoError) << "hunk " << i;
        }
        for (const CutCase& c : CUTS) {
            const Outcome& expected = c.outcome[std::size_t(kind)];
            if (!expected.applies) continue;
            SCOPED_TRACE(std::string(KIND_NAMES[kind]) + ", cut " + c.where);
            const std::uint64_t length = c.length(image);
            ASSERT_LT(length, image.bytes.size());
            Opened opened(cut(image, length));
            ASSERT_EQ(opened.result, expected.open);
            EXPECT_EQ(opened.source.close_calls, expected.open == ErrorCode::NoError ? 0 : 1);
            if (expected.open != ErrorCode::NoError) continue;
            Bytes out;
            if (expected.then == Then::ReadLastHunk) {
                EXPECT_EQ(opened.read(opened.header().hunk_count - 1, out), expected.then_result);
            }
            if (expected.then == Then::LookUpTrack) {
                EXPECT_EQ(opened.look_up(TAG_CHT2, 0), expected.then_result);
            }
        }
    }
}

// ---- Fields that point outside the file, and lengths beyond the hunk ---------------------

void patch(Bytes& bytes, std::uint64_t offset, std::uint64_t value, int width) {
    put_be(bytes.data() + offset, value, width);
}

// The expanded entries of a version 5 image with codecs, changed and written back as a new
// bit-packed map in place of the old one (the map is the last part of such a file).
// `padding` zero bytes follow the new map.
Bytes with_map(const BuiltImage& image, const std::function<void(std::vector<V5MapEntry>&)>& change,
               std::size_t padding = 0) {
    Opened original(image.bytes);
    EXPECT_EQ(original.result, ErrorCode::NoError);
    const ImageHeader& header = original.header();
    std::vector<V5MapEntry> entries;
    for (std::uint32_t i = 0; i < header.hunk_count; ++i)
        entries.push_back(v5_entry_at(header.raw_map, i));
    change(entries);
    Bytes bytes = cut(image, image.layout.map_offset);
    const Bytes map = encode_map_v5(entries, entries.front().offset, header.hunk_size,
                                    header.unit_size, true);
    bytes.insert(bytes.end(), map.begin(), map.end());
    bytes.resize(bytes.size() + padding, 0);
    return bytes;
}

TEST(HostileImage, FieldsPointingOutsideTheFileOrBeyondTheHunk) {
    struct Case {
        const char* what;
        Kind kind;
        std::function<Bytes(const BuiltImage&)> damage;
        ErrorCode open;
        ErrorCode read_hunk_0;             // when it opens
        ErrorCode read_hunk_0_precached;   // the same read with the file in memory
    };
    const auto N = ErrorCode::NoError;
    const Case cases[] = {
        {"version 1 entry whose data starts at the end of the file", V1,
         [](const BuiltImage& b) {
             Bytes bytes = b.bytes;
             const std::uint64_t entry = get_be64(bytes.data() + b.layout.map_offset);
             patch(bytes, b.layout.map_offset, (entry & ~((std::uint64_t(1) << 44) - 1)) | bytes.size(), 8);
             return bytes;
         },
         F, N, N},
        {"version 3 compressed entry 2^40 bytes into the file", V3,
         [](const BuiltImage& b) {
             Bytes bytes = b.bytes;
             patch(bytes, b.layout.map_offset, std::uint64_t(1) << 40, 8);
             return bytes;
         },
         F, N, N},
        {"version 4 entry whose offset wraps around 2^64 with its length", V4,
         [](const BuiltImage& b) {
             Bytes bytes = b.bytes;
             patch(bytes, b.layout.map_offset, ~std::uint64_t(0) - 10, 8);
             return bytes;
         },
         F, N, N},
        {"version 5 plain entry at the largest hunk position", V5_PLAIN,
         [](const BuiltImage& b) {
             Bytes bytes = b.bytes;
             patch(bytes, b.layout.map_offset, 0xFFFFFFFF, 4);
             return bytes;
         },
         N, R, R},
        {"version 5 entries whose data lies past the end of the file", V5_CODECS,
         [](const BuiltImage& b) {
             return with_map(b, [&](std::vector<V5MapEntry>& entries) {
                 for (V5MapEntry& e : entries) e.offset += b.bytes.size();
             });
         },
         N, R, R},
        {"version 5 compressed length one above the hunk size, inside the file", V5_CODECS,
         [](const BuiltImage& b) {
             return with_map(b, [](std::vector<V5MapEntry>& entries) {
                 entries.front().length = CD_HUNK + 1;  // the bytes after it are the next hunk's
                 entries.back().offset = entries.front().offset + CD_HUNK + 1;
             }, CD_HUNK);  // so that the longer hunk still lies inside the file
         },
         // Without the file in memory the bytes do not fit the compressed-data buffer; in
         // memory they are read in place, and Zstandard stops once the hunk is full.
         N, R, N},
        {"version 5 compressed length of 2^24 - 1", V5_CODECS,
         [](const BuiltImage& b) {
             return with_map(b, [](std::vector<V5MapEntry>& entries) {
                 entries.front().length = 0xFFFFFF;
                 entries.back().offset = entries.front().offset + 0xFFFFFF;
             });
         },
         N, R, R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BuiltImage image = build_image(base_recipe(c.kind));
        Opened opened(c.damage(image));
        ASSERT_EQ(opened.result, c.open);
        if (c.open != ErrorCode::NoError) continue;
        Bytes out;
        EXPECT_EQ(opened.read(0, out), c.read_hunk_0);
        ASSERT_EQ(image_precache(opened.image), ErrorCode::NoError);
        EXPECT_EQ(opened.read(0, out), c.read_hunk_0_precached);
        if (c.read_hunk_0_precached == ErrorCode::NoError) {
            EXPECT_TRUE(out == base_recipe(c.kind).hunks[0].data);
        }
    }
}

// ---- Chains that go round in circles -----------------------------------------------------

// Every hunk copies the next one and the last copies the first: a cycle through all of them.
ImageRecipe copy_cycle(std::uint32_t version, std::uint32_t hunks) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = CD_HUNK;
    recipe.unit_size = version == 5 ? CD_FRAME_BYTES : 0;
    recipe.compressors = {version == 5 ? CODEC_CDZL : CODEC_ZLIB, 0, 0, 0};
    for (std::uint32_t i = 0; i < hunks; ++i)
        recipe.hunks.push_back(reference_hunk(HunkForm::CopyHunk, (i + 1) % hunks));
    return recipe;
}

TEST(HostileImage, CopyCycleThroughEveryHunkEndsWithInvalidData) {
    constexpr std::uint32_t HUNKS = 300;
    for (std::uint32_t version : {3u, 4u, 5u}) {
        SCOPED_TRACE(version);
        Opened opened(build_image(copy_cycle(version, HUNKS)).bytes);
        ASSERT_EQ(opened.result, ErrorCode::NoError);
        Bytes out;
        for (std::uint32_t i = 0; i < HUNKS; ++i)
            ASSERT_EQ(opened.read(i, out), ErrorCode::InvalidData) << "hunk " << i;
    }
}

// A chain of copies without a circle, each hunk copying the next and the last holding data. The
// reader follows at most 256 steps: no writer makes longer chains, and without that bound an
// image of nothing but one long chain takes time quadratic in its hunk count to read.
TEST(HostileImage, CopyChainsLongerThanAnyWriterMakesEndWithInvalidData) {
    constexpr std::uint32_t HUNKS = 1000;
    constexpr std::uint32_t MAX_STEPS = 256;  // steps of a read: the copies and the data hunk
    for (std::uint32_t version : {4u, 5u}) {
        SCOPED_TRACE(version);
        ImageRecipe recipe = copy_cycle(version, HUNKS);
        const Bytes data = mixed_sample(CD_HUNK, 50);
        recipe.hunks.back() = data_hunk(data, HunkForm::Stored);
        Opened opened(build_image(recipe).bytes);
        ASSERT_EQ(opened.result, ErrorCode::NoError);
        Bytes out;
        EXPECT_EQ(opened.read(0, out), ErrorCode::InvalidData);
        EXPECT_EQ(opened.read(HUNKS - MAX_STEPS - 1, out), ErrorCode::InvalidData);
        ASSERT_EQ(opened.read(HUNKS - MAX_STEPS, out), ErrorCode::NoError);
        EXPECT_TRUE(out == data);
    }
}

// The chain of a CD image's metadata, relinked: `links` gives each entry's new next offset as
// an index into the entries (or a raw offset when above the entry count).
Bytes relinked(const BuiltImage& image, const std::vector<std::uint64_t>& links) {
    Bytes bytes = image.bytes;
    const std::vector<std::uint64_t>& at = image.layout.metadata_offset;
    for (std::size_t i = 0; i < links.size(); ++i)
        patch(bytes, at[i] + 8, links[i] < at.size() ? at[links[i]] : links[i], 8);
    return bytes;
}

TEST(HostileImage, MetadataChainsThatLoopOrLeaveTheFile) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::vector<MetadataEntry> entries;
        std::vector<std::uint64_t> links;
        std::uint32_t unit_size;  // what the header reader makes of it (versions 3 and 4)
        ErrorCode track, second_track, other_tag;  // CHT2 0, CHT2 1, CHTR 0
    };
    const MetadataEntry track{TAG_CHT2, 1, cht2_text(1, "MODE1_RAW", 4)};
    const MetadataEntry cd{TAG_CHCD, 0, Bytes(8, 0)};
    const auto N = ErrorCode::NoError, D = ErrorCode::InvalidData,
               M = ErrorCode::MetadataNotFound;
    const std::uint64_t TRACK_TEXT = build_image(base_recipe(V4)).layout.metadata_offset[0] + 16;
    const Case cases[] = {
        // The header reader's own lookups of GDDD and CHCD meet the loop first and give up on
        // it; CHT2 is the first entry, so the unit size still comes out right.
        // A loop through the track entry meets it again, as index 1 (the converter refuses
        // a second track); a loop without it ends after 65536 entries.
        {"an entry that links to itself", 3, {track}, {0}, CD_FRAME_BYTES, N, N, D},
        {"two entries that link to each other", 4, {track, cd}, {1, 0}, CD_FRAME_BYTES, N, N, D},
        {"a loop before the track entry", 3, {cd, cd, track}, {1, 0}, CD_FRAME_BYTES, D, D, D},
        {"a loop behind the track entry", 5, {track, cd, cd}, {1, 2, 1}, 0, N, D, D},
        {"a link far beyond the end of the file", 5, {track}, {std::uint64_t(1) << 40}, 0, N, M, M},
        // The entry "found" there is the track text itself, whose bytes make a link far away.
        {"a link into the track entry's own text", 4, {track}, {TRACK_TEXT}, CD_FRAME_BYTES, N, M, M},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageRecipe recipe = base_recipe(c.version == 3 ? V3 : c.version == 4 ? V4 : V5_PLAIN);
        recipe.metadata = c.entries;
        Opened opened(relinked(build_image(recipe), c.links));
        ASSERT_EQ(opened.result, ErrorCode::NoError);
        if (c.unit_size != 0) {
            EXPECT_EQ(opened.header().unit_size, c.unit_size);
        }
        EXPECT_EQ(opened.look_up(TAG_CHT2, 0), c.track);
        EXPECT_EQ(opened.look_up(TAG_CHT2, 1), c.second_track);
        EXPECT_EQ(opened.look_up(TAG_CHTR, 0), c.other_tag);
    }
}

TEST(HostileImage, MetadataDataRunningPastTheEndIsAReadError) {
    ImageRecipe recipe = base_recipe(V3);  // the chain is the last part of the file
    const BuiltImage image = build_image(recipe);
    Bytes bytes = image.bytes;
    patch(bytes, image.layout.metadata_offset[0] + 5, 0xFFFFFF, 3);
    Opened opened(bytes);
    ASSERT_EQ(opened.result, ErrorCode::NoError);
    EXPECT_EQ(opened.look_up(TAG_CHT2, 0), ErrorCode::ReadError);
}

// ---- Counts far beyond what the file holds -----------------------------------------------

TEST(HostileImage, EnormousHunkCountsAgainstASmallFile) {
    struct Case {
        const char* what;
        Kind kind;
        std::function<void(Bytes&)> damage;
        ErrorCode open;
    };
    const Case cases[] = {
        {"version 1 naming 2^32 - 1 hunks", V1, [](Bytes& b) { patch(b, 28, 0xFFFFFFFF, 4); },
         ErrorCode::InvalidData},
        {"version 3 naming 2^32 - 1 hunks", V3, [](Bytes& b) { patch(b, 24, 0xFFFFFFFF, 4); },
         ErrorCode::InvalidData},
        {"version 4 naming eight hunks for each byte of the file", V4,
         [](Bytes& b) { patch(b, 24, 8 * b.size(), 4); },
         ErrorCode::ReadError},  // the entries cannot all be in the file: refused unallocated
        {"version 5 plain, a logical size of 2^40 - 1", V5_PLAIN,
         [](Bytes& b) { patch(b, 32, (std::uint64_t(1) << 40) - 1, 8); }, ErrorCode::InvalidData},
        {"version 5 plain, eight hunks for each byte of the file", V5_PLAIN,
         [](Bytes& b) { patch(b, 32, std::uint64_t(CD_HUNK) * 8 * b.size(), 8); },
         ErrorCode::InvalidFile},  // its 4-byte entries would run past the end
        {"version 5 with codecs, eight hunks for each byte of the file", V5_CODECS,
         [](Bytes& b) { patch(b, 32, std::uint64_t(CD_HUNK) * 8 * b.size(), 8); },
         ErrorCode::DecompressionError},  // the bit-packed map runs out of type symbols
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = build_image(base_recipe(c.kind)).bytes;
        c.damage(bytes);
        Opened opened(bytes);
        EXPECT_EQ(opened.result, c.open);
    }
}

// ---- Parents whose geometry does not fit -------------------------------------------------

// A version 5 image with codecs whose hunks all come from a parent, and a parent of the given
// geometry (without codecs, so only its sizes matter).
ImageRecipe referring_child(std::uint32_t hunk_size, std::uint32_t unit_size) {
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = hunk_size;
    recipe.unit_size = unit_size;
    recipe.compressors = {CODEC_ZLIB, 0, 0, 0};
    recipe.map_shortcuts = false;
    recipe.hunks = {reference_hunk(HunkForm::FromParent, 0), reference_hunk(HunkForm::FromParent, 1)};
    return recipe;
}

ImageRecipe plain_parent(std::uint32_t version, std::uint32_t hunk_size, std::uint32_t unit_size) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = hunk_size;
    recipe.unit_size = version == 5 ? unit_size : 0;
    for (std::uint32_t i = 0; i < 4; ++i)
        recipe.hunks.push_back(data_hunk(mixed_sample(hunk_size, 40 + i), HunkForm::Stored));
    return recipe;
}

// An image of version 3, or 5 without codecs, whose hunks come from the parent by hunk index.
ImageRecipe indexing_child(std::uint32_t version, std::uint32_t hunk_size) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = hunk_size;
    recipe.unit_size = version == 5 ? hunk_size : 0;
    const HunkForm form = version == 5 ? HunkForm::Zero : HunkForm::FromParent;
    Hunk hunk = reference_hunk(form, 1);
    // The parent's hunk is of another size, so no CRC can describe it; the reads stop at the
    // sizes first.
    if (version != 5) hunk.crc32 = 0;
    recipe.hunks = {hunk, hunk};
    return recipe;
}

TEST(HostileImage, ParentsWhoseGeometryDoesNotFit) {
    struct Case {
        const char* what;
        ImageRecipe child, parent;
    };
    const Case cases[] = {
        {"units that do not divide the hunk", referring_child(4096, 1000),
         plain_parent(5, 4096, 1000)},
        {"a unit larger than the hunk", referring_child(4096, 8192), plain_parent(5, 4096, 8192)},
        {"more than 255 units to a hunk", referring_child(4096, 8), plain_parent(5, 4096, 8)},
        {"a parent of another unit size", referring_child(4096, 512), plain_parent(5, 4096, 1024)},
        {"a parent of another hunk size", referring_child(4096, 512), plain_parent(5, 8192, 512)},
        {"version 3, a parent of larger hunks", indexing_child(3, 4096), plain_parent(3, 8192, 0)},
        {"version 3, a parent of smaller hunks", indexing_child(3, 8192), plain_parent(3, 4096, 0)},
        {"version 5 without codecs, a parent of larger hunks", indexing_child(5, 4096),
         plain_parent(5, 8192, 8192)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened parent(build_image(c.parent).bytes);
        ASSERT_EQ(parent.result, ErrorCode::NoError);
        Opened child(build_image(c.child).bytes, parent.release());
        ASSERT_EQ(child.result, ErrorCode::NoError);
        Bytes out;
        for (std::uint32_t i = 0; i < child.header().hunk_count; ++i)
            EXPECT_EQ(child.read(i, out), ErrorCode::InvalidParent) << "hunk " << i;
    }
}

// ---- Codec streams damaged at their start, middle and end --------------------------------

struct CodecCase {
    std::uint32_t codec;
    std::uint32_t hunk_size;
};
const CodecCase CODECS[] = {
    {CODEC_ZLIB, DISK_HUNK}, {CODEC_LZMA, DISK_HUNK}, {CODEC_HUFF, DISK_HUNK},
    {CODEC_FLAC, DISK_HUNK}, {CODEC_ZSTD, DISK_HUNK}, {CODEC_CDZL, CD_HUNK},
    {CODEC_CDLZ, CD_HUNK},   {CODEC_CDFL, CD_HUNK},   {CODEC_CDZS, CD_HUNK},
};

// Content each codec codes well: audio for FLAC, sectors for the CD codecs, text otherwise.
Bytes content_for(const CodecCase& c, std::uint32_t seed) {
    if (c.codec == CODEC_FLAC) {
        Bytes audio(c.hunk_size);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::uint8_t((i * seed) >> 4);
        return audio;
    }
    if (c.hunk_size == CD_HUNK) {
        Bytes frames = track_frames();
        frames.resize(CD_HUNK);
        frames[100] = std::uint8_t(seed);
        return frames;
    }
    return mixed_sample(c.hunk_size, seed);
}

std::string codec_name(std::uint32_t codec) {
    return {char(codec >> 24), char(codec >> 16), char(codec >> 8), char(codec)};
}

// In version 5 images, whose map entries carry the CRC-16 of each decoded hunk: a damaged stream
// that still decodes to a full hunk is caught there. (Versions 3 and 4 catch it with their
// CRC-32, see hunk_test; versions 1 and 2 carry no CRC, so damage that a codec cannot see
// reads as whatever it decodes to.)
TEST(HostileImage, DamagedCodecStreamsFailTheirHunkOnly) {
    struct Damage {
        const char* where;
        std::function<void(Bytes&)> apply;
        bool may_be_harmless;  // the last byte of some streams carries only padding
    };
    const Damage damages[] = {
        {"first byte flipped", [](Bytes& s) { s.front() ^= 0xFF; }, false},
        {"middle byte flipped", [](Bytes& s) { s[s.size() / 2] ^= 0xFF; }, false},
        {"last byte flipped", [](Bytes& s) { s.back() ^= 0xFF; }, true},
        {"second half missing", [](Bytes& s) { s.resize(s.size() / 2); }, false},
        {"garbage in place of the second half",
         [](Bytes& s) {
             for (std::size_t i = s.size() / 2; i < s.size(); ++i) s[i] = std::uint8_t(i * 151);
         },
         false},
    };
    for (const CodecCase& c : CODECS) {
        const Bytes damaged_data = content_for(c, 7);
        const Bytes intact_data = content_for(c, 9);
        const std::optional<Bytes> coded = encode_hunk(c.codec, damaged_data.data(), c.hunk_size);
        ASSERT_TRUE(coded) << codec_name(c.codec);
        for (const Damage& d : damages) {
            SCOPED_TRACE(codec_name(c.codec) + ", " + d.where);
            ImageRecipe recipe;
            recipe.version = 5;
            recipe.hunk_size = c.hunk_size;
            recipe.unit_size = c.hunk_size == CD_HUNK ? CD_FRAME_BYTES : 512;
            recipe.compressors = {c.codec, 0, 0, 0};
            Hunk damaged = data_hunk(damaged_data, HunkForm::Compressed);
            damaged.payload = *coded;
            d.apply(*damaged.payload);
            recipe.hunks = {damaged, data_hunk(intact_data, HunkForm::Compressed)};
            Opened opened(build_image(recipe).bytes);
            ASSERT_EQ(opened.result, ErrorCode::NoError);
            Bytes out;
            const ErrorCode result = opened.read(0, out);
            if (!(d.may_be_harmless && result == ErrorCode::NoError))
                EXPECT_EQ(result, ErrorCode::DecompressionError);
            else
                EXPECT_TRUE(out == damaged_data) << "a hunk that reads must read right";
            // The codec state is not left broken: the next hunk decodes.
            ASSERT_EQ(opened.read(1, out), ErrorCode::NoError);
            EXPECT_TRUE(out == intact_data);
        }
    }
}

}  // namespace
