// SPDX-License-Identifier: BSD-3-Clause
// chdiso on hostile images: files cut short at each of their parts, metadata chains and copy
// chains that go round in circles, hunk counts far beyond the file, and streams of every CD-ROM
// codec damaged in the middle of the track. Every one ends with status 20, soon, and the input
// file untouched (convert() checks its bytes, size, inode and modification time). What is left
// on disk is exact: no output when the image or its track is refused, and the frames of the
// hunks before the damage when a hunk fails part-way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "codecs/codec.h"
#include "e2e/e2e_support.h"

using namespace chd;

namespace {

using namespace e2e;
using testimg::BuiltImage;
using testimg::HunkForm;
using testimg::ImageRecipe;

constexpr std::size_t TRACK_FRAMES = 4;
constexpr std::uint32_t FRAMES_PER_HUNK = 2;
constexpr std::size_t MODE1_RAW_OFFSET = 16;
constexpr int NO_OUTPUT = -1;

const Bytes& track_frames() {
    static const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 41);
    return frames;
}

// A valid single-track image of two hunks: stored hunks without a codec, else all compressed.
ImageRecipe track_recipe(std::uint32_t version, const char* codec = nullptr) {
    ImageRecipe recipe = testimg::cd_image_recipe(track_frames(), "MODE1_RAW",
                                            {codec ? tag(codec) : 0, 0, 0, 0}, FRAMES_PER_HUNK,
                                            version);
    for (testimg::Hunk& hunk : recipe.hunks) hunk.form = codec ? HunkForm::Compressed : HunkForm::Stored;
    return recipe;
}

BuiltImage built(const ImageRecipe& recipe) { return testimg::build_image(recipe); }

Bytes cut(const BuiltImage& image, std::uint64_t length) {
    return Bytes(image.bytes.begin(), image.bytes.begin() + std::ptrdiff_t(length));
}

Bytes patched(Bytes bytes, std::uint64_t offset, std::uint64_t value, int width) {
    put_be(bytes.data() + offset, value, width);
    return bytes;
}

// The image with hunk 1's compressed stream damaged in its middle.
Bytes damaged_second_hunk(const char* codec) {
    ImageRecipe recipe = track_recipe(5, codec);
    Bytes coded = *testimg::encode_hunk(tag(codec), recipe.hunks[1].data.data(),
                                        recipe.hunks[1].data.size());
    coded[coded.size() / 2] ^= 0xFF;
    recipe.hunks[1].payload = coded;
    return built(recipe).bytes;
}

struct Case {
    const char* what;
    std::function<Bytes()> image;
    int frames_written;  // NO_OUTPUT: refused before the output is created
};

const Case CASES[] = {
    // Cut short. Versions 3 and 4 keep map, end marker, hunks, metadata in this order;
    // version 5 without codecs map, metadata, hunks; version 5 with codecs hunks, metadata, map.
    {"version 3 cut halfway through its map",
     [] {
         const BuiltImage b = built(track_recipe(3, "cdzl"));
         return cut(b, b.layout.map_offset + b.layout.map_length / 2);
     },
     NO_OUTPUT},
    {"version 4 cut inside its end marker",
     [] {
         const BuiltImage b = built(track_recipe(4, "cdlz"));
         return cut(b, b.layout.end_marker_offset + 4);
     },
     NO_OUTPUT},
    {"version 4 cut one byte short of its last hunk",
     [] {
         const BuiltImage b = built(track_recipe(4, "cdzl"));
         return cut(b, b.layout.hunk_offset.back() + b.layout.hunk_length.back() - 1);
     },
     NO_OUTPUT},
    {"version 3 cut inside its track entry: the unit size is no longer known",
     [] {
         const BuiltImage b = built(track_recipe(3, "cdzs"));
         return cut(b, b.layout.metadata_offset[0] + 20);
     },
     NO_OUTPUT},
    {"version 5 without codecs cut inside its track entry",
     [] {
         const BuiltImage b = built(track_recipe(5));
         return cut(b, b.layout.metadata_offset[0] + 20);
     },
     NO_OUTPUT},
    {"version 5 without codecs cut before its first hunk",
     [] {
         const BuiltImage b = built(track_recipe(5));
         return cut(b, b.layout.hunk_offset[0]);
     },
     0},
    {"version 5 without codecs cut one byte short of its last hunk",
     [] {
         const BuiltImage b = built(track_recipe(5));
         return cut(b, b.bytes.size() - 1);
     },
     int(FRAMES_PER_HUNK)},
    {"version 5 cdzs cut one byte short of its last hunk",
     [] {
         const BuiltImage b = built(track_recipe(5, "cdzs"));
         return cut(b, b.layout.hunk_offset.back() + b.layout.hunk_length.back() - 1);
     },
     NO_OUTPUT},
    {"version 5 cdlz without the last byte of its map",
     [] {
         const BuiltImage b = built(track_recipe(5, "cdlz"));
         return cut(b, b.bytes.size() - 1);
     },
     NO_OUTPUT},
    // Circles.
    {"version 5 whose track entry links to itself: the track is found again as a second one",
     [] {
         const BuiltImage b = built(track_recipe(5));
         return patched(b.bytes, b.layout.metadata_offset[0] + 8, b.layout.metadata_offset[0], 8);
     },
     NO_OUTPUT},
    {"version 4 whose metadata loops before the track entry",
     [] {
         ImageRecipe recipe = track_recipe(4, "cdzl");
         recipe.metadata.insert(recipe.metadata.begin(), {tag("CHCD"), 0, Bytes(8, 0)});
         const BuiltImage b = built(recipe);
         return patched(b.bytes, b.layout.metadata_offset[0] + 8, b.layout.metadata_offset[0], 8);
     },
     NO_OUTPUT},
    {"version 5 whose second hunk copies itself",
     [] {
         ImageRecipe recipe = track_recipe(5, "cdzl");
         recipe.hunks[1] = testimg::reference_hunk(HunkForm::CopyHunk, 1);
         return built(recipe).bytes;
     },
     int(FRAMES_PER_HUNK)},
    // Counts far beyond the file.
    {"version 3 naming 2^32 - 1 hunks",
     [] { return patched(built(track_recipe(3, "cdzl")).bytes, 24, 0xFFFFFFFF, 4); }, NO_OUTPUT},
    {"version 5 with codecs naming eight hunks for each byte of the file",
     [] {
         const Bytes b = built(track_recipe(5, "cdzl")).bytes;
         return patched(b, 32, std::uint64_t(FRAMES_PER_HUNK) * FRAME_BYTES * 8 * b.size(), 8);
     },
     NO_OUTPUT},
    // Damaged streams of every CD-ROM codec.
    {"version 5 cdzl, second hunk damaged", [] { return damaged_second_hunk("cdzl"); },
     int(FRAMES_PER_HUNK)},
    {"version 5 cdlz, second hunk damaged", [] { return damaged_second_hunk("cdlz"); },
     int(FRAMES_PER_HUNK)},
    {"version 5 cdfl, second hunk damaged", [] { return damaged_second_hunk("cdfl"); },
     int(FRAMES_PER_HUNK)},
    {"version 5 cdzs, second hunk damaged", [] { return damaged_second_hunk("cdzs"); },
     int(FRAMES_PER_HUNK)},
};

TEST(HostileConverter, BaseImagesConvert) {
    for (const ImageRecipe& recipe : {track_recipe(3, "cdzl"), track_recipe(4, "cdlz"), track_recipe(5),
                                  track_recipe(5, "cdzs")}) {
        TempDir dir;
        const std::string input = write_image(dir, "in.chd", recipe);
        ASSERT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") ==
                    user_data(track_frames(), MODE1_RAW_OFFSET, TRACK_FRAMES));
    }
}

TEST(HostileConverter, EveryHostileImageGivesTwentyAndExactlyWhatCameBefore) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testimg::write_file(dir / "in.chd", c.image());
        EXPECT_EQ(convert(dir / "in.chd", dir / "out.iso"), EXIT_INPUT);
        if (c.frames_written == NO_OUTPUT) {
            EXPECT_FALSE(exists(dir / "out.iso"));
            continue;
        }
        expect_partial_output(dir / "out.iso", user_data(track_frames(), MODE1_RAW_OFFSET,
                                                         std::size_t(c.frames_written)));
    }
}

// Versions 3 and 4 carry the CRC-32 of every hunk in its map entry. One byte changed in the
// bytes of the second hunk (stored, compressed, or held by the hunk a copy names) fails that
// hunk after the first hunk's frames, unless the entry is flagged NoCrc: then the changed byte
// reaches the output.
TEST(HostileConverter, Version4HunkWithAChangedByteIsRefusedUnlessFlaggedNoCrc) {
    // A byte of the user data of frame 2, the first frame of the second hunk.
    constexpr std::size_t CHANGED = MODE1_RAW_OFFSET + 5;
    struct Form {
        const char* what;
        std::function<Bytes(bool no_crc)> image;
    };
    const Form forms[] = {
        {"stored",
         [](bool no_crc) {
             ImageRecipe recipe = track_recipe(4);
             recipe.hunks[1].no_crc = no_crc;
             BuiltImage b = built(recipe);
             b.bytes[b.layout.hunk_offset[1] + CHANGED] ^= 0x01;
             return b.bytes;
         }},
        {"compressed",
         [](bool no_crc) {
             ImageRecipe recipe = track_recipe(4, "cdzl");
             Bytes changed = recipe.hunks[1].data;
             changed[CHANGED] ^= 0x01;
             recipe.hunks[1].payload = *testimg::encode_hunk(tag("cdzl"), changed.data(), changed.size());
             recipe.hunks[1].no_crc = no_crc;
             return built(recipe).bytes;
         }},
        {"copy",
         [](bool no_crc) {
             // A third hunk, past the track, holds the second hunk's bytes; the second copies it.
             ImageRecipe recipe = track_recipe(4);
             recipe.hunks.push_back(recipe.hunks[1]);
             recipe.hunks[1] = testimg::reference_hunk(HunkForm::CopyHunk, 2);
             recipe.hunks[1].no_crc = no_crc;
             recipe.logical_size = 0;
             BuiltImage b = built(recipe);
             b.bytes[b.layout.hunk_offset[2] + CHANGED] ^= 0x01;
             return b.bytes;
         }},
    };
    Bytes changed_track = user_data(track_frames(), MODE1_RAW_OFFSET, TRACK_FRAMES);
    changed_track[FRAMES_PER_HUNK * ISO_SECTOR_BYTES + 5] ^= 0x01;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        TempDir dir;
        testimg::write_file(dir / "checked.chd", f.image(false));
        EXPECT_EQ(convert(dir / "checked.chd", dir / "checked.iso"), EXIT_INPUT);
        expect_partial_output(dir / "checked.iso",
                              user_data(track_frames(), MODE1_RAW_OFFSET, FRAMES_PER_HUNK));
        testimg::write_file(dir / "unchecked.chd", f.image(true));
        EXPECT_EQ(convert(dir / "unchecked.chd", dir / "unchecked.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "unchecked.iso") == changed_track);
    }
}

}  // namespace
