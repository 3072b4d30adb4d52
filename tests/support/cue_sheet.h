// SPDX-License-Identifier: BSD-3-Clause
// Cue sheets: the text that describes a disc kept as BIN files, read into the tracks of a CD
// image (support/cd_disc.h).
//
// The sheet, line by line (keywords in any case, leading blanks ignored, a name in double
// quotes may hold blanks, CR LF or LF line ends, an optional UTF-8 byte order mark):
//   FILE "name" BINARY      a BIN file, relative to the sheet; the tracks after it lie in it
//   TRACK nn MODE           tracks numbered 1, 2, 3, ...; MODE a cue mode of cd_track_types
//   PREGAP mm:ss:ff         a pregap that is not stored (silence on the disc only); before the
//                           track's INDEX lines
//   INDEX 00 mm:ss:ff       the start of a stored pregap, frames from the start of the file
//   INDEX 01 mm:ss:ff       the start of the track proper; every track has one
//   POSTGAP mm:ss:ff        after the track's INDEX lines
//   REM ...                 a comment
// Times are minutes (1 to 3 digits), seconds (2 digits, below 60) and frames (2 digits, below
// 75), 75 frames a second. CATALOG, CDTEXTFILE, FLAGS, ISRC, PERFORMER, SONGWRITER and TITLE
// are read and dropped: the image has no place for them. Everything else is refused with
// CueError and the line number: other keywords, other file types (only raw BINARY data), other
// index numbers, a PREGAP together with an INDEX 00, tracks out of order, times that do not
// increase within a file, a file whose first track does not start at 00:00:00, a track whose
// INDEX lines lie in two files.
//
// From sheet to tracks (cue_disc_tracks), exactly:
//  * A track's stored frames run from its first INDEX (00 if it has one, else 01) to the first
//    INDEX of the next track in the same FILE, or to the end of the file. In the file its bytes
//    follow those of the tracks before it, each frame taking the mode's frame bytes (a file may
//    mix modes). A file that ends inside a frame, or before a track's INDEX 01, is refused;
//    nothing is read past a file's end.
//  * TYPE is the mode's type (MODE2/2336 reads as MODE2), SUBTYPE NONE, no subcode bytes.
//  * With INDEX 00: PREGAP = INDEX 01 - INDEX 00, stored (PGTYPE "V" + type). With PREGAP:
//    that many frames, not stored (PGTYPE the type). Neither: PREGAP 0. POSTGAP as given, else 0.
//  * The data are the file's bytes as they stand (audio least significant byte first);
//    cd_disc_recipe swaps the audio samples into the image's order.
// Back from an image to a sheet with one BIN per track, that gives the same tracks again: for
// track n, FILE with the FRAMES stored frames of the track (2352 bytes of each frame's sector
// for AUDIO, swapped back to least significant byte first; the type's frame bytes otherwise;
// the padding frames after a track are not part of it), TRACK n with the type's cue mode, then
// with a stored pregap p "INDEX 00 00:00:00" and INDEX 01 at p frames, without one "PREGAP" of
// p frames when p is not 0 and "INDEX 01 00:00:00", then "POSTGAP" when it is not 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cd_disc.h"

namespace testimg {

// A malformed sheet, or BIN files that do not fit it; the message names the line or track.
struct CueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t CUE_FRAMES_PER_SECOND = 75;

struct CueTrack {
    int number = 0;
    const CdTrackType* type = nullptr;
    std::size_t file = 0;                 // index into CueSheet::files
    std::optional<std::uint32_t> index0;  // frames from the start of the file
    std::uint32_t index1 = 0;
    std::uint32_t pregap = 0;             // PREGAP: not stored
    std::uint32_t postgap = 0;
};

struct CueSheet {
    std::vector<std::string> files;  // names as written, in order
    std::vector<CueTrack> tracks;    // in order; every file holds at least one
};

CueSheet parse_cue_sheet(const std::string& text);

// The tracks of the disc over the BIN files' bytes, given in the sheet's FILE order, for a
// sheet as parse_cue_sheet returns it.
std::vector<CdTrack> cue_disc_tracks(const CueSheet& sheet, const std::vector<Bytes>& bins);

// "mm:ss:ff" of a count of frames, as a sheet writes it.
std::string cue_time(std::uint32_t frames);

}  // namespace testimg
