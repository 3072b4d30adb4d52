// SPDX-License-Identifier: BSD-3-Clause
// The cue sheet reader on small hand-written sheets: every keyword, times, one and several
// FILEs, and the refusals, each naming its line; then the cut of BIN bytes into tracks, with
// the files that do not fit their sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cue_sheet.h"

namespace {

using testimg::Bytes;
using testimg::CueError;
using testimg::CueSheet;
using testimg::CueTrack;
using testimg::parse_cue_sheet;

// Times are counted in frames, 75 to a second and 4500 to a minute, so the expected values below
// can be written the way the sheets write them: 01:02:03 is 4500 + 150 + 3 = 4653.
constexpr std::uint32_t SECOND = 75;
constexpr std::uint32_t MINUTE = 60 * SECOND;

// What a test expects of one parsed track.
struct Expected {
    int number;
    const char* type;
    // Zero-based index into the sheet's files, not the track's own number.
    std::size_t file;
    // Empty when the track has no INDEX 00. That differs from 0, which is an INDEX 00 at the very
    // start of the file.
    std::optional<std::uint32_t> index0;
    std::uint32_t index1;
    // Frames given by a PREGAP line only. A pregap stored in the file leaves this 0 and shows as
    // index0 lying before index1.
    std::uint32_t pregap;
    std::uint32_t postgap;
};

// The size is asserted before the loop because both lists are indexed together. An ASSERT that
// fails here returns from this helper only, and the calling test carries on after it.
void expect_tracks(const CueSheet& sheet, const std::vector<Expected>& expected) {
    ASSERT_EQ(sheet.tracks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i + 1));
        const CueTrack& track = sheet.tracks[i];
        EXPECT_EQ(track.number, expected[i].number);
        // Must stop here on null, since the next check reads the name through this pointer.
        ASSERT_NE(track.type, nullptr);
        EXPECT_STREQ(track.type->name, expected[i].type);
        EXPECT_EQ(track.file, expected[i].file);
        EXPECT_EQ(track.index0, expected[i].index0);
        EXPECT_EQ(track.index1, expected[i].index1);
        EXPECT_EQ(track.pregap, expected[i].pregap);
        EXPECT_EQ(track.postgap, expected[i].postgap);
    }
}

// Also covers the looser ways of writing a sheet: a UTF-8 byte order mark, CRLF line ends, a blank
// line, tabs, lower-case keywords and modes, and a track number of one digit. CATALOG, TITLE,
// FLAGS and the like must be accepted without disturbing the track values.
TEST(CueSheetParse, OneFileWithEveryKeyword) {
    const CueSheet sheet = parse_cue_sheet(
        "\xEF\xBB\xBF"
        "REM a comment line, dropped\r\n"
        "CATALOG 0000000000000\r\n"
        "PERFORMER \"Somebody\"\r\n"
        "TITLE \"A Disc\"\r\n"
        "FILE \"disc image.bin\" BINARY\r\n"
        "  TRACK 01 MODE1/2352\r\n"
        "    TITLE \"data\"\r\n"
        "    INDEX 01 00:00:00\r\n"
        "    POSTGAP 00:02:00\r\n"
        "  TRACK 02 AUDIO\r\n"
        "    FLAGS DCP\r\n"
        "    ISRC ABCDE1234567\r\n"
        "    SONGWRITER \"Someone\"\r\n"
        "    PREGAP 00:01:30\r\n"
        "    INDEX 01 01:02:03\r\n"
        "\r\n"
        "\ttrack 3 mode2/2336\r\n"
        "\t\tindex 00 02:00:00\r\n"
        "\t\tindex 01 02:02:74\r\n");
    EXPECT_EQ(sheet.files, std::vector<std::string>{"disc image.bin"});
    // Track 2 has PREGAP 00:01:30, which is 75 + 30 = 105 frames, and its INDEX 01 stays at 4653,
    // not moved by that gap. Track 3 has its gap stored: INDEX 00 at 9000 and INDEX 01 at 9000 +
    // 150 + 74 = 9224, with pregap 0.
    expect_tracks(sheet, {
                             {1, "MODE1_RAW", 0, std::nullopt, 0, 0, 2 * SECOND},
                             {2, "AUDIO", 0, std::nullopt, MINUTE + 2 * SECOND + 3, SECOND + 30, 0},
                             {3, "MODE2", 0, 2 * MINUTE, 2 * MINUTE + 2 * SECOND + 74, 0, 0},
                         });
}

// Builds the sheet and its expected tracks in one pass over the mode table, so a row added to the
// table is tested without a change here. File names are written without quotes, which is accepted
// because they hold no blanks.
TEST(CueSheetParse, OneFilePerTrackWithEveryMode) {
    std::string text;
    std::vector<Expected> expected;
    int number = 0;
    for (const testimg::CdTrackType& type : testimg::cd_track_types) {
        ++number;
        text += "FILE track" + std::to_string(number) + ".bin BINARY\n";
        text += "TRACK " + std::to_string(number) + " " + type.cue_mode + "\n";
        // Even tracks get a stored pregap of two seconds. Odd ones get none and write the index
        // with a single digit, so both spellings are read. Times begin again at 00:00:00 in each
        // track because each has a FILE of its own.
        if (number % 2 == 0) text += "INDEX 00 00:00:00\nINDEX 01 00:02:00\n";
        else text += "INDEX 1 00:00:00\n";
        // Two rows share MODE2/2336; it reads as the first of them.
        const char* name = std::string(type.cue_mode) == "MODE2/2336" ? "MODE2" : type.name;
        // Tracks count from 1 and files from 0, so track 2 expects file 1, index0 0 and index1
        // 150, while track 3 expects file 2, no index0 and index1 0.
        expected.push_back({number, name, std::size_t(number - 1),
                            number % 2 == 0 ? std::optional<std::uint32_t>(0) : std::nullopt,
                            number % 2 == 0 ? 2 * SECOND : 0, 0, 0});
    }
    const CueSheet sheet = parse_cue_sheet(text);
    ASSERT_EQ(sheet.files.size(), std::size(testimg::cd_track_types));
    // The track checks compare file indexes only; this ties an index to its name, the fifth file
    // being that of track 5.
    EXPECT_EQ(sheet.files[4], "track5.bin");
    expect_tracks(sheet, expected);
}

// Track numbers run on from one FILE to the next, but times start again: track 3 is at frame 0 of
// the second file although track 2 began at frame 750 of the first. The last line has no newline
// and must still be read.
TEST(CueSheetParse, TwoFilesOfTwoTracksEach) {
    const CueSheet sheet = parse_cue_sheet(
        "FILE \"a.bin\" binary\n"
        "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
        "TRACK 02 AUDIO\nINDEX 00 00:10:00\nINDEX 01 00:12:00\n"
        "FILE b.bin BINARY\n"
        "TRACK 03 AUDIO\nINDEX 01 00:00:00\n"
        "TRACK 04 MODE2/2352\nPREGAP 00:03:00\nINDEX 01 00:00:01\nPOSTGAP 00:00:05");
    EXPECT_EQ(sheet.files, (std::vector<std::string>{"a.bin", "b.bin"}));
    // Track 4 may start at frame 1, just after the INDEX 01 of track 3 at 0. Its PREGAP of 225
    // frames takes no room in the file, so index1 remains 1.
    expect_tracks(sheet, {
                             {1, "MODE1", 0, std::nullopt, 0, 0, 0},
                             {2, "AUDIO", 0, 10 * SECOND, 12 * SECOND, 0, 0},
                             {3, "AUDIO", 1, std::nullopt, 0, 0, 0},
                             {4, "MODE2_RAW", 1, std::nullopt, 1, 3 * SECOND, 5},
                         });
}

TEST(CueSheetParse, TimesAsFramesAndBack) {
    struct Case {
        const char* text;
        std::uint32_t frames;
    };
    // 74 is the last frame of a second, and 999:59:74 (999 * 4500 + 4499 = 4499999 frames) is the
    // longest time that fits, as minutes of four digits are refused.
    const Case cases[] = {
        {"00:00:00", 0},
        {"00:00:74", 74},
        {"00:01:00", SECOND},
        {"01:00:00", MINUTE},
        {"79:59:74", 79 * MINUTE + 59 * SECOND + 74},
        {"999:59:74", 999 * MINUTE + 59 * SECOND + 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The time under test goes in POSTGAP because the first INDEX of a file must be 00:00:00,
        // whereas a postgap may have any length.
        const CueSheet sheet = parse_cue_sheet(std::string("FILE a BINARY\nTRACK 01 AUDIO\n") +
                                               "INDEX 01 00:00:00\nPOSTGAP " + c.text + "\n");
        ASSERT_EQ(sheet.tracks.size(), 1u);
        EXPECT_EQ(sheet.tracks[0].postgap, c.frames);
        EXPECT_EQ(testimg::cue_time(c.frames), c.text);
    }
    // Minutes are written with at least two digits.
    EXPECT_EQ(testimg::cue_time(5 * MINUTE + 7), "05:00:07");
}

// A refused sheet: the text, and what the message must say (its line number first).
struct Refusal {
    const char* why;
    std::string text;
    // Only the beginning of the message; it may stop before the reader's full text does.
    const char* message;
};

// The line named is not always the last one read. A missing INDEX 01 is reported at its TRACK line
// and a FILE without tracks at its FILE line, though either shows only when a later line or the
// end of the sheet is reached. A sheet with no track at all has no line to name.
TEST(CueSheetParse, MalformedSheetsAreRefusedWithTheirLine) {
    const std::string file = "FILE a.bin BINARY\n";                     // line 1
    const std::string track1 = "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";  // lines 2, 3
    const Refusal cases[] = {
        {"empty sheet", "", "the sheet holds no track"},
        {"only comments", "REM nothing\n", "the sheet holds no track"},
        {"track before file", "TRACK 01 AUDIO\n", "line 1: TRACK before any FILE"},
        {"index before track", file + "INDEX 01 00:00:00\n", "line 2: INDEX outside a TRACK"},
        {"pregap before track", file + "PREGAP 00:00:01\n", "line 2: PREGAP outside a TRACK"},
        {"wave file", "FILE a.wav WAVE\n", "line 1: file type WAVE: only BINARY"},
        {"big-endian audio file", "FILE a.bin MOTOROLA\n", "line 1: file type MOTOROLA"},
        {"file without type", "FILE a.bin\n", "line 1: expected FILE \"name\" BINARY"},
        {"unquoted name with blanks", "FILE a b.bin BINARY\n", "line 1: expected FILE"},
        {"open quote", "FILE \"a.bin BINARY\n", "line 1: a quoted name has no closing quote"},
        {"quote glued to a word", "FILE \"a\".bin BINARY\n", "line 1: no blank after a quoted"},
        {"unknown keyword", file + track1 + "ARRANGER x\n", "line 4: unknown keyword ARRANGER"},
        {"unknown mode", file + "TRACK 01 MODE3/2352\n", "line 2: no track mode MODE3/2352"},
        {"graphics mode", file + "TRACK 01 CDG\n", "line 2: no track mode CDG"},
        {"track without mode", file + "TRACK 01\n", "line 2: expected TRACK nn MODE"},
        {"first track not 1", file + "TRACK 02 AUDIO\n", "line 2: TRACK 02 where track 1"},
        {"track skipped", file + track1 + "TRACK 03 AUDIO\n", "line 4: TRACK 03 where track 2"},
        {"track number of 3 digits", file + "TRACK 001 AUDIO\n", "line 2: not a track number"},
        {"track number not digits", file + "TRACK x1 AUDIO\n", "line 2: not a track number"},
        {"index 02", file + track1 + "INDEX 02 00:01:00\n", "line 4: INDEX 02 after INDEX 01"},
        {"index 02 before 01", file + "TRACK 01 AUDIO\nINDEX 02 00:00:00\n",
         "line 3: INDEX 02: only INDEX 00 and 01 are read"},
        {"index 00 after 01", file + track1 + "INDEX 00 00:00:00\n", "line 4: INDEX 00 after INDEX 01"},
        {"second index 01", file + track1 + "INDEX 01 00:00:01\n", "line 4: INDEX 01 after INDEX 01"},
        {"second index 00", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 00 00:00:00\n",
         "line 4: a second INDEX 00"},
        {"index 01 at index 00", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:00:00\n",
         "line 4: INDEX 01 at 00:00:00 is not after INDEX 00"},
        {"index without time", file + "TRACK 01 AUDIO\nINDEX 01\n", "line 3: expected INDEX nn"},
        {"no index 01 before the next track", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nTRACK 02 AUDIO\n",
         "line 2: track 1 has no INDEX 01"},
        {"no index 01 at the end", file + track1 + "TRACK 02 AUDIO\nINDEX 00 00:01:00\n",
         "line 4: track 2 has no INDEX 01"},
        {"index 01 in the next file", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nFILE b.bin BINARY\nINDEX 01 00:00:00\n",
         "line 2: track 1 has no INDEX 01"},
        {"file without track", file + "FILE b.bin BINARY\n" + "TRACK 01 AUDIO\n",
         "line 1: FILE \"a.bin\" holds no track"},
        {"last file without track", file + track1 + "FILE b.bin BINARY\n",
         "line 4: FILE \"b.bin\" holds no track"},
        {"first track of a file not at the start", file + "TRACK 01 AUDIO\nINDEX 01 00:00:01\n",
         "line 3: the first track of a FILE starts at 00:00:00, not 00:00:01"},
        {"first track of the second file not at the start",
         file + track1 + "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:02:00\n",
         "line 6: the first track of a FILE starts at 00:00:00, not 00:02:00"},
        {"track at the start of the one before", file + track1 + "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         "line 5: the track starts at 00:00:00, not after the INDEX 01 of the track before it"},
        {"stored pregap before the track before ends",
         file + "TRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:05:00\n"
                "TRACK 03 AUDIO\nINDEX 00 00:04:00\nINDEX 01 00:06:00\n",
         "line 7: the track starts at 00:04:00, not after the INDEX 01 of the track before it at 00:05:00"},
        {"pregap with index 00", file + "TRACK 01 AUDIO\nPREGAP 00:02:00\nINDEX 00 00:00:00\n",
         "line 4: a track has PREGAP or INDEX 00, not both"},
        {"pregap after index", file + track1 + "PREGAP 00:02:00\n", "line 4: PREGAP after INDEX"},
        {"pregap after index 00", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nPREGAP 00:02:00\n",
         "line 4: PREGAP after INDEX"},
        {"second pregap", file + "TRACK 01 AUDIO\nPREGAP 00:02:00\nPREGAP 00:02:00\n",
         "line 4: a second PREGAP"},
        {"postgap before index 01", file + "TRACK 01 AUDIO\nINDEX 00 00:00:00\nPOSTGAP 00:02:00\n",
         "line 4: POSTGAP before INDEX 01"},
        {"second postgap", file + track1 + "POSTGAP 00:02:00\nPOSTGAP 00:02:00\n",
         "line 5: a second POSTGAP"},
        {"pregap with extra word", file + "TRACK 01 AUDIO\nPREGAP 00:02:00 x\n",
         "line 3: expected PREGAP mm:ss:ff"},
        {"seconds of 60", file + "TRACK 01 AUDIO\nINDEX 01 00:60:00\n",
         "line 3: seconds or frames out of range in \"00:60:00\""},
        {"frame 75", file + "TRACK 01 AUDIO\nINDEX 01 00:00:75\n",
         "line 3: seconds or frames out of range"},
        {"one-digit seconds", file + "TRACK 01 AUDIO\nINDEX 01 00:0:00\n",
         "line 3: not a time mm:ss:ff: \"00:0:00\""},
        {"two fields", file + "TRACK 01 AUDIO\nINDEX 01 00:00\n", "line 3: not a time"},
        {"four fields", file + "TRACK 01 AUDIO\nINDEX 01 00:00:00:00\n", "line 3: not a time"},
        {"minutes of 4 digits", file + "TRACK 01 AUDIO\nINDEX 01 1000:00:00\n", "line 3: not a time"},
        {"letters", file + "TRACK 01 AUDIO\nINDEX 01 0a:00:00\n", "line 3: not a time"},
        {"sign", file + "TRACK 01 AUDIO\nINDEX 01 -1:00:00\n", "line 3: not a time"},
        {"empty minutes", file + "TRACK 01 AUDIO\nINDEX 01 :00:00\n", "line 3: not a time"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            parse_cue_sheet(c.text);
            // Reached only if the sheet was parsed without an exception. The failure is recorded
            // and the loop goes on to the next row.
            ADD_FAILURE() << "accepted";
        } catch (const CueError& error) {
            // Searching backwards from position 0 can match only at the start, so the result is 0
            // when the message begins with the expected text and npos otherwise.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// ---- BIN bytes into tracks ----------------------------------------------------------------

// `frames` frames of `frame_bytes`, every byte telling its track and position apart.
Bytes bin_bytes(std::size_t frames, std::size_t frame_bytes, std::uint8_t seed) {
    Bytes bytes(frames * frame_bytes);
    // As 7 is odd, i * 7 takes all 256 byte values before it repeats, and i / 251 then makes the
    // next round differ. With seed 1, byte 0 is 1 and byte 256 is 2, so a cut made in the wrong
    // place shows in the data.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// Joins the parts in the order given, which must be the order of the tracks in the file. Pointers
// keep the list from copying the buffers; they need to stay valid only during the call.
Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* part : parts) all.insert(all.end(), part->begin(), part->end());
    return all;
}

TEST(CueDiscTracks, OneFileOfMixedModesIsCutAtEachTrack) {
    // 3 frames of 2048, then an audio track of 5 frames whose first 2 are its stored pregap,
    // then 2 frames of 2336 with a pregap that is not stored and a postgap.
    const CueSheet sheet = parse_cue_sheet(
        "FILE disc.bin BINARY\n"
        "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
        "TRACK 02 AUDIO\nINDEX 00 00:00:03\nINDEX 01 00:00:05\n"
        "TRACK 03 MODE2/2336\nPREGAP 00:00:10\nINDEX 01 00:00:08\nPOSTGAP 00:01:00\n");
    // Sheet positions are frames, but the frame size changes with the track, so byte offsets add
    // up track by track: track 2 starts at 3 * 2048 = 6144 and track 3 at 6144 + 5 * 2352 = 17904,
    // not at 8 times any one size.
    const Bytes t1 = bin_bytes(3, 2048, 1), t2 = bin_bytes(5, 2352, 2), t3 = bin_bytes(2, 2336, 3);
    const std::vector<testimg::CdTrack> tracks =
        testimg::cue_disc_tracks(sheet, {cat({&t1, &t2, &t3})});
    ASSERT_EQ(tracks.size(), 3u);
    struct Want {
        const char* type;
        // The frame count includes a pregap stored in the file but not one that comes from PREGAP.
        std::uint32_t frames, pregap;
        bool stored;
        std::uint32_t postgap;
        const Bytes* data;
    };
    // Track 2 runs from its INDEX 00 at 3 to the start of track 3 at 8, giving 5 frames, of which
    // 5 - 3 = 2 are pregap. Track 3 has no track after it, so its length comes from the bytes
    // left: 4672 / 2336 = 2.
    const Want want[] = {
        {"MODE1", 3, 0, false, 0, &t1},
        {"AUDIO", 5, 2, true, 0, &t2},
        {"MODE2", 2, 10, false, SECOND, &t3},
    };
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i + 1));
        EXPECT_EQ(tracks[i].type, want[i].type);
        EXPECT_EQ(tracks[i].frames, want[i].frames);
        EXPECT_EQ(tracks[i].pregap, want[i].pregap);
        EXPECT_EQ(tracks[i].pregap_stored, want[i].stored);
        EXPECT_EQ(tracks[i].postgap, want[i].postgap);
        EXPECT_EQ(tracks[i].subtype, "NONE");
        EXPECT_TRUE(tracks[i].subcode.empty());
        // Compared as a bool, so a failure says that the bytes differ without printing them.
        EXPECT_TRUE(tracks[i].data == *want[i].data);
    }
}

TEST(CueDiscTracks, OneFilePerTrackAndTwoTracksInTheLastFile) {
    const CueSheet sheet = parse_cue_sheet(
        "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
        "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:00:01\n"
        "FILE c.bin BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n"
        "TRACK 04 AUDIO\nINDEX 00 00:00:07\nINDEX 01 00:00:09\n");
    // The first two files hold one track each, whose length follows from the file size alone. In
    // the last file the INDEX 00 of track 4 puts the cut at frame 7, byte 7 * 2352 = 16464, and
    // track 4 takes the remaining 4 frames.
    const Bytes a = bin_bytes(6, 2352, 10), b = bin_bytes(2, 2352, 20), c3 = bin_bytes(7, 2352, 30),
                c4 = bin_bytes(4, 2352, 40);
    const std::vector<testimg::CdTrack> tracks = testimg::cue_disc_tracks(sheet, {a, b, cat({&c3, &c4})});
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].type, "MODE2_RAW");
    EXPECT_TRUE(tracks[0].data == a);
    EXPECT_EQ(tracks[1].frames, 2u);
    EXPECT_EQ(tracks[1].pregap, 1u);
    EXPECT_TRUE(tracks[1].pregap_stored);
    EXPECT_TRUE(tracks[1].data == b);
    EXPECT_EQ(tracks[2].frames, 7u);
    EXPECT_TRUE(tracks[2].data == c3);
    EXPECT_EQ(tracks[3].frames, 4u);
    // INDEX 01 at 9 less INDEX 00 at 7; both count from the start of the third file.
    EXPECT_EQ(tracks[3].pregap, 2u);
    EXPECT_TRUE(tracks[3].data == c4);
}

TEST(CueDiscTracks, FilesThatDoNotFitTheSheetAreRefused) {
    // Track 1 needs 4 * 2048 = 8192 bytes, and the INDEX 01 of track 2 lies two audio frames
    // later, at byte 8192 + 4704 = 12896. The file sizes below are chosen around these two limits.
    const std::string two_tracks =
        "FILE a.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
        "TRACK 02 AUDIO\nINDEX 00 00:00:04\nINDEX 01 00:00:06\n";
    struct Case {
        const char* why;
        std::string sheet;
        // One entry per FILE line, in order. A list holding one empty Bytes is a file of no bytes,
        // while an empty list means no file was given.
        std::vector<Bytes> bins;
        const char* message;
    };
    // Only the sizes matter here, so the files are plain zero bytes. A file ending exactly at
    // INDEX 01 (12896 bytes) is refused as well: a track must have at least one frame from its
    // INDEX 01 on.
    const Case cases[] = {
        {"a file short of the next track's start", two_tracks, {Bytes(3 * 2048 + 100)},
         "track 1: \"a.bin\" (6244 bytes) ends before the track's 4 frames of 2048 bytes from byte 0"},
        {"a file that ends inside an audio frame", two_tracks, {Bytes(4 * 2048 + 3 * 2352 + 1)},
         "track 2: \"a.bin\" (15249 bytes) ends 1 bytes into a frame of 2352"},
        {"a file that ends in the stored pregap", two_tracks, {Bytes(4 * 2048 + 2 * 2352)},
         "track 2: \"a.bin\" (12896 bytes) ends before the track's INDEX 01"},
        {"a file that ends where the track starts", two_tracks, {Bytes(4 * 2048)},
         "track 2: \"a.bin\" (8192 bytes) ends before the track's INDEX 01"},
        {"an empty file", "FILE e.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", {Bytes()},
         "track 1: \"e.bin\" (0 bytes) ends before the track's INDEX 01"},
        {"fewer files than FILE lines", two_tracks, {}, "0 BIN files for 1 FILE lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            testimg::cue_disc_tracks(parse_cue_sheet(c.sheet), c.bins);
            ADD_FAILURE() << "accepted";
        } catch (const CueError& error) {
            // The whole message is compared, unlike in the parsing test, so the byte counts and
            // frame sizes in it are checked too. A sheet refused by the parser instead would also
            // fail here, because its message would differ.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
