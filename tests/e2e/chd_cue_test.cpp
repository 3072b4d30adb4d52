// SPDX-License-Identifier: BSD-3-Clause
// chd extract --format cue and chd hash over CDs: BIN/CUE sets of real data and sound go
// through chd_make_image and come back out of chd as the same BIN files and a sheet that reads
// as the same disc; the hashes agree with sha1sum, md5sum and gzip's CRC-32; the audio byte
// order, the subcode files, the names, the safety of the set, and the ISO of a multi-track CD.
#include <sys/mount.h>

#include <cstring>
#include <filesystem>

#include "e2e/chd_support.h"
#include "e2e/cue_discs.h"

namespace {

using namespace chde2e;
using testimg::CdTrack;
using testimg::ImageRecipe;
namespace fs = std::filesystem;

constexpr std::size_t SUBCODE_BYTES = 96;

RunResult chd_ok(const std::vector<std::string>& args) {
    const RunResult result = run_chd(args);
    EXPECT_EQ(result.status, STATUS_OK) << describe(args) << ": " << result.err;
    EXPECT_EQ(result.err, "");
    return result;
}

std::string track_file(const std::string& stem, std::size_t number, std::size_t tracks,
                       const char* extension = ".bin") {
    std::string digits = std::to_string(number);
    const std::size_t width = std::to_string(tracks).size();
    digits.insert(0, width - digits.size(), '0');
    return stem + " (Track " + digits + ")" + extension;
}

// The disc a sheet written by chd describes, its BIN files read beside it.
std::vector<CdTrack> read_back(const std::string& sheet_path) {
    const Bytes text = read_bytes(sheet_path);
    const testimg::CueSheet sheet = testimg::parse_cue_sheet(std::string(text.begin(), text.end()));
    std::vector<Bytes> bins;
    for (const std::string& name : sheet.files)
        bins.push_back(read_bytes(fs::path(sheet_path).parent_path() / name));
    return testimg::cue_disc_tracks(sheet, bins);
}

void expect_same_disc(const std::vector<CdTrack>& got, const std::vector<CdTrack>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i + 1));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].frames, want[i].frames);
        EXPECT_EQ(got[i].pregap, want[i].pregap);
        EXPECT_EQ(got[i].pregap_stored, want[i].pregap_stored);
        EXPECT_EQ(got[i].postgap, want[i].postgap);
        EXPECT_TRUE(got[i].data == want[i].data) << "the BIN bytes differ";
    }
}

// The CRC-32 of a file as gzip records it in the last 8 bytes of its output (little endian,
// then the length).
std::string gzip_crc32(const std::string& path) {
    const RunResult zipped = run_program({"/usr/bin/gzip", "-c", "-n", path});
    EXPECT_EQ(zipped.status, 0) << zipped.err;
    if (zipped.out.size() < 8) return "";
    const std::string trailer = zipped.out.substr(zipped.out.size() - 8, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", std::uint8_t(trailer[3]),
                  std::uint8_t(trailer[2]), std::uint8_t(trailer[1]), std::uint8_t(trailer[0]));
    return text;
}

// chd hash of the image agrees, track by track, with the outside tools on `files`, and its
// text lines say the same as its JSON.
void expect_hashes_of(const std::string& image, const std::vector<std::string>& files,
                      const std::vector<std::string>& modes) {
    const json one = parse_json(chd_ok({"hash", "--json", "-j", "1", image}).out);
    const json eight = parse_json(chd_ok({"hash", "--json", "-j", "8", image}).out);
    EXPECT_EQ(one, eight) << "-j 1 and -j 8 differ";
    EXPECT_EQ(one["path"], image);
    const json& tracks = one["tracks"];
    ASSERT_EQ(tracks.size(), files.size()) << one.dump();
    const std::vector<std::string> lines = lines_of(chd_ok({"hash", image}).out);
    ASSERT_EQ(lines.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const json& t = tracks[i];
        EXPECT_EQ(t["number"], i + 1);
        EXPECT_EQ(t["mode"], modes[i]);
        EXPECT_EQ(t["size"], fs::file_size(files[i]));
        EXPECT_EQ(t["sha1"], digest_tool("/usr/bin/sha1sum", files[i]));
        EXPECT_EQ(t["md5"], digest_tool("/usr/bin/md5sum", files[i]));
        EXPECT_EQ(t["crc32"], gzip_crc32(files[i]));
        EXPECT_EQ(lines[i], std::to_string(i + 1) + " " + modes[i] + " " +
                                std::to_string(fs::file_size(files[i])) + " " +
                                t["crc32"].get<std::string>() + " " + t["md5"].get<std::string>() +
                                " " + t["sha1"].get<std::string>() + "  " + image);
    }
}

class ChdCueLayouts : public CueDisc, public testing::WithParamInterface<Layout> {};

TEST_P(ChdCueLayouts, ExtractGivesTheBinFilesAndTheSameDiscAndHashAgrees) {
    TempDir dir;
    const BinCue set = write_bin_cue(dir, GetParam().tracks(*content), GetParam().bins);
    const std::string image = dir / "disc.chd";
    const RunResult made = run_program({MAKE_IMAGE_BINARY, "--cue", set.cue, image});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::size_t count = set.tracks.size();

    std::vector<std::string> files, modes;
    Bytes whole;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        chd_ok({"extract", "-f", "-j", jobs, "-o", dir / "out.cue", image});
        files.clear();
        modes.clear();
        whole.clear();
        for (std::size_t i = 0; i < count; ++i) {
            files.push_back(dir / track_file("out", i + 1, count));
            const Bytes bin = read_bytes(files.back());
            EXPECT_TRUE(bin == set.tracks[i].data) << files.back();
            whole.insert(whole.end(), bin.begin(), bin.end());
            modes.push_back(testimg::find_cd_track_type(set.tracks[i].type)->cue_mode);
        }
        expect_same_disc(read_back(dir / "out.cue"), set.tracks);

        chd_ok({"extract", "-f", "-j", jobs, "--single-bin", "-o", dir / "one.cue", image});
        EXPECT_TRUE(read_bytes(dir / "one.bin") == whole) << "not the tracks one after the other";
        expect_same_disc(read_back(dir / "one.cue"), set.tracks);
    }
    expect_hashes_of(image, files, modes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChdCueLayouts, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<Layout>& param_info) { return param_info.param.name; });

// The sheets chd writes, word for word: per-track files count from 0, one BIN from its start.
TEST_F(CueDisc, SheetTextPerTrackAndForOneBin) {
    TempDir dir;
    const BinCue set = write_bin_cue(dir, odd_lengths(*content), BinLayout::OneForAll);
    const std::string image = dir / "disc.chd";
    ASSERT_EQ(run_program({MAKE_IMAGE_BINARY, "--cue", set.cue, image}).status, 0);
    chd_ok({"extract", "--format", "cue", "-o", dir / "Game.cue", image});
    const Bytes per_track = read_bytes(dir / "Game.cue");
    EXPECT_EQ(std::string(per_track.begin(), per_track.end()),
              "FILE \"Game (Track 1).bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
              "FILE \"Game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
              "    INDEX 01 00:00:01\n"
              "FILE \"Game (Track 3).bin\" BINARY\n  TRACK 03 MODE2/2336\n    INDEX 01 00:00:00\n"
              "FILE \"Game (Track 4).bin\" BINARY\n  TRACK 04 AUDIO\n    INDEX 01 00:00:00\n"
              "FILE \"Game (Track 5).bin\" BINARY\n  TRACK 05 MODE1/2352\n    INDEX 00 00:00:00\n"
              "    INDEX 01 00:00:02\n"
              "FILE \"Game (Track 6).bin\" BINARY\n  TRACK 06 MODE2/2048\n    INDEX 01 00:00:00\n"
              "FILE \"Game (Track 7).bin\" BINARY\n  TRACK 07 AUDIO\n    INDEX 01 00:00:00\n"
              "    POSTGAP 00:00:01\n");
    chd_ok({"extract", "--single-bin", "-o", dir / "Game2.cue", image});
    const Bytes one = read_bytes(dir / "Game2.cue");
    EXPECT_EQ(std::string(one.begin(), one.end()),
              "FILE \"Game2.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    INDEX 00 00:00:01\n    INDEX 01 00:00:02\n"
              "  TRACK 03 MODE2/2336\n    INDEX 01 00:00:03\n"
              "  TRACK 04 AUDIO\n    INDEX 01 00:00:06\n"
              "  TRACK 05 MODE1/2352\n    INDEX 00 00:00:11\n    INDEX 01 00:00:13\n"
              "  TRACK 06 MODE2/2048\n    INDEX 01 00:00:18\n"
              "  TRACK 07 AUDIO\n    INDEX 01 00:00:24\n    POSTGAP 00:00:01\n");

    // Pregaps not stored are PREGAP lines; minutes count on past an hour of frames.
    TempDir gaps;
    const BinCue silent = write_bin_cue(gaps, data_audio_pregaps_not_stored(*content), BinLayout::OnePerTrack);
    ASSERT_EQ(run_program({MAKE_IMAGE_BINARY, "--cue", silent.cue, gaps / "disc.chd"}).status, 0);
    chd_ok({"extract", "-o", gaps / "x.cue", gaps / "disc.chd"});
    const Bytes text = read_bytes(gaps / "x.cue");
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "FILE \"x (Track 1).bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
              "FILE \"x (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
              "    INDEX 01 00:00:00\n"
              "FILE \"x (Track 3).bin\" BINARY\n  TRACK 03 AUDIO\n    PREGAP 00:00:33\n"
              "    INDEX 01 00:00:00\n    POSTGAP 00:01:00\n");
}

// A known sample in the image, most significant byte first, is least significant byte first
// in the BIN; the track's type decides, not its pregap's.
TEST(ChdCue, AudioSamplesAreSwappedByTheTrackType) {
    TempDir dir;
    Bytes frames(8 * FRAME_BYTES, 0);
    const std::uint8_t sample[] = {0x12, 0x34, 0x56, 0x78};  // 0x1234 and 0x5678, stored
    for (std::size_t frame : {0u, 1u, 4u, 6u})
        std::copy(std::begin(sample), std::end(sample), frames.begin() + static_cast<std::ptrdiff_t>(frame * FRAME_BYTES));
    ImageRecipe recipe = stored_track(frames, "MODE1_RAW");
    recipe.metadata = {
        {tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1_RAW", 4, 1, 0, "NONE", "VAUDIO", "NONE")},
        {tag("CHT2"), 0x01, testimg::cht2_text(2, "AUDIO", 4, 2, 0, "NONE", "VMODE1_RAW", "NONE")}};
    const std::string image = write_image(dir, "disc.chd", recipe);
    chd_ok({"extract", image});
    const Bytes data = read_bytes(dir / "disc (Track 1).bin");
    const Bytes audio = read_bytes(dir / "disc (Track 2).bin");
    ASSERT_EQ(data.size(), 4u * 2352);
    ASSERT_EQ(audio.size(), 4u * 2352);
    // The first four bytes of a frame of a BIN.
    const auto head = [](const Bytes& bin, std::size_t frame) {
        return Bytes(bin.begin() + static_cast<std::ptrdiff_t>(frame * 2352),
                     bin.begin() + static_cast<std::ptrdiff_t>(frame * 2352 + 4));
    };
    for (std::size_t frame : {0u, 1u}) EXPECT_EQ(head(data, frame), Bytes({0x12, 0x34, 0x56, 0x78}));
    for (std::size_t frame : {0u, 2u}) EXPECT_EQ(head(audio, frame), Bytes({0x34, 0x12, 0x78, 0x56}));
}

// A disc of tracks of random bytes and, for RW and RW_RAW, random subcode.
std::vector<CdTrack> random_tracks(const std::vector<std::pair<std::string, std::string>>& kinds,
                                   std::uint32_t frames) {
    std::vector<CdTrack> tracks;
    std::uint32_t seed = 40;
    for (const auto& [type, subtype] : kinds) {
        CdTrack track;
        track.type = type;
        track.subtype = subtype;
        track.frames = frames++;
        track.data = random_bytes(track.frames * testimg::find_cd_track_type(type)->frame_bytes, seed++);
        if (subtype != "NONE") track.subcode = random_bytes(track.frames * SUBCODE_BYTES, seed++);
        tracks.push_back(track);
    }
    return tracks;
}

TEST(ChdCue, SubcodeFilesForTracksThatHaveIt) {
    TempDir dir;
    const std::vector<CdTrack> tracks =
        random_tracks({{"MODE1", "RW"}, {"AUDIO", "NONE"}, {"AUDIO", "RW_RAW"}}, 5);
    const std::string image = write_image(dir, "disc.chd", testimg::cd_disc_recipe(tracks));
    chd_ok({"extract", image});
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc (Track 1).bin", "disc (Track 2).bin",
                                                       "disc (Track 3).bin", "disc.chd", "disc.cue"}));
    chd_ok({"extract", "-f", "--subcode", image});
    EXPECT_TRUE(read_bytes(dir / "disc (Track 1).sub") == tracks[0].subcode);
    EXPECT_FALSE(exists(dir / "disc (Track 2).sub"));
    EXPECT_TRUE(read_bytes(dir / "disc (Track 3).sub") == tracks[2].subcode);
    expect_same_disc(read_back(dir / "disc.cue"),
                     {tracks[0], tracks[1], tracks[2]});
    // One BIN: one subcode file, a record for every frame of the BIN (zero where the track
    // has none).
    chd_ok({"extract", "--single-bin", "--subcode", "-o", dir / "one.cue", image});
    Bytes all = tracks[0].subcode;
    all.resize(all.size() + tracks[1].frames * SUBCODE_BYTES, 0);
    all.insert(all.end(), tracks[2].subcode.begin(), tracks[2].subcode.end());
    EXPECT_TRUE(read_bytes(dir / "one.sub") == all);
}

TEST(ChdCue, NamesFollowTheTrackCountAndTheOutput) {
    TempDir dir;
    const std::vector<CdTrack> nine = random_tracks(std::vector<std::pair<std::string, std::string>>(9, {"AUDIO", "NONE"}), 1);
    const std::string image9 = write_image(dir, "Nine.CHD", testimg::cd_disc_recipe(nine));
    chd_ok({"extract", image9});
    for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(read_bytes(dir / ("Nine (Track " + std::to_string(i + 1) + ").bin")) == nine[i].data);
    EXPECT_TRUE(exists(dir / "Nine.cue"));

    // One track: NAME.bin, also for a data track with a pregap, which is no single-track ISO.
    std::vector<CdTrack> single = random_tracks({{"MODE1_RAW", "NONE"}}, 9);
    single[0].pregap = 3;
    single[0].pregap_stored = true;
    const std::string image1 = write_image(dir, "single.chd", testimg::cd_disc_recipe(single));
    chd_ok({"extract", "-o", dir / "with blank.cue", image1});
    EXPECT_TRUE(read_bytes(dir / "with blank.bin") == single[0].data);
    fs::create_directories(dir / "d");
    chd_ok({"extract", "-o", dir / "d/Named.cue", image1});
    EXPECT_TRUE(read_bytes(dir / "d/Named.bin") == single[0].data);
    const Bytes sheet = read_bytes(dir / "d/Named.cue");
    EXPECT_EQ(std::string(sheet.begin(), sheet.end()),
              "FILE \"Named.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n"
              "    INDEX 01 00:00:03\n");
}

TEST(ChdCue, TheSetIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    const std::vector<CdTrack> tracks = random_tracks({{"MODE1", "NONE"}, {"AUDIO", "NONE"}, {"AUDIO", "NONE"}}, 40);
    const ImageRecipe recipe = testimg::cd_disc_recipe(tracks, {chd::CODEC_CDZL, 0, 0, 0}, 2);
    const std::string image = write_image(dir, "disc.chd", recipe);

    // One existing file of the set refuses all of it, unless -f.
    testimg::write_file(dir / "disc (Track 2).bin", text("old"));
    const RunResult refused = run_chd({"extract", image});
    EXPECT_EQ(refused.status, STATUS_FAILED);
    EXPECT_EQ(refused.err, "chd: " + (dir / "disc (Track 2).bin") + ": exists (use -f to overwrite)\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc (Track 2).bin", "disc.chd"}));
    chd_ok({"extract", "-f", image});
    EXPECT_TRUE(read_bytes(dir / "disc (Track 2).bin") == tracks[1].data);

    // A damaged hunk in the last track: nothing of the set, for any number of workers.
    testimg::BuiltImage built = testimg::build_image(recipe);
    const std::size_t damaged = built.layout.hunk_length.size() - 3;
    for (std::uint32_t i = 0; i < 8; ++i)
        built.bytes[built.layout.hunk_offset[damaged] + built.layout.hunk_length[damaged] / 2 + i] ^= 0x5A;
    TempDir other;
    const std::string broken = other / "broken.chd";
    testimg::write_file(broken, built.bytes);
    for (const char* jobs : {"1", "4"}) {
        const RunResult failed = run_chd({"extract", "-j", jobs, broken});
        EXPECT_EQ(failed.status, STATUS_FAILED);
        EXPECT_EQ(failed.err.rfind("chd: " + broken + ": hunk " + std::to_string(damaged) + ": ", 0), 0u) << failed.err;
        EXPECT_EQ(other.entries(), (std::vector<std::string>{"broken.chd"}));
    }

    // A BIN beyond the file size limit: the error names it, and nothing is left.
    RunOptions limited;
    limited.file_size_limit = 40 * 2048 + 10;
    const RunResult too_large = run_chd({"extract", "-o", other / "x.cue", image}, limited);
    EXPECT_EQ(too_large.status, STATUS_FAILED);
    EXPECT_EQ(too_large.err, "chd: " + (other / "x (Track 2).bin") + ": File too large\n");
    EXPECT_EQ(other.entries(), (std::vector<std::string>{"broken.chd"}));
}

// With -f the BIN files take their names from old ones first; when the sheet's name then
// cannot be taken (here a mount point), the set is taken back and the old files have their
// names and bytes again.
TEST(ChdCue, ASetThatFailsAtItsLastNamePutsTheOldFilesBack) {
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    TempDir dir;
    const std::vector<CdTrack> tracks = random_tracks({{"MODE1", "NONE"}, {"AUDIO", "NONE"}, {"AUDIO", "NONE"}}, 6);
    const std::string image = write_image(dir, "disc.chd", testimg::cd_disc_recipe(tracks));
    const std::vector<std::string> bins = {dir / "disc (Track 1).bin", dir / "disc (Track 2).bin"};
    for (std::size_t i = 0; i < bins.size(); ++i) testimg::write_file(bins[i], text("old " + std::to_string(i)));
    const std::string sheet = dir / "disc.cue";
    testimg::write_file(sheet, text("old sheet"));
    testimg::write_file(dir / "pinned", text("pinned"));
    // A bind mount ignores the type; valgrind wants one all the same.
    if (mount((dir / "pinned").c_str(), sheet.c_str(), "none", MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind mount: " << std::strerror(errno);
    const RunResult result = run_chd({"extract", "-f", image});
    EXPECT_EQ(umount(sheet.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + sheet + ": Device or resource busy\n");
    for (std::size_t i = 0; i < bins.size(); ++i)
        EXPECT_TRUE(read_bytes(bins[i]) == text("old " + std::to_string(i))) << bins[i];
    EXPECT_TRUE(read_bytes(sheet) == text("old sheet"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc (Track 1).bin", "disc (Track 2).bin", "disc.chd",
                                                       "disc.cue", "pinned"}));

    chd_ok({"extract", "-f", image});
    for (std::size_t i = 0; i < tracks.size(); ++i)
        EXPECT_TRUE(read_bytes(dir / track_file("disc", i + 1, tracks.size())) == tracks[i].data);
}

// Track tables that no BIN/CUE set can be made of are refused by extract and hash alike,
// before any file is written.
TEST(ChdCue, TrackTablesThatDoNotFitAreRefused) {
    struct Case {
        const char* why;
        std::vector<Bytes> entries;
        std::string message;
    };
    const Case cases[] = {
        {"past the data", {testimg::cht2_text(1, "MODE1", 4), testimg::cht2_text(2, "AUDIO", 9)},
         "track 2: its frames run past the image's data"},
        {"out of order", {testimg::cht2_text(2, "MODE1", 4), testimg::cht2_text(1, "AUDIO", 4)},
         "track entry 0 is track 2, not 1"},
        {"unknown type", {testimg::cht2_text(1, "MODE3", 4)}, "track 1: unknown type MODE3"},
        {"pregap longer than the track",
         {testimg::cht2_text(1, "AUDIO", 4, 5, 0, "NONE", "VAUDIO", "NONE")},
         "track 1: its stored pregap is longer than the track"},
        // A sheet's times end at 99:59:74, frame 449999.
        {"pregap past a sheet's times", {testimg::cht2_text(1, "AUDIO", 4, 450000)},
         "track 1: its times do not fit a cue sheet (past 99:59:74)"},
        {"postgap past a sheet's times", {testimg::cht2_text(1, "AUDIO", 4, 0, 450000)},
         "track 1: its times do not fit a cue sheet (past 99:59:74)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        ImageRecipe recipe = stored_track(patterned_frames(12, 3), "MODE1");
        recipe.metadata.clear();
        for (const Bytes& entry : c.entries) recipe.metadata.push_back({tag("CHT2"), 0x01, entry});
        const std::string image = write_image(dir, "disc.chd", recipe);
        for (const char* command : {"extract", "hash"}) {
            const RunResult refused = run_chd({command, image});
            EXPECT_EQ(refused.status, STATUS_FAILED) << command;
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, "chd: " + image + ": " + c.message + "\n");
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd"}));
        }
    }
    // The last time a sheet can say is written.
    TempDir dir;
    ImageRecipe longest = stored_track(patterned_frames(4, 3), "MODE1");
    longest.metadata = {{tag("CHT2"), 0x01, testimg::cht2_text(1, "AUDIO", 4, 449999, 449999)}};
    const std::string image = write_image(dir, "disc.chd", longest);
    const RunResult written = run_chd({"extract", image});
    EXPECT_EQ(written.status, STATUS_OK) << written.err;
    const Bytes sheet = read_bytes(dir / "disc.cue");
    EXPECT_EQ(std::string(sheet.begin(), sheet.end()),
              "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 99:59:74\n"
              "    INDEX 01 00:00:00\n    POSTGAP 99:59:74\n");
}

// The ISO of a multi-track CD: its first data track with 2048 user bytes per frame, from
// index 1, with a note naming the tracks left out.
TEST_F(CueDisc, IsoOfAnyCd) {
    TempDir dir;
    const BinCue set = write_bin_cue(dir, data_audio_stored_pregaps(*content), BinLayout::OneForAll);
    const std::string image = dir / "disc.chd";
    ASSERT_EQ(run_program({MAKE_IMAGE_BINARY, "--cue", set.cue, image}).status, 0);
    const RunResult made = run_chd({"extract", "--format", "iso", image});
    EXPECT_EQ(made.status, STATUS_OK);
    EXPECT_EQ(made.err, "chd: " + image + ": the ISO holds track 1 only; left out: tracks 2, 3\n");
    EXPECT_TRUE(read_bytes(dir / "disc.iso") == content->iso);

    std::vector<CdTrack> tracks = random_tracks({{"AUDIO", "NONE"}, {"MODE2_FORM1", "NONE"}}, 5);
    tracks[1].pregap = 2;
    tracks[1].pregap_stored = true;
    const std::string second = write_image(dir, "second.chd", testimg::cd_disc_recipe(tracks));
    const RunResult made2 = run_chd({"extract", "--format", "iso", second});
    EXPECT_EQ(made2.status, STATUS_OK);
    EXPECT_EQ(made2.err, "chd: " + second + ": the ISO holds track 2 only; left out: track 1\n");
    EXPECT_TRUE(read_bytes(dir / "second.iso") == Bytes(tracks[1].data.begin() + 2 * 2048, tracks[1].data.end()));

    const std::string audio = write_image(dir, "audio.chd", testimg::cd_disc_recipe(random_tracks({{"AUDIO", "NONE"}, {"AUDIO", "NONE"}}, 4)));
    const RunResult refused = run_chd({"extract", "--format", "iso", audio});
    EXPECT_EQ(refused.status, STATUS_FAILED);
    EXPECT_EQ(refused.err, "chd: " + audio + ": no ISO image: not a DVD nor a CD with a data track of 2048-byte sectors\n");
    EXPECT_FALSE(exists(dir / "audio.iso"));
}

// Images other than CDs: one line, of the ISO or raw output extract writes; a CD with only a
// binary track table is refused.
TEST(ChdHash, OtherImagesHashTheirIsoOrRawOutput) {
    TempDir dir;
    const std::string dvd = write_image(dir, "dvd.chd", testimg::dvd_image_recipe(random_bytes(37 * 2048, 5), {}));
    const std::string disk = write_image(dir, "disk.chd", testimg::hard_disk_image_recipe(random_bytes(4 * 2 * 8 * 512, 6), {4, 2, 8, 512}, {}));
    chd_ok({"extract", dvd, disk});
    expect_hashes_of(dvd, {dir / "dvd.iso"}, {"iso"});
    expect_hashes_of(disk, {dir / "disk.img"}, {"raw"});
    const json both = parse_json(chd_ok({"hash", "--json", dvd, disk}).out);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["path"], disk);

    ImageRecipe chcd = stored_track(patterned_frames(8, 4), "MODE1");
    chcd.metadata = {{tag("CHCD"), 0x01, Bytes(32, 0)}};
    const std::string binary_table = write_image(dir, "chcd.chd", chcd);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hash", binary_table}, {"extract", "--format", "cue", binary_table}}) {
        const RunResult refused = run_chd(args);
        EXPECT_EQ(refused.status, STATUS_FAILED);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "chd: " + binary_table + ": the binary CD track table (CHCD) is not supported\n");
    }
}

}  // namespace
