// SPDX-License-Identifier: BSD-3-Clause
// BIN/CUE sets of real content for the end-to-end tests: an ISO 9660 file system made by
// xorriso over the licence texts of this machine, a few seconds of speech made by espeak-ng
// and turned by sox into CD audio (44100 Hz, 16-bit stereo, least significant byte first, as a
// BIN file holds it), the writer that lays tracks of them out as BIN files and a cue sheet,
// one BIN for the whole disc or one per track, the disc layouts the tests go through, and the
// fixture that makes the content once per test program.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "support/cd_disc.h"
#include "support/cue_sheet.h"

namespace e2e {

inline constexpr char XORRISO_PATH[] = "/usr/bin/xorriso";
inline constexpr char ESPEAK_PATH[] = "/usr/bin/espeak-ng";
inline constexpr char SOX_PATH[] = "/usr/bin/sox";

inline constexpr std::uint32_t AUDIO_FRAME_BYTES = CD_SECTOR_BYTES;  // 588 stereo samples
inline constexpr std::uint32_t CUE_SECOND = testimg::CUE_FRAMES_PER_SECOND;

struct RealContent {
    Bytes iso;  // whole 2048-byte sectors of a file system
    Bytes pcm;  // CD audio, least significant byte first
};

// Makes the content in `work`; a failing tool fails the test and leaves the part empty.
inline RealContent make_real_content(const TempDir& work) {
    RealContent content;
    const RunResult iso = run_program({XORRISO_PATH, "-as", "mkisofs", "-quiet", "-R", "-J", "-V",
                                       "CUE_DISC", "-o", work / "fs.iso",
                                       "/usr/share/common-licenses"});
    EXPECT_EQ(iso.status, 0) << iso.err;
    content.iso = read_bytes(work / "fs.iso");
    EXPECT_EQ(content.iso.size() % ISO_SECTOR_BYTES, 0u);

    const RunResult speech = run_program(
        {ESPEAK_PATH, "-s", "170", "-w", work / "speech.wav",
         "This is a test disc. Every frame of this sound is kept in the image with its samples "
         "most significant byte first, and comes back out of it the other way round, sample "
         "for sample, track after track."});
    EXPECT_EQ(speech.status, 0) << speech.err;
    // -R: the dither that sox adds when it resamples is the same on every run.
    const RunResult cd_audio =
        run_program({SOX_PATH, "-R", work / "speech.wav", "-r", "44100", "-c", "2", "-b", "16",
                     "-e", "signed-integer", "-L", "-t", "raw", work / "speech.raw"});
    EXPECT_EQ(cd_audio.status, 0) << cd_audio.err;
    content.pcm = read_bytes(work / "speech.raw");
    return content;
}

// `count` frames of the speech from frame `first` on, starting over at its end.
inline Bytes audio_frames(const RealContent& content, std::size_t first, std::size_t count) {
    Bytes frames(count * AUDIO_FRAME_BYTES);
    const std::size_t length = content.pcm.size() / AUDIO_FRAME_BYTES * AUDIO_FRAME_BYTES;
    if (length == 0) return frames;
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = content.pcm[(first * AUDIO_FRAME_BYTES + i) % length];
    return frames;
}

// `count` sectors of the file system (starting over at its end) in the form a data track of
// `cue_mode` stores them: raw sectors addressed from disc frame `lba` for the 2352-byte modes,
// the 2336 bytes after the sync and header for MODE2/2336, the user data for the 2048 modes.
inline Bytes data_sectors(const RealContent& content, const std::string& cue_mode,
                          std::size_t count, std::uint32_t lba) {
    constexpr std::size_t MODE2_HEADER_END = 16;
    Bytes out;
    const std::size_t sectors = content.iso.size() / ISO_SECTOR_BYTES;
    if (sectors == 0) return out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* user = content.iso.data() + i % sectors * ISO_SECTOR_BYTES;
        const auto address = static_cast<std::uint32_t>(lba + i);
        if (cue_mode == "MODE1/2048" || cue_mode == "MODE2/2048") {
            out.insert(out.end(), user, user + ISO_SECTOR_BYTES);
        } else if (cue_mode == "MODE1/2352") {
            const Bytes frame = testimg::cd_frame(testimg::SectorMode::Mode1, address, user);
            out.insert(out.end(), frame.begin(), frame.begin() + CD_SECTOR_BYTES);
        } else if (cue_mode == "MODE2/2352" || cue_mode == "MODE2/2336") {
            const Bytes frame = testimg::cd_frame(testimg::SectorMode::Mode2Form1, address, user);
            const std::size_t skip = cue_mode == "MODE2/2336" ? MODE2_HEADER_END : 0;
            out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(skip),
                       frame.begin() + CD_SECTOR_BYTES);
        } else {
            ADD_FAILURE() << "no data sectors of mode " << cue_mode;
        }
    }
    return out;
}

// One track of a BIN/CUE set.
struct SheetTrack {
    std::string cue_mode;
    Bytes data;                  // as the BIN holds it, a stored pregap included
    std::uint32_t pregap = 0;    // frames
    bool pregap_stored = false;  // INDEX 00 at the track's first frame, else a PREGAP line
    std::uint32_t postgap = 0;
};

enum class BinLayout { OneForAll, OnePerTrack };

struct BinCue {
    std::string cue;                       // path of the sheet
    std::vector<testimg::CdTrack> tracks;  // the tracks the image must hold
};

// Writes the BIN files and the sheet "disc.cue" into `dir`. The names hold blanks, so the
// sheet quotes them.
inline BinCue write_bin_cue(const TempDir& dir, const std::vector<SheetTrack>& tracks,
                            BinLayout layout) {
    BinCue set;
    set.cue = dir / "disc.cue";
    std::string sheet = "REM written by the end-to-end tests\n";
    std::vector<std::pair<std::string, Bytes>> bins;  // name and bytes of every BIN file
    std::uint32_t position = 0;                        // frames into the current BIN
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const SheetTrack& track = tracks[i];
        const testimg::CdTrackType* type = testimg::find_cue_mode(track.cue_mode);
        if (type == nullptr || track.data.size() % type->frame_bytes != 0) {
            ADD_FAILURE() << "track " << i + 1 << " is no whole number of " << track.cue_mode
                          << " frames";
            return set;
        }
        const std::string number = (i < 9 ? "0" : "") + std::to_string(i + 1);
        if (layout == BinLayout::OnePerTrack || i == 0) {
            bins.push_back({layout == BinLayout::OnePerTrack ? "track " + number + ".bin"
                                                             : "whole disc.bin",
                            Bytes()});
            sheet += "FILE \"" + bins.back().first + "\" BINARY\n";
            position = 0;
        }
        sheet += "  TRACK " + number + " " + track.cue_mode + "\n";
        if (track.pregap_stored) {
            sheet += "    INDEX 00 " + testimg::cue_time(position) + "\n";
        } else if (track.pregap != 0) {
            sheet += "    PREGAP " + testimg::cue_time(track.pregap) + "\n";
        }
        const std::uint32_t index1 = position + (track.pregap_stored ? track.pregap : 0);
        sheet += "    INDEX 01 " + testimg::cue_time(index1) + "\n";
        if (track.postgap != 0) sheet += "    POSTGAP " + testimg::cue_time(track.postgap) + "\n";

        testimg::CdTrack expected;
        expected.type = type->name;
        expected.frames = static_cast<std::uint32_t>(track.data.size() / type->frame_bytes);
        expected.pregap = track.pregap;
        expected.pregap_stored = track.pregap_stored;
        expected.postgap = track.postgap;
        expected.data = track.data;
        set.tracks.push_back(expected);
        bins.back().second.insert(bins.back().second.end(), track.data.begin(), track.data.end());
        position += expected.frames;
    }
    for (const auto& [name, bytes] : bins) testimg::write_file(dir / name, bytes);
    testimg::write_file(set.cue, Bytes(sheet.begin(), sheet.end()));
    return set;
}

// ---- The layouts of the tests --------------------------------------------------------------

inline std::size_t iso_sectors(const RealContent& c) { return c.iso.size() / ISO_SECTOR_BYTES; }

inline SheetTrack audio_track(const RealContent& c, std::size_t first, std::uint32_t frames,
                       std::uint32_t pregap = 0, bool stored = false, std::uint32_t postgap = 0) {
    return {"AUDIO", audio_frames(c, first, frames), pregap, stored, postgap};
}

// A data track, then two audio tracks whose pregaps (real sound too) are in the BIN.
inline std::vector<SheetTrack> data_audio_stored_pregaps(const RealContent& c) {
    return {{"MODE1/2352", data_sectors(c, "MODE1/2352", iso_sectors(c), 0)},
            audio_track(c, 0, 2 * CUE_SECOND + 187, 2 * CUE_SECOND, true),
            audio_track(c, 337, CUE_SECOND + 100, CUE_SECOND, true, 2 * CUE_SECOND)};
}

// A data track of user data only, then two audio tracks whose pregaps are silence on the disc.
inline std::vector<SheetTrack> data_audio_pregaps_not_stored(const RealContent& c) {
    return {{"MODE1/2048", data_sectors(c, "MODE1/2048", iso_sectors(c), 0)},
            audio_track(c, 10, 201, 2 * CUE_SECOND),
            audio_track(c, 211, 98, 33, false, CUE_SECOND)};
}

// A Mode 2 data track and eleven audio tracks of 20 to 92 frames, every other one with its
// pregap stored.
inline std::vector<SheetTrack> twelve_tracks(const RealContent& c) {
    std::vector<SheetTrack> tracks = {{"MODE2/2352", data_sectors(c, "MODE2/2352", iso_sectors(c), 0)}};
    std::size_t first = 0;
    for (std::uint32_t k = 0; k < 11; ++k) {
        const std::uint32_t frames = 20 + 7 * k + k % 3;
        const bool stored = k % 2 == 0;
        tracks.push_back(audio_track(c, first, frames, stored ? 5 : 2 * CUE_SECOND, stored));
        first += frames;
    }
    return tracks;
}

inline std::vector<SheetTrack> audio_only(const RealContent& c) {
    return {audio_track(c, 0, 151),
            audio_track(c, 151, 2 * CUE_SECOND + 75, 2 * CUE_SECOND, true),
            audio_track(c, 376, 226, 2 * CUE_SECOND),
            audio_track(c, 602, 33, 2, true, 2 * CUE_SECOND)};
}

// Tracks of 1, 2, 3, 5, 7, 6 and 9 frames, of every cue mode the content can fill.
inline std::vector<SheetTrack> odd_lengths(const RealContent& c) {
    return {{"MODE1/2048", data_sectors(c, "MODE1/2048", 1, 0)},
            audio_track(c, 0, 2, 1, true),
            {"MODE2/2336", data_sectors(c, "MODE2/2336", 3, 3)},
            audio_track(c, 2, 5),
            {"MODE1/2352", data_sectors(c, "MODE1/2352", 7, 11), 2, true},
            {"MODE2/2048", data_sectors(c, "MODE2/2048", 6, 18)},
            audio_track(c, 7, 9, 0, false, 1)};
}

struct Layout {
    const char* name;
    std::vector<SheetTrack> (*tracks)(const RealContent&);
    BinLayout bins;
};

inline void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

inline const Layout layouts[] = {
    {"DataAndAudioWithStoredPregaps", data_audio_stored_pregaps, BinLayout::OneForAll},
    {"DataAndAudioWithPregapsNotStored", data_audio_pregaps_not_stored, BinLayout::OnePerTrack},
    {"TwelveTracks", twelve_tracks, BinLayout::OneForAll},
    {"AudioOnly", audio_only, BinLayout::OnePerTrack},
    {"FrameCountsNotMultiplesOfFour", odd_lengths, BinLayout::OneForAll},
};

// The content is made once for all tests of a test program.
class CueDisc : public testing::Test {
protected:
    static void SetUpTestSuite() {
        work = new TempDir;
        content = new RealContent(make_real_content(*work));
    }
    static void TearDownTestSuite() {
        delete content;
        delete work;
        content = nullptr;
        work = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(iso_sectors(*content), 20u) << "xorriso made no file system";
        ASSERT_GT(content->pcm.size(), 4u * CUE_SECOND * AUDIO_FRAME_BYTES) << "no speech";
    }
    static inline TempDir* work = nullptr;
    static inline RealContent* content = nullptr;
};

}  // namespace e2e
