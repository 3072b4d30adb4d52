// SPDX-License-Identifier: BSD-3-Clause
// Multi-track CD images from a list of tracks: the frames of every track written straight into
// the hunks at their place in the image, so the disc is held in memory only once.
#include "support/cd_disc.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "chd/chd.h"
#include "codecs/cd.h"

using namespace chd;


namespace testimg {

namespace {

constexpr std::size_t MAX_TRACKS = 99;
// Every track starts on a multiple of this many frames in the image.
constexpr std::uint32_t TRACK_FRAME_ALIGNMENT = 4;
constexpr char STORED_PREGAP_MARK[] = "V";
constexpr char SUBTYPE_NONE[] = "NONE";
constexpr const char* SUBTYPES[] = {SUBTYPE_NONE, "RW", "RW_RAW"};
constexpr char AUDIO_TYPE[] = "AUDIO";
constexpr std::size_t SAMPLE_BYTES = 2;

// Takes the zero-based index and adds one, so messages carry the same track number as the metadata
// text.
[[noreturn]] void refuse(std::size_t track_index, const std::string& why) {
    throw std::invalid_argument("cd_disc_recipe: track " + std::to_string(track_index + 1) +
                                ": " + why);
}

bool known_subtype(const std::string& subtype) {
    for (const char* name : SUBTYPES)
        if (subtype == name) return true;
    return false;
}

// Rounds up to the track alignment: 5 frames give (5 + 3) / 4 * 4 = 8, and 8 stays 8. The sum is
// widened to 64 bits first, so a count near the 32-bit maximum cannot wrap to a small one.
std::uint64_t padded_frames(std::uint32_t frames) {
    return (std::uint64_t{frames} + TRACK_FRAME_ALIGNMENT - 1) / TRACK_FRAME_ALIGNMENT *
           TRACK_FRAME_ALIGNMENT;
}

// Between the BIN's order of audio samples and the image's.
void swap_samples(std::uint8_t* bytes, std::size_t length) {
    // Swaps in place, pair by pair; an empty range is left alone and an odd last byte would stay
    // where it is.
    for (std::size_t b = 0; b + 1 < length; b += SAMPLE_BYTES) std::swap(bytes[b], bytes[b + 1]);
}

// Throws through refuse() on the first rule a track breaks. The reference returned points into the
// constant type table, so it stays valid after the call.
const CdTrackType& checked_type(const CdTrack& track, std::size_t index) {
    const CdTrackType* type = find_cd_track_type(track.type);
    if (type == nullptr) refuse(index, "no track type " + track.type);
    if (!known_subtype(track.subtype)) refuse(index, "no subtype " + track.subtype);
    if (track.frames == 0) refuse(index, "no frames");
    // Only a stored pregap counts against the frames: with 150 frames, a stored pregap of 149
    // passes and 150 is refused.
    if (track.pregap_stored && track.pregap >= track.frames)
        refuse(index, "a stored pregap of " + std::to_string(track.pregap) +
                          " frames leaves no frame of " + std::to_string(track.frames) +
                          " for index 1");
    // The copy loop of cd_disc_recipe reads frame by frame without bounds checks and relies on
    // this exact size: 2 frames of MODE1 need 4096 bytes.
    if (track.data.size() != std::uint64_t{track.frames} * type->frame_bytes)
        refuse(index, std::to_string(track.data.size()) + " bytes of data, not " +
                          std::to_string(track.frames) + " frames of " +
                          std::to_string(type->frame_bytes));
    // As the frame count is nonzero here, subcode ends up non-empty exactly when the subtype is
    // not NONE, which the copy loop uses as its test.
    const std::uint64_t subcode_bytes =
        track.subtype == SUBTYPE_NONE ? 0 : std::uint64_t{track.frames} * CD_SUBCODE_BYTES;
    if (track.subcode.size() != subcode_bytes)
        refuse(index, std::to_string(track.subcode.size()) + " bytes of subcode, not " +
                          std::to_string(subcode_bytes));
    return *type;
}

}  // namespace

// The match is exact and case-sensitive.
const CdTrackType* find_cd_track_type(const std::string& name) {
    for (const CdTrackType& type : cd_track_types)
        if (name == type.name) return &type;
    return nullptr;
}

// Table order decides between rows that share a cue mode, so reordering the table can change the
// result.
const CdTrackType* find_cue_mode(const std::string& cue_mode) {
    for (const CdTrackType& type : cd_track_types)
        if (cue_mode == type.cue_mode) return &type;
    return nullptr;
}

// Works in two passes: the first checks every track, writes its metadata and adds up the frames;
// the hunks are then allocated at their final size, and the second pass copies the frames in.
ImageRecipe cd_disc_recipe(const std::vector<CdTrack>& tracks,
                           std::array<std::uint32_t, 4> compressors,
                           std::uint32_t frames_per_hunk) {
    if (tracks.empty() || tracks.size() > MAX_TRACKS)
        throw std::invalid_argument("cd_disc_recipe: " + std::to_string(tracks.size()) +
                                    " tracks, not 1 to 99");
    // The hunk count and the placement of each frame divide by this value.
    if (frames_per_hunk == 0) throw std::invalid_argument("cd_disc_recipe: zero frames per hunk");
    const std::uint64_t hunk_bytes = std::uint64_t{frames_per_hunk} * CD_FRAME_BYTES;

    ImageRecipe recipe;
    recipe.version = 5;
    recipe.unit_size = CD_FRAME_BYTES;
    recipe.compressors = compressors;
    std::vector<const CdTrackType*> types;
    std::uint64_t image_frames = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const CdTrack& track = tracks[i];
        const CdTrackType& type = checked_type(track, i);
        types.push_back(&type);
        // Checked after every track, so the running total is refused long before 64 bits could
        // overflow, and the casts to int below keep their values.
        image_frames += padded_frames(track.frames);
        // The track texts hold their numbers as int.
        if (image_frames > INT32_MAX || track.pregap > INT32_MAX || track.postgap > INT32_MAX)
            refuse(i, "the disc is too long");
        const std::string pregap_type =
            track.pregap_stored ? STORED_PREGAP_MARK + track.type : track.type;
        recipe.metadata.push_back(
            {TAG_CHT2, 0x01,
             cht2_text(static_cast<int>(i + 1), track.type, static_cast<int>(track.frames),
                       static_cast<int>(track.pregap), static_cast<int>(track.postgap),
                       track.subtype, pregap_type, track.subtype)});
    }
    // Rounds up so that a partly used last hunk is kept: 12 frames at 8 per hunk make 2 hunks.
    const std::uint64_t hunk_count = (image_frames + frames_per_hunk - 1) / frames_per_hunk;
    if (hunk_bytes > UINT32_MAX || hunk_count > UINT32_MAX)
        throw std::invalid_argument("cd_disc_recipe: the disc is too large");
    recipe.hunk_size = static_cast<std::uint32_t>(hunk_bytes);
    recipe.hunks.resize(hunk_count);
    // The zero fill supplies the padding frames, the bytes after a short sector and the subcode of
    // NONE tracks; the copy loop writes none of these.
    for (Hunk& hunk : recipe.hunks) hunk.data.assign(hunk_bytes, 0);
    recipe.logical_size = hunk_bytes * hunk_count;

    std::uint64_t first = 0;  // the track's first frame in the image
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const CdTrack& track = tracks[i];
        const std::uint32_t frame_bytes = types[i]->frame_bytes;
        const bool audio = track.type == AUDIO_TYPE;
        for (std::uint32_t f = 0; f < track.frames; ++f) {
            const std::uint64_t unit = first + f;
            // A track may begin or end inside a hunk. With 8 frames per hunk, unit 10 lands in
            // hunk 1 at byte 2 * 2448 = 4896.
            std::uint8_t* frame = recipe.hunks[unit / frames_per_hunk].data.data() +
                                  unit % frames_per_hunk * CD_FRAME_BYTES;
            std::memcpy(frame, track.data.data() + std::size_t{f} * frame_bytes, frame_bytes);
            // Swapped after the copy, in the hunk, so the caller's track data stays unchanged.
            if (audio) swap_samples(frame, frame_bytes);
            if (!track.subcode.empty())
                std::memcpy(frame + CD_SECTOR_BYTES,
                            track.subcode.data() + std::size_t{f} * CD_SUBCODE_BYTES,
                            CD_SUBCODE_BYTES);
        }
        // Must advance by the same rounding as the first pass, or units could run past the
        // allocated hunks. After a 5-frame track the next one starts at 8.
        first += padded_frames(track.frames);
    }
    return recipe;
}

// Only the type and frame count of `track` are used; its data, subcode and pregap play no part.
CdTrackBack cd_track_back(const Bytes& image_frames, std::uint64_t first, const CdTrack& track) {
    const CdTrackType* type = find_cd_track_type(track.type);
    if (type == nullptr) throw std::invalid_argument("cd_track_back: no track type " + track.type);
    const std::uint64_t units = image_frames.size() / CD_FRAME_BYTES;
    // Testing `first` before subtracting keeps `units - first` from wrapping below zero.
    if (first > units || track.frames > units - first)
        throw std::invalid_argument("cd_track_back: the track runs past the image's " +
                                    std::to_string(units) + " frames");
    CdTrackBack back;
    const std::size_t stored = type->frame_bytes;
    for (std::size_t f = 0; f < track.frames; ++f) {
        const std::uint8_t* frame = image_frames.data() + (first + f) * CD_FRAME_BYTES;
        back.data.insert(back.data.end(), frame, frame + stored);
        // Empty for types that store all 2352 bytes; a MODE1 frame adds 2352 - 2048 = 304 bytes.
        back.rest.insert(back.rest.end(), frame + stored, frame + CD_SECTOR_BYTES);
        back.subcode.insert(back.subcode.end(), frame + CD_SECTOR_BYTES, frame + CD_FRAME_BYTES);
    }
    // One swap over all frames equals a swap per frame, because 2352 is even and no sample
    // straddles two frames.
    if (track.type == AUDIO_TYPE) swap_samples(back.data.data(), back.data.size());
    return back;
}

}  // namespace testimg
