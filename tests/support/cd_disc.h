// SPDX-License-Identifier: BSD-3-Clause
// Multi-track CD images for tests: a disc described as a list of tracks, each with the bytes a
// BIN file holds for it, laid out as a CD image stores a disc.
//
// The layout, track after track in track order:
//  * One CHT2 metadata entry per track (index 0, 1, ...), numbered from 1:
//    "TRACK:n TYPE:t SUBTYPE:s FRAMES:f PREGAP:p PGTYPE:g PGSUB:s POSTGAP:q". FRAMES counts the
//    stored frames, a stored pregap included. With a stored pregap PGTYPE is "V" followed by the
//    track type ("VAUDIO"); without one it is the track type itself, and the pregap (if any)
//    is silence on the disc only. PGSUB repeats the track's subtype.
//  * Frame f of the image is unit f, 2448 bytes: the bytes stored for the sector at offset 0
//    (as many as the type stores, the rest of the 2352 zero), the 96 subcode bytes at 2352
//    (zero for subtype NONE).
//  * A track of F frames takes F rounded up to a multiple of 4 frames; the padding frames are
//    all zero, and the next track starts after them.
//  * Audio samples are stored most significant byte first, so every 16-bit sample of an AUDIO
//    track (its stored pregap too) is byte-swapped from the BIN's least significant byte first.
//  * Hunks of frames_per_hunk frames, the last one zero-padded; the logical size is the hunks
//    times the hunk size, as for a single-track image of cd_image_recipe.
// The postgap is never stored; it is only recorded in the text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "support/image_builder.h"

namespace testimg {

// A track type: its name in the track text, its mode word in a cue sheet, and the bytes a BIN
// file and the image store for each of its frames.
struct CdTrackType {
    const char* name;
    const char* cue_mode;
    std::uint32_t frame_bytes;
};

// Every type of the track text. MODE2 and MODE2_FORM_MIX share the cue mode MODE2/2336; a cue
// sheet reads as MODE2, the first of the two.
inline constexpr CdTrackType cd_track_types[] = {
    {"MODE1", "MODE1/2048", 2048},
    {"MODE1_RAW", "MODE1/2352", 2352},
    {"MODE2", "MODE2/2336", 2336},
    {"MODE2_FORM1", "MODE2/2048", 2048},
    {"MODE2_FORM2", "MODE2/2324", 2324},
    {"MODE2_FORM_MIX", "MODE2/2336", 2336},
    {"MODE2_RAW", "MODE2/2352", 2352},
    {"AUDIO", "AUDIO", 2352},
};

// The row of a track type name, or of a cue sheet mode (the first such row); null if none.
const CdTrackType* find_cd_track_type(const std::string& name);
const CdTrackType* find_cue_mode(const std::string& cue_mode);

struct CdTrack {
    std::string type = "MODE1_RAW";
    std::uint32_t frames = 0;       // stored frames, a stored pregap included
    std::uint32_t pregap = 0;       // pregap frames, stored or not
    bool pregap_stored = false;     // the first `pregap` of `frames` are the pregap (index 0)
    std::uint32_t postgap = 0;      // never stored
    std::string subtype = "NONE";   // NONE, RW or RW_RAW
    Bytes data;     // frames × the type's frame bytes, as a BIN file holds them (audio LSB first)
    Bytes subcode;  // frames × 96 for RW and RW_RAW; empty for NONE
};

inline constexpr std::array<std::uint32_t, 4> CD_DISC_CODECS = {chd::CODEC_CDLZ, chd::CODEC_CDZL,
                                                                 chd::CODEC_CDFL, chd::CODEC_NONE};

// A version 5 image of the disc, unit size 2448, every hunk in form Auto (the smallest of the
// codecs wins). Refuses (std::invalid_argument) a disc of no track or more than 99, an unknown
// type or subtype, a track without frames, a stored pregap that leaves no frame for index 1,
// and data or subcode whose size does not match the frames.
ImageRecipe cd_disc_recipe(const std::vector<CdTrack>& tracks,
                           std::array<std::uint32_t, 4> compressors = CD_DISC_CODECS,
                           std::uint32_t frames_per_hunk = 8);

// A track read back from the frames of an image (all of them, from its first frame on), the
// track starting at frame `first`: what a BIN file holds for it again (audio swapped back), the
// bytes after the stored ones up to 2352 of every frame, and the 96 subcode bytes of every
// frame. Refuses (std::invalid_argument) a track that runs past the frames.
struct CdTrackBack {
    Bytes data;
    Bytes rest;
    Bytes subcode;
};
CdTrackBack cd_track_back(const Bytes& image_frames, std::uint64_t first, const CdTrack& track);

}  // namespace testimg
