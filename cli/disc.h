// SPDX-License-Identifier: BSD-3-Clause
// What kind of disc an image holds, the track table of a CD, and which output extract writes.
//
// A CD image describes each track by one text entry (CHT2, or the older CHTR without gap
// fields) in track order. In the image each track's frames start where the previous track's
// ended, rounded up to a multiple of TRACK_FRAME_ALIGNMENT frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chd/chd.h"

namespace cli {

inline constexpr std::uint32_t CD_FRAME_BYTES = 2448;  // 2352 sector bytes, 96 subcode bytes
inline constexpr std::uint32_t ISO_SECTOR_BYTES = 2048;
inline constexpr std::uint64_t TRACK_FRAME_ALIGNMENT = 4;

inline constexpr std::uint32_t TAG_DVD = chd::make_tag('D', 'V', 'D', ' ');

enum class DiscKind { Cd, GdRom, Dvd, HardDisk, Other };

struct CdTrack {
    int number = 0;
    std::string type;
    std::string subtype;
    int frames = 0;  // as the image states it: with the pregap when that is stored
    int pregap = 0;
    std::string pregap_type;  // CHT2 only
    std::string pregap_subtype;
    int postgap = 0;
    bool pregap_stored = false;    // the pregap's frames are in the image
    std::uint64_t start_frame = 0;  // where the track's frames begin in the image
};

struct Disc {
    DiscKind kind = DiscKind::Other;
    std::uint32_t tag = 0;  // the metadata tag that told the kind; 0 for Other
    std::vector<CdTrack> tracks;  // CDs with CHT2 or CHTR entries
};

// "stored" (the pregap's frames are the track's first), "silence" (on the disc only, not in the
// image) or "none".
const char* pregap_kind(const CdTrack& track);

// The frames of the track's pregap that are in the image: all of a stored pregap, else none.
std::uint64_t stored_pregap_frames(const CdTrack& track);

// The zero frames after the track that bring it to a multiple of TRACK_FRAME_ALIGNMENT frames.
std::uint64_t padding_frames(const CdTrack& track);

// "cd", "gdrom", "dvd", "harddisk" or "other".
const char* kind_name(DiscKind kind);

// Fills `disc` from the image's metadata; on failure says what went wrong.
std::optional<std::string> describe_disc(chd::ChdImage* image, Disc& disc);

enum class FormatRequest { Auto, Iso, Raw, Cue };
enum class Format { Iso, Raw, Cue };

struct ExtractPlan {
    Format format = Format::Raw;
    bool cd_frames = false;            // ISO from a CD track: 2048 user bytes of every frame
    std::uint32_t user_offset = 0;     // of those bytes in the frame
    std::uint64_t first_frame = 0;     // of the ISO in the image: the track's index 1
    std::uint64_t frames = 0;          // of the ISO
    std::string note;                  // for standard error: the tracks an ISO leaves out
    std::uint64_t output_bytes = 0;
    std::uint64_t source_bytes = 0;    // the first bytes of the image's data that are read
    const char* extension = ".img";    // of an output named after the input
};

// Chooses what extract writes for the requested format; on refusal says why. Auto takes the
// ISO of a CD whose only track is a data track with 2048 user bytes per frame and no pregap,
// BIN/CUE for every other CD with a track table, and the ISO of a DVD. An ISO of a CD is its
// first such data track from index 1 on.
std::optional<std::string> plan_extract(const chd::ImageHeader& header, const Disc& disc,
                                        FormatRequest request, ExtractPlan& plan);

}  // namespace cli
