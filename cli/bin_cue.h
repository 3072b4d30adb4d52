// SPDX-License-Identifier: BSD-3-Clause
// A CD as BIN files and a cue sheet: which bytes of the image's frames go into which file, the
// files' names, and the sheet that describes them.
//
// A track's BIN bytes are its stored frames (a stored pregap included, the padding after the
// track not), each frame's first bytes as many as the track's type stores. Audio samples are
// stored most significant byte first, and a BIN holds them least significant byte first, so
// every 16-bit sample of an AUDIO track is swapped on the way out (the type of the track
// decides, never that of its pregap). The 96 subcode bytes of a frame follow its 2352 sector
// bytes in the image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "cli/decode.h"
#include "cli/disc.h"

namespace cli {

inline constexpr std::uint32_t CD_SECTOR_BYTES = 2352;
inline constexpr std::uint32_t CD_SUBCODE_BYTES = 96;
inline constexpr int MAX_CD_TRACKS = 99;

// A track type: its word in a track entry, its mode in a cue sheet, the bytes stored per frame.
struct CdTrackType {
    const char* name;
    const char* cue_mode;
    std::uint32_t frame_bytes;
};

const CdTrackType* find_track_type(const std::string& name);

struct BinTrack {
    const CdTrack* track = nullptr;
    const CdTrackType* type = nullptr;
    bool audio = false;
    bool subcode = false;           // subtype RW or RW_RAW: the subcode bytes are real
    std::uint64_t frames = 0;       // stored frames
    std::uint64_t pregap_frames = 0;  // of those, the stored pregap's
    std::size_t bin = 0;            // index of its BIN file in BinSet::files
    std::uint64_t file_frame = 0;   // frames of its BIN file before the track
    std::uint64_t bin_offset = 0;   // bytes of its BIN file before the track
    std::optional<std::size_t> sub;  // index of its subcode file, when one is written
    std::uint64_t sub_offset = 0;
    std::uint64_t bytes() const { return frames * type->frame_bytes; }
};

struct BinFile {
    std::string path;  // where it is written
    std::string name;  // as the sheet names it: the file name alone
    std::uint64_t size = 0;
};

struct BinSet {
    std::string sheet_path;
    std::vector<BinFile> files;  // the BIN files, then the subcode files
    std::vector<BinTrack> tracks;
    std::uint64_t source_bytes = 0;  // the first bytes of the image's data: every track's frames
};

struct BinRequest {
    std::string sheet_path;  // NAME.cue; the other files go beside it
    bool single_bin = false;
    bool subcode = false;
};

// Lays the disc's tracks out as BIN files for `request`; on refusal says why (a binary track
// table, tracks out of order or beyond the image's frames, an unknown type).
std::optional<std::string> plan_bin_set(const chd::ImageHeader& header, const Disc& disc,
                                        const BinRequest& request, BinSet& set);

// The cue sheet of the set: per track its FILE (once per file), TRACK, PREGAP or INDEX 00,
// INDEX 01 and POSTGAP, every time counted from the start of the track's file.
std::string cue_sheet_text(const BinSet& set);

// The stored frames of one track that lie in a decoded range: frames [first, first + count)
// of the track, 2448 bytes each at `frames`.
struct TrackSpan {
    std::size_t track;
    std::uint64_t first;
    std::uint64_t count;
    const std::uint8_t* frames;
};

// Calls `visit` for every track span of `range`, in track order; stops at the first false.
template <typename Visit>
bool for_each_span(const std::vector<BinTrack>& tracks, std::uint32_t hunk_size,
                   const HunkRange& range, Visit visit) {
    const std::uint64_t per_hunk = hunk_size / CD_FRAME_BYTES;
    const std::uint64_t begin = std::uint64_t(range.first) * per_hunk;
    const std::uint64_t end = begin + std::uint64_t(range.count) * per_hunk;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::uint64_t start = tracks[t].track->start_frame;
        const std::uint64_t from = std::max(begin, start);
        const std::uint64_t to = std::min(end, start + tracks[t].frames);
        if (from >= to) continue;
        if (!visit(TrackSpan{t, from - start, to - from, range.data + (from - begin) * CD_FRAME_BYTES}))
            return false;
    }
    return true;
}

// The span's BIN bytes (audio swapped) into `out`, resized to fit.
void bin_bytes(const BinTrack& track, const TrackSpan& span, std::vector<std::uint8_t>& out);

// The span's 96 subcode bytes of every frame into `out`, resized to fit.
void subcode_bytes(const TrackSpan& span, std::vector<std::uint8_t>& out);

}  // namespace cli
