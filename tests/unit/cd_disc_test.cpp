// SPDX-License-Identifier: BSD-3-Clause
// Multi-track CD images of the builder, read back through the library: where each track's
// frames lie, what the track texts say, audio samples most significant byte first, subcode at
// 2352, zero padding between tracks, and the descriptions the builder refuses. The byte order
// of audio is pinned by a fixed sample, not only by the builder's own way back (cd_track_back).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "support/cd_disc.h"
#include "support/memory_source.h"

using namespace chd;

namespace {

using testimg::Bytes;
using testimg::CdTrack;
using testimg::cd_track_back;

// Has to equal the default frames per hunk of cd_disc_recipe, because the first test leaves that
// argument out and still expects hunks of this size.
constexpr std::uint32_t FRAMES_PER_HUNK = 8;

// The term i * 13 repeats after 256 bytes, so on its own it would make all frames of 2048 bytes
// alike. The term i / 509 shifts it: byte 2048 is 4 higher than byte 0, and a frame read back from
// the wrong place shows.
Bytes patterned(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + i / 509);
    return bytes;
}

// The type must be one the builder knows, since the lookup result is dereferenced unchecked; the
// refusal test therefore sets its unknown type afterwards. Subcode stays empty, which suits
// subtype NONE only.
CdTrack track_of(const char* type, std::uint32_t frames, std::uint8_t seed) {
    CdTrack track;
    track.type = type;
    track.frames = frames;
    track.data = patterned(std::size_t{frames} * testimg::find_cd_track_type(type)->frame_bytes, seed);
    return track;
}

// Every frame of the image, hunk after hunk, read through the library.
Bytes image_frames(const testimg::MemoryImage& image) {
    // The result includes the padding that fills the last hunk. A failed read is recorded but does
    // not stop the loop, so the bytes mean something only if no expectation failed here.
    Bytes all, hunk;
    for (std::uint32_t h = 0; h < image.header().hunk_count; ++h) {
        EXPECT_EQ(image.read(h, hunk), ErrorCode::NoError) << "hunk " << h;
        all.insert(all.end(), hunk.begin(), hunk.end());
    }
    return all;
}

std::string track_text(const testimg::MemoryImage& image, std::uint32_t index) {
    // The buffer starts as zeros and the library is offered one byte less than its size, so the
    // returned text is terminated even when it fills all 255 bytes.
    char text[256] = {};
    const ErrorCode result = image_metadata(image.image, TAG_CHT2, index, text, sizeof text - 1,
                                            nullptr, nullptr, nullptr);
    EXPECT_EQ(result, ErrorCode::NoError) << "track text " << index;
    return text;
}

// An empty range counts as zero, so a check on a part that a track doesn't have passes.
bool all_zero(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

TEST(CdDisc, EveryTrackTypeStartsOnAMultipleOfFourFrames) {
    // One track of every type, none of the first seven a multiple of 4 frames long but the 4th.
    std::vector<CdTrack> tracks;
    // Rounded up to multiples of 4 these lengths take 4, 4, 4, 4, 8, 8, 8 and 12 frames, whose
    // running sums are the starts below. Lengths, starts and texts go by position in the builder's
    // type table, so a type added or moved there means changing all three.
    const std::uint32_t frames[] = {1, 2, 3, 4, 5, 6, 7, 9};
    std::uint8_t seed = 1;
    std::size_t i = 0;
    for (const testimg::CdTrackType& type : testimg::cd_track_types)
        tracks.push_back(track_of(type.name, frames[i++], seed++));
    // A pregap that isn't stored, like the postgap below, appears in the track text alone: tracks
    // 3 and 4 still start at frames 8 and 12.
    tracks[2].pregap = 150;  // silence on the disc only
    tracks[1].postgap = 75;
    tracks[7].pregap = 2;    // the first two of the audio track's nine frames
    // A stored pregap is counted within the track's frames, so the text keeps FRAMES:9, and its
    // PGTYPE gains a leading V.
    tracks[7].pregap_stored = true;
    const std::size_t starts[] = {0, 4, 8, 12, 16, 24, 32, 40};  // 52 frames in all
    const char* texts[] = {
        "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:1 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0",
        "TRACK:2 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:2 PREGAP:0 PGTYPE:MODE1_RAW PGSUB:NONE "
        "POSTGAP:75",
        "TRACK:3 TYPE:MODE2 SUBTYPE:NONE FRAMES:3 PREGAP:150 PGTYPE:MODE2 PGSUB:NONE POSTGAP:0",
        "TRACK:4 TYPE:MODE2_FORM1 SUBTYPE:NONE FRAMES:4 PREGAP:0 PGTYPE:MODE2_FORM1 PGSUB:NONE "
        "POSTGAP:0",
        "TRACK:5 TYPE:MODE2_FORM2 SUBTYPE:NONE FRAMES:5 PREGAP:0 PGTYPE:MODE2_FORM2 PGSUB:NONE "
        "POSTGAP:0",
        "TRACK:6 TYPE:MODE2_FORM_MIX SUBTYPE:NONE FRAMES:6 PREGAP:0 PGTYPE:MODE2_FORM_MIX "
        "PGSUB:NONE POSTGAP:0",
        "TRACK:7 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:7 PREGAP:0 PGTYPE:MODE2_RAW PGSUB:NONE "
        "POSTGAP:0",
        "TRACK:8 TYPE:AUDIO SUBTYPE:NONE FRAMES:9 PREGAP:2 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0",
    };

    const testimg::MemoryImage image(testimg::build_image(testimg::cd_disc_recipe(tracks)).bytes);
    ASSERT_EQ(image.result, ErrorCode::NoError);
    EXPECT_EQ(image.header().unit_size, CD_FRAME_BYTES);
    EXPECT_EQ(image.header().hunk_size, FRAMES_PER_HUNK * CD_FRAME_BYTES);
    EXPECT_EQ(image.header().hunk_count, 7u);  // 52 frames in hunks of 8
    // The logical size counts whole hunks, 56 frames, and so includes the 4 frames after the last
    // track's padding.
    EXPECT_EQ(image.header().logical_size, 7u * FRAMES_PER_HUNK * CD_FRAME_BYTES);
    const std::uint32_t codecs[] = {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, CODEC_NONE};
    for (std::size_t slot = 0; slot < 4; ++slot)
        EXPECT_EQ(image.header().compressors[slot], codecs[slot]);

    const Bytes all = image_frames(image);
    // Stops the test on a wrong size, because the frame offsets below index into these bytes
    // without a check.
    ASSERT_EQ(all.size(), 56u * CD_FRAME_BYTES);
    // Marks the frames that belong to a track. The tracks own 37 of the 56, which leaves 19 that
    // must be zero throughout.
    std::vector<bool> taken(56, false);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        SCOPED_TRACE(tracks[t].type);
        EXPECT_EQ(track_text(image, static_cast<std::uint32_t>(t)), texts[t]);
        const testimg::CdTrackBack back = cd_track_back(all, starts[t], tracks[t]);
        EXPECT_TRUE(back.data == tracks[t].data);
        EXPECT_TRUE(all_zero(back.rest.data(), back.rest.size()));
        EXPECT_TRUE(all_zero(back.subcode.data(), back.subcode.size()));
        for (std::size_t f = 0; f < tracks[t].frames; ++f) taken[starts[t] + f] = true;
    }
    // Indexes count from 0, so 8 asks for a ninth track text and shows that the builder wrote no
    // more than eight.
    EXPECT_EQ(image_metadata(image.image, TAG_CHT2, 8, nullptr, 0, nullptr, nullptr, nullptr),
              ErrorCode::MetadataNotFound);
    for (std::size_t f = 0; f < taken.size(); ++f) {
        if (!taken[f]) {
            EXPECT_TRUE(all_zero(all.data() + f * CD_FRAME_BYTES, CD_FRAME_BYTES))
                << "padding frame " << f;
        }
    }
}

// The bytes 12 34 of a BIN hold the sample 0x3412 (least significant byte first); the image
// keeps it as 34 12, with every codec that may store an audio hunk.
TEST(CdDisc, AudioSampleLiesMostSignificantByteFirst) {
    // The audio track needs a start other than frame 0, so that swapping bytes by track, and not
    // for the whole hunk, is put to the test.
    CdTrack data = track_of("MODE1", 3, 7);  // frames 0-2, padded to 4
    CdTrack audio;
    audio.type = "AUDIO";
    audio.frames = 2;
    audio.pregap = 1;
    audio.pregap_stored = true;
    audio.data.assign(2 * CD_SECTOR_BYTES, 0);
    audio.data[100] = 0x12;                    // pregap frame (image frame 4), sample 25 left
    audio.data[101] = 0x34;
    // A sample frame is 4 bytes, left channel first: 2350 = 587 * 4 + 2 is the right half of
    // sample 587, the last in the sector.
    audio.data[CD_SECTOR_BYTES + 2350] = 0xAB;  // frame 5, the last sample's right channel
    audio.data[CD_SECTOR_BYTES + 2351] = 0xCD;
    const std::array<std::uint32_t, 4> codec_sets[] = {
        {CODEC_CDFL, 0, 0, 0}, {CODEC_CDZL, 0, 0, 0}, {CODEC_CDLZ, 0, 0, 0}, {CODEC_CDZS, 0, 0, 0}};
    for (const auto& codecs : codec_sets) {
        SCOPED_TRACE(codecs[0]);
        testimg::ImageRecipe recipe = testimg::cd_disc_recipe({data, audio}, codecs);
        // 3 and 2 frames are each padded to 4, which makes exactly one hunk of 8, so hunk 0 holds
        // both tracks.
        ASSERT_EQ(recipe.hunks.size(), 1u);
        // Asks for the compressed form, so that reading the hunk back goes through the one codec
        // named in this round.
        recipe.hunks[0].form = testimg::HunkForm::Compressed;
        const testimg::MemoryImage image(testimg::build_image(recipe).bytes);
        ASSERT_EQ(image.result, ErrorCode::NoError);
        Bytes hunk;
        ASSERT_EQ(image.read(0, hunk), ErrorCode::NoError);
        EXPECT_EQ(hunk[4 * CD_FRAME_BYTES + 100], 0x34);
        EXPECT_EQ(hunk[4 * CD_FRAME_BYTES + 101], 0x12);
        EXPECT_EQ(hunk[5 * CD_FRAME_BYTES + 2350], 0xCD);
        EXPECT_EQ(hunk[5 * CD_FRAME_BYTES + 2351], 0xAB);
        EXPECT_EQ(hunk[5 * CD_FRAME_BYTES + 2352], 0x00);  // subcode NONE
    }
}

TEST(CdDisc, SubcodeOfRwTracksLiesAt2352) {
    CdTrack rw = track_of("MODE1_RAW", 3, 3);
    rw.subtype = "RW";
    // Subcode is 96 bytes a frame, here 288 in all. The two tracks use different seeds, so subcode
    // taken from the wrong track would not match.
    rw.subcode = patterned(3 * CD_SUBCODE_BYTES, 9);
    CdTrack raw = track_of("AUDIO", 2, 4);
    raw.subtype = "RW_RAW";
    raw.subcode = patterned(2 * CD_SUBCODE_BYTES, 10);
    const testimg::MemoryImage image(testimg::build_image(testimg::cd_disc_recipe({rw, raw})).bytes);
    ASSERT_EQ(image.result, ErrorCode::NoError);
    const Bytes all = image_frames(image);
    EXPECT_TRUE(cd_track_back(all, 0, rw).subcode == rw.subcode);
    // The first track's 3 frames are padded to 4, hence the start at 4.
    EXPECT_TRUE(cd_track_back(all, 4, raw).subcode == raw.subcode);
    EXPECT_TRUE(cd_track_back(all, 4, raw).data == raw.data);
    EXPECT_EQ(track_text(image, 0),
              "TRACK:1 TYPE:MODE1_RAW SUBTYPE:RW FRAMES:3 PREGAP:0 PGTYPE:MODE1_RAW PGSUB:RW "
              "POSTGAP:0");
    // Without a stored pregap the PGTYPE is plain AUDIO, not the VAUDIO of the first test.
    EXPECT_EQ(track_text(image, 1),
              "TRACK:2 TYPE:AUDIO SUBTYPE:RW_RAW FRAMES:2 PREGAP:0 PGTYPE:AUDIO PGSUB:RW_RAW "
              "POSTGAP:0");
}

// With 3 frames to a hunk, tracks still align to 4 frames: the second starts at frame 8, the last
// frame of hunk 2, so neither track fits the hunk boundaries.
TEST(CdDisc, FramesPerHunkAndCodecsAreThoseGiven) {
    const std::vector<CdTrack> tracks = {track_of("MODE2_RAW", 5, 1), track_of("AUDIO", 6, 2)};
    const testimg::MemoryImage image(
        testimg::build_image(testimg::cd_disc_recipe(tracks, {CODEC_CDZS, 0, 0, 0}, 3)).bytes);
    ASSERT_EQ(image.result, ErrorCode::NoError);
    EXPECT_EQ(image.header().hunk_size, 3 * CD_FRAME_BYTES);
    EXPECT_EQ(image.header().hunk_count, 6u);  // 8 + 8 = 16 frames (both padded) in hunks of 3
    EXPECT_EQ(image.header().compressors[0], CODEC_CDZS);
    const Bytes all = image_frames(image);
    EXPECT_TRUE(cd_track_back(all, 0, tracks[0]).data == tracks[0].data);
    EXPECT_TRUE(cd_track_back(all, 8, tracks[1]).data == tracks[1].data);
}

TEST(CdDisc, TrackTextDefaultsStayThoseOfADataTrack) {
    // Called without its further arguments, cht2_text gives PGSUB:RW, while cd_disc_recipe writes
    // NONE for a track without subcode. The comparison reads the bytes as a C string, so they must
    // end in a zero.
    const Bytes text = testimg::cht2_text(1, "MODE1", 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()),
                 "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:3 PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0");
}

TEST(CdDisc, DescriptionsThatAreNoDiscAreRefused) {
    const CdTrack good = track_of("AUDIO", 3, 1);
    struct Case {
        const char* why;
        std::vector<CdTrack> tracks;
        std::uint32_t frames_per_hunk;
        const char* message;
    };
    std::vector<Case> cases;
    // Puts an intact track before the changed one, so the messages must name track 2 and the
    // number is tested too.
    auto changed = [&](const char* why, auto change, const char* message) {
        CdTrack track = good;
        change(track);
        cases.push_back({why, {good, track}, FRAMES_PER_HUNK, message});
    };
    changed("unknown type", [](CdTrack& t) { t.type = "MODE3"; }, "track 2: no track type MODE3");
    changed("unknown subtype", [](CdTrack& t) { t.subtype = "PQ"; }, "track 2: no subtype PQ");
    // The data is emptied as well, so that its length agrees with zero frames and only the frame
    // count is left to refuse.
    changed("no frames", [](CdTrack& t) { t.frames = 0; t.data.clear(); }, "track 2: no frames");
    // Three audio frames are 3 * 2352 = 7056 bytes; one less gives the 7055 of the message.
    changed("short data", [](CdTrack& t) { t.data.pop_back(); },
            "track 2: 7055 bytes of data, not 3 frames of 2352");
    changed("subcode for NONE", [](CdTrack& t) { t.subcode.assign(3 * 96, 0); },
            "track 2: 288 bytes of subcode, not 0");
    changed("RW without subcode", [](CdTrack& t) { t.subtype = "RW"; },
            "track 2: 0 bytes of subcode, not 288");
    changed("stored pregap of every frame",
            [](CdTrack& t) {
                // The smallest pregap to be refused: 3 of 3 frames leave nothing after it, whereas
                // 2 would leave one.
                t.pregap = 3;
                t.pregap_stored = true;
            },
            "track 2: a stored pregap of 3 frames leaves no frame of 3 for index 1");
    cases.push_back({"no track", {}, FRAMES_PER_HUNK, "0 tracks, not 1 to 99"});
    // One more than the upper limit of 99, as the case before is one less than the lower limit.
    cases.push_back({"100 tracks", std::vector<CdTrack>(100, good), FRAMES_PER_HUNK,
                     "100 tracks, not 1 to 99"});
    cases.push_back({"no frames per hunk", {good}, 0, "zero frames per hunk"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            testimg::cd_disc_recipe(c.tracks, testimg::CD_DISC_CODECS, c.frames_per_hunk);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by leaving it.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("cd_disc_recipe: ") + c.message);
        }
    }
}

}  // namespace
