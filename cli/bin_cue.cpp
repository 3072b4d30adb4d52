// SPDX-License-Identifier: BSD-3-Clause
// BIN/CUE layout, names and sheet text.
#include "cli/bin_cue.h"

#include <cstdio>
#include <cstring>

#include "cli/metadata.h"
#include "cli/output.h"

namespace cli {

namespace {

// MODE2 and MODE2_FORM_MIX both store the 2336 bytes after the sync and header.
constexpr CdTrackType TRACK_TYPES[] = {
    {"MODE1", "MODE1/2048", 2048},
    {"MODE1_RAW", "MODE1/2352", 2352},
    {"MODE2", "MODE2/2336", 2336},
    {"MODE2_FORM1", "MODE2/2048", 2048},
    {"MODE2_FORM2", "MODE2/2324", 2324},
    {"MODE2_FORM_MIX", "MODE2/2336", 2336},
    {"MODE2_RAW", "MODE2/2352", 2352},
    {"AUDIO", "AUDIO", 2352},
};

constexpr char SHEET_EXTENSION[] = ".cue";
constexpr std::uint32_t FRAMES_PER_SECOND = 75;
constexpr std::uint32_t SECONDS_PER_MINUTE = 60;
// A cue sheet's times are mm:ss:ff with two digits each: 99:59:74 is the last it can say.
constexpr std::uint64_t LAST_CUE_FRAME =
    (99 * SECONDS_PER_MINUTE + 59) * FRAMES_PER_SECOND + FRAMES_PER_SECOND - 1;

// Any other subtype, an empty one included, counts as none. Such a track gets no subcode file of
// its own, but in a single BIN its 96 bytes per frame are still written once another track has
// subcode.
bool has_subcode(const std::string& subtype) { return subtype == "RW" || subtype == "RW_RAW"; }

// Decimal width of a track number: 9 gives 1, 10 gives 2. Zero and negative numbers skip the loop
// and give 1.
int digits(int number) {
    int count = 1;
    for (; number >= 10; number /= 10) ++count;
    return count;
}

// Zero-padding to a common width keeps the names in track order when sorted as text: stem "Game",
// number 3, width 2 and ".bin" give "Game (Track 03).bin".
std::string track_name(const std::string& stem, int number, int width, const char* extension) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, number);
    return stem + " (Track " + text + ")" + extension;
}

// A name the sheet can quote: no double quote, no control character.
bool quotable(const std::string& name) {
    for (const char c : name)
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Turns a frame count into mm:ss:ff: 10000 frames are 133 seconds and 25 frames, so "02:13:25".
// Minutes do not wrap, so beyond LAST_CUE_FRAME they would take three digits; plan_bin_set refuses
// such times beforehand.
std::string cue_time(std::uint64_t frames) {
    char text[32];
    const std::uint64_t seconds = frames / FRAMES_PER_SECOND;
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / SECONDS_PER_MINUTE),
                  static_cast<unsigned long long>(seconds % SECONDS_PER_MINUTE),
                  static_cast<unsigned long long>(frames % FRAMES_PER_SECOND));
    return text;
}

std::string track_problem(const CdTrack& track, const std::string& what) {
    return "track " + std::to_string(track.number) + ": " + what;
}

}  // namespace

// The match is exact, case included. The result points into the static table, so a BinTrack can
// keep it without owning it.
const CdTrackType* find_track_type(const std::string& name) {
    for (const CdTrackType& type : TRACK_TYPES)
        if (name == type.name) return &type;
    return nullptr;
}

// Returns nullopt on success. After a refusal the set may be partly filled and must not be used.
// Each BinTrack keeps a pointer into disc.tracks, so the disc must outlive the set and its track
// vector must stay unchanged.
std::optional<std::string> plan_bin_set(const chd::ImageHeader& header, const Disc& disc,
                                        const BinRequest& request, BinSet& set) {
    set = BinSet{};
    if (disc.kind != DiscKind::Cd) return std::string("not a CD: no BIN/CUE output");
    if (disc.tag == chd::TAG_CHCD)
        return std::string("the binary CD track table (CHCD) is not supported");
    // Must come before the width below is taken from the last track, since back() needs a
    // non-empty vector.
    if (disc.tracks.empty()) return std::string("the CD has no track entries");
    if (disc.tracks.size() > MAX_CD_TRACKS)
        return "the CD has " + std::to_string(disc.tracks.size()) + " tracks, more than 99";
    // for_each_span divides the hunk size by the frame size and steps through the data in whole
    // frames, so a hunk with a partial frame would shift every later track.
    if (header.unit_size != CD_FRAME_BYTES || header.hunk_size == 0 ||
        header.hunk_size % CD_FRAME_BYTES != 0)
        return std::string("the image's hunks are not whole CD frames");

    set.sheet_path = request.sheet_path;
    const std::string stem = without_extension(request.sheet_path, SHEET_EXTENSION);
    const std::string stem_name = file_name_of(stem);
    // The directory part, separator included: for "out/Game.cue" the stem is "out/Game", the name
    // "Game" and the place "out/".
    const std::string place = stem.substr(0, stem.size() - stem_name.size());
    const bool one_file = request.single_bin || disc.tracks.size() == 1;
    // The last number is the highest only because the loop refuses entries that are not numbered
    // 1, 2, 3 and so on.
    const int width = digits(disc.tracks.back().number);
    bool any_subcode = false;
    for (std::size_t i = 0; i < disc.tracks.size(); ++i) {
        const CdTrack& track = disc.tracks[i];
        if (track.number != static_cast<int>(i + 1))
            return "track entry " + std::to_string(i) + " is track " +
                   std::to_string(track.number) + ", not " + std::to_string(i + 1);
        BinTrack out;
        out.track = &track;
        out.type = find_track_type(track.type);
        if (out.type == nullptr)
            return track_problem(track, "unknown type " + shown_text(track.type));
        out.audio = track.type == "AUDIO";
        out.subcode = has_subcode(track.subtype);
        any_subcode = any_subcode || out.subcode;
        out.frames = static_cast<std::uint64_t>(track.frames);
        out.pregap_frames = stored_pregap_frames(track);
        if (out.pregap_frames > out.frames)
            return track_problem(track, "its stored pregap is longer than the track");
        // One past the track's last byte in the image's data: a track of 100 frames starting at
        // frame 0 ends at 100 * 2448 = 244800.
        const std::uint64_t end = (track.start_frame + out.frames) * CD_FRAME_BYTES;
        if (end > header.logical_size)
            return track_problem(track, "its frames run past the image's data");
        set.source_bytes = std::max(set.source_bytes, end);
        if (i == 0 || !one_file) {
            const std::string name =
                one_file ? stem_name + ".bin" : track_name(stem_name, track.number, width, ".bin");
            if (!quotable(name)) return "a cue sheet cannot name \"" + name + "\"";
            set.files.push_back({place + name, name, 0});
        }
        // Kept as an index, not a pointer, because later push_backs may move the files.
        out.bin = set.files.size() - 1;
        BinFile& bin = set.files[out.bin];
        out.file_frame = i == 0 || !one_file ? 0 : set.tracks.back().file_frame + set.tracks.back().frames;
        // The sheet's PREGAP, INDEX 01 (the latest index) and POSTGAP of the track.
        if (static_cast<std::uint64_t>(track.pregap) > LAST_CUE_FRAME ||
            out.file_frame + out.pregap_frames > LAST_CUE_FRAME ||
            static_cast<std::uint64_t>(track.postgap) > LAST_CUE_FRAME)
            return track_problem(track, "its times do not fit a cue sheet (past 99:59:74)");
        // Bytes and frames are counted apart because tracks sharing a BIN may store different
        // frame sizes: after 100 frames of MODE1 the next track has file_frame 100 but bin_offset
        // 204800.
        out.bin_offset = bin.size;
        bin.size += out.bytes();
        set.tracks.push_back(out);
    }
    if (!request.subcode || !any_subcode) return std::nullopt;
    // One subcode file beside one BIN holds the subcode of every frame of it, so that frame f
    // of the BIN is record f of the subcode file; per track only the tracks that have subcode.
    for (BinTrack& track : set.tracks) {
        if (!one_file && !track.subcode) continue;
        // In a single BIN the list holds just that BIN until the first track adds the subcode
        // file, so later tracks reuse it. Its sheet name stays empty, as cue_sheet_text names only
        // BIN files.
        if (!one_file || set.files.size() == 1)
            set.files.push_back({place + (one_file ? stem_name + ".sub"
                                                   : track_name(stem_name, track.track->number,
                                                                width, ".sub")),
                                 "", 0});
        track.sub = set.files.size() - 1;
        BinFile& sub = set.files[*track.sub];
        track.sub_offset = sub.size;
        sub.size += track.frames * CD_SUBCODE_BYTES;
    }
    return std::nullopt;
}

std::string cue_sheet_text(const BinSet& set) {
    std::string text;
    std::optional<std::size_t> file;
    for (const BinTrack& track : set.tracks) {
        const CdTrack& cd = *track.track;
        // An empty optional differs from every index, so the first track always writes its FILE
        // line.
        if (file != track.bin) {
            file = track.bin;
            text += "FILE \"" + set.files[track.bin].name + "\" BINARY\n";
        }
        char number[8];
        std::snprintf(number, sizeof number, "%02d", cd.number);
        text += std::string("  TRACK ") + number + " " + track.type->cue_mode + "\n";
        // A pregap that is not stored has no bytes in the BIN, so it is given as a length and does
        // not move the INDEX times.
        if (!cd.pregap_stored && cd.pregap > 0)
            text += "    PREGAP " + cue_time(static_cast<std::uint64_t>(cd.pregap)) + "\n";
        // A stored pregap lies in the file ahead of INDEX 01: with 150 such frames at file frame
        // 0, INDEX 00 is 00:00:00 and INDEX 01 is 00:02:00.
        if (track.pregap_frames > 0) text += "    INDEX 00 " + cue_time(track.file_frame) + "\n";
        text += "    INDEX 01 " + cue_time(track.file_frame + track.pregap_frames) + "\n";
        if (cd.postgap > 0)
            text += "    POSTGAP " + cue_time(static_cast<std::uint64_t>(cd.postgap)) + "\n";
    }
    return text;
}

void bin_bytes(const BinTrack& track, const TrackSpan& span, std::vector<std::uint8_t>& out) {
    const std::uint32_t stored = track.type->frame_bytes;
    out.resize(span.count * stored);
    for (std::uint64_t f = 0; f < span.count; ++f) {
        const std::uint8_t* frame = span.frames + f * CD_FRAME_BYTES;
        std::uint8_t* to = out.data() + f * stored;
        if (!track.audio) {
            std::memcpy(to, frame, stored);
            continue;
        }
        // Swaps the bytes of each 16-bit sample, so 12 34 becomes 34 12. AUDIO stores 2352 bytes,
        // an even number, so i + 1 stays within the frame.
        for (std::uint32_t i = 0; i < stored; i += 2) {
            to[i] = frame[i + 1];
            to[i + 1] = frame[i];
        }
    }
}

// Copies the bytes unchanged, whatever the track's subtype. Frame 1 of the span is read from byte
// 2448 + 2352 = 4800 and lands at byte 96 of the output.
void subcode_bytes(const TrackSpan& span, std::vector<std::uint8_t>& out) {
    out.resize(span.count * CD_SUBCODE_BYTES);
    for (std::uint64_t f = 0; f < span.count; ++f)
        std::memcpy(out.data() + f * CD_SUBCODE_BYTES,
                    span.frames + f * CD_FRAME_BYTES + CD_SECTOR_BYTES, CD_SUBCODE_BYTES);
}

}  // namespace cli
