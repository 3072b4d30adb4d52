// SPDX-License-Identifier: BSD-3-Clause
// BIN/CUE sets of real data and real sound through chd_make_image --cue: the image opens with
// the library, its track texts say what the sheet said, and every track read back through
// image_read_hunk at its start frame gives the BIN bytes again (audio swapped back), with zero
// padding up to the next multiple of 4 frames. Then the sheets and files the command refuses.
// chd_make_image runs with the sheet's absolute path from another working directory, so the
// BIN names are taken relative to the sheet.
#include <memory>

#include "cue_discs.h"

using namespace chd;

namespace {

using namespace e2e;
using testimg::CdTrack;

constexpr std::uint32_t TRACK_ALIGNMENT = 4;  // every track starts on a multiple of 4 frames

std::string expected_text(std::size_t index, const CdTrack& track) {
    return "TRACK:" + std::to_string(index + 1) + " TYPE:" + track.type +
           " SUBTYPE:NONE FRAMES:" + std::to_string(track.frames) +
           " PREGAP:" + std::to_string(track.pregap) + " PGTYPE:" +
           (track.pregap_stored ? "V" : "") + track.type +
           " PGSUB:NONE POSTGAP:" + std::to_string(track.postgap);
}

bool all_zero(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

using ImagePtr = std::unique_ptr<ChdImage, void (*)(ChdImage*)>;

// The image at `path` holds exactly `tracks`, in hunks of `frames_per_hunk` frames.
void expect_image_holds(const std::string& path, const std::vector<CdTrack>& tracks,
                        std::uint32_t frames_per_hunk) {
    ChdImage* opened = nullptr;
    ASSERT_EQ(image_open_path(path.c_str(), OpenMode::Read, nullptr, &opened), ErrorCode::NoError);
    const ImagePtr image(opened, image_close);
    const ImageHeader& header = *image_header(image.get());
    EXPECT_EQ(header.unit_size, FRAME_BYTES);
    ASSERT_EQ(header.hunk_size, frames_per_hunk * FRAME_BYTES);

    Bytes frames(std::size_t{header.hunk_count} * header.hunk_size);
    for (std::uint32_t h = 0; h < header.hunk_count; ++h)
        ASSERT_EQ(image_read_hunk(image.get(), h, frames.data() + std::size_t{h} * header.hunk_size),
                  ErrorCode::NoError)
            << "hunk " << h;

    std::uint64_t start = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const CdTrack& track = tracks[t];
        SCOPED_TRACE("track " + std::to_string(t + 1) + " " + track.type);
        char text[256] = {};
        ASSERT_EQ(image_metadata(image.get(), TAG_CHT2, static_cast<std::uint32_t>(t), text,
                                 sizeof text - 1, nullptr, nullptr, nullptr),
                  ErrorCode::NoError);
        EXPECT_EQ(std::string(text), expected_text(t, track));
        const testimg::CdTrackBack back = testimg::cd_track_back(frames, start, track);
        EXPECT_TRUE(back.data == track.data) << "the frames differ from the BIN's";
        EXPECT_TRUE(all_zero(back.rest.data(), back.rest.size()));
        EXPECT_TRUE(all_zero(back.subcode.data(), back.subcode.size()));
        const std::uint64_t padded = (track.frames + TRACK_ALIGNMENT - 1) / TRACK_ALIGNMENT * TRACK_ALIGNMENT;
        const std::uint64_t padding_start = (start + track.frames) * FRAME_BYTES;
        EXPECT_TRUE(all_zero(frames.data() + padding_start, (padded - track.frames) * FRAME_BYTES))
            << "padding after the track";
        start += padded;
    }
    EXPECT_EQ(image_metadata(image.get(), TAG_CHT2, static_cast<std::uint32_t>(tracks.size()),
                             nullptr, 0, nullptr, nullptr, nullptr),
              ErrorCode::MetadataNotFound);
    ASSERT_LE(start * FRAME_BYTES, frames.size());
    EXPECT_TRUE(all_zero(frames.data() + start * FRAME_BYTES, frames.size() - start * FRAME_BYTES))
        << "the last hunk's padding";
}

class CueDiscLayouts : public CueDisc, public testing::WithParamInterface<Layout> {};

TEST_P(CueDiscLayouts, ImageHoldsEveryTrackOfTheSheet) {
    TempDir dir;
    const BinCue set = write_bin_cue(dir, GetParam().tracks(*content), GetParam().bins);
    const RunResult made = run_program({MAKE_IMAGE_BINARY, "--cue", set.cue, dir / "disc.chd"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "");
    expect_image_holds(dir / "disc.chd", set.tracks, 8);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CueDiscLayouts, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<Layout>& param_info) { return param_info.param.name; });

TEST_F(CueDisc, FramesPerHunkAndCodecsOfTheCommandLine) {
    TempDir dir;
    const BinCue set = write_bin_cue(dir, odd_lengths(*content), BinLayout::OneForAll);
    const RunResult made = run_program({MAKE_IMAGE_BINARY, "--codecs", "cdzs,cdfl", "--frames-per-hunk",
                                        "5", "--jobs", "3", "--cue", set.cue, dir / "disc.chd"});
    ASSERT_EQ(made.status, 0) << made.err;
    expect_image_holds(dir / "disc.chd", set.tracks, 5);
    ImageHeader header{};
    ASSERT_EQ(image_read_header_path((dir / "disc.chd").c_str(), &header), ErrorCode::NoError);
    EXPECT_EQ(header.compressors[0], tag("cdzs"));
    EXPECT_EQ(header.compressors[1], tag("cdfl"));
    EXPECT_EQ(header.compressors[2], 0u);
}

// A sheet of one data track without gaps is what the converter takes: it gives back the file
// system xorriso made.
TEST_F(CueDisc, SingleDataTrackConvertsToTheFileSystem) {
    for (const char* mode : {"MODE1/2048", "MODE1/2352", "MODE2/2352"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const BinCue set = write_bin_cue(
            dir, {{mode, data_sectors(*content, mode, iso_sectors(*content), 0)}}, BinLayout::OneForAll);
        const RunResult made = run_program({MAKE_IMAGE_BINARY, "--cue", set.cue, dir / "disc.chd"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(convert(dir / "disc.chd", dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") == content->iso);
    }
}

// What a refused run must leave: its status, one message naming the cause, and no image.
// In the arguments and the message, @CUE@ stands for the sheet, @DIR@ for its folder and
// @OUT@ for the image.
struct Refusal {
    const char* why;
    std::string sheet;                                      // written as disc.cue ("": none)
    std::vector<std::pair<std::string, std::size_t>> bins;  // zero-filled BIN files, and sizes
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of standard error, after "chd_make_image: "
};

std::string expand(const std::string& text, const TempDir& dir) {
    const std::pair<std::string, std::string> words[] = {
        {"@CUE@", dir / "disc.cue"}, {"@DIR@", dir.path()}, {"@OUT@", dir / "disc.chd"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [word, value] : words) {
            if (text.compare(i, word.size(), word) != 0) continue;
            out += value;
            i += word.size();
            replaced = true;
            break;
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

TEST_F(CueDisc, SheetsAndFilesThatDoNotFitAreRefused) {
    const std::string one_track = "FILE \"d.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    const std::vector<std::string> cue = {"--cue", "@CUE@", "@OUT@"};
    const Refusal cases[] = {
        {"malformed sheet", "FILE d.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n",
         {{"d.bin", 2352}}, cue, 1,
         "@CUE@: line 3: seconds or frames out of range in \"00:00:75\"\n"},
        {"no track", "REM nothing\n", {}, cue, 1, "@CUE@: the sheet holds no track\n"},
        {"BIN inside a frame", one_track, {{"d.bin", 2352 + 10}}, cue, 1,
         "@CUE@: track 1: \"d.bin\" (2362 bytes) ends 10 bytes into a frame of 2352\n"},
        {"BIN short of the next track",
         "FILE d.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n",
         {{"d.bin", 2048 * 10}}, cue, 1,
         "@CUE@: track 1: \"d.bin\" (20480 bytes) ends before the track's 75 frames of 2048 bytes "
         "from byte 0\n"},
        {"missing BIN", one_track, {}, cue, 1, "cannot open @DIR@/d.bin\n"},
        {"missing sheet", "", {}, cue, 1, "cannot open @CUE@\n"},
        {"no output", one_track, {{"d.bin", 2352}}, {"--cue", "@CUE@"}, 2,
         "give one output path after --audio or --cue INPUT\nusage: "},
        {"a track type", one_track, {{"d.bin", 2352}},
         {"--track-type", "AUDIO", "--cue", "@CUE@", "@OUT@"}, 2,
         "--cue takes no --audio, --track-type or --version\nusage: "},
        {"an input path too", one_track, {{"d.bin", 2352}}, {"--cue", "@CUE@", "@DIR@/d.bin", "@OUT@"},
         2, "give one output path after --audio or --cue INPUT\nusage: "},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        if (!c.sheet.empty()) testimg::write_file(dir / "disc.cue", Bytes(c.sheet.begin(), c.sheet.end()));
        for (const auto& [name, size] : c.bins) testimg::write_file(dir / name, Bytes(size, 0));
        std::vector<std::string> argv = {MAKE_IMAGE_BINARY};
        for (const std::string& arg : c.args) argv.push_back(expand(arg, dir));
        const std::vector<std::string> before = dir.entries();
        const RunResult made = run_program(argv);
        EXPECT_EQ(made.status, c.status);
        const std::string wanted = "chd_make_image: " + expand(c.message, dir);
        EXPECT_EQ(made.err.compare(0, wanted.size(), wanted), 0) << made.err;
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(dir.entries(), before) << "a refused run left a file";
    }
}

}  // namespace
