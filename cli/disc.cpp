// SPDX-License-Identifier: BSD-3-Clause
// Disc kinds, CD track tables and the ISO/raw choice.
#include "cli/disc.h"

#include <cstdio>
#include <limits>

#include "cli/metadata.h"
#include "cli/report.h"

namespace cli {

namespace {

// describe_disc tries the rows from top to bottom, so their order is the precedence when an image
// carries several of these tags.
struct KindRow {
    std::uint32_t tag;
    DiscKind kind;
};

// The first tag present decides; CD track texts before the binary CD table.
constexpr KindRow KIND_TAGS[] = {
    {chd::TAG_CHT2, DiscKind::Cd},    {chd::TAG_CHTR, DiscKind::Cd},
    {chd::TAG_CHCD, DiscKind::Cd},    {chd::TAG_CHGD, DiscKind::GdRom},
    {chd::TAG_CHGT, DiscKind::GdRom},      {TAG_DVD, DiscKind::Dvd},
    {chd::TAG_GDDD, DiscKind::HardDisk},
};

// Data tracks with 2048 user bytes in every frame, and where those bytes begin.
struct IsoTrackType {
    // Compared for exact equality with the type word of the track text.
    const char* name;
    std::uint32_t user_offset;
};
constexpr IsoTrackType ISO_TRACK_TYPES[] = {
    {"MODE2_RAW", 24},
    {"MODE1_RAW", 16},
    {"MODE1", 0},
    {"MODE2_FORM1", 0},
};

// An authoring tool marks a pregap whose frames it stored in the image with a V before the
// pregap's type.
constexpr char STORED_PREGAP_MARK = 'V';

// The 63 in the sscanf widths below has to match this value; the buffers are one larger for the
// terminating zero.
constexpr std::size_t WORD_CHARS = 63;  // of a type word in a track text

// The numbers of a track text are read 64 bits wide and must fit an int: one written past 32
// bits would otherwise be taken modulo 2^32 (FRAMES:4294967300 as 4 frames).
struct TrackNumbers {
    // The zeros matter for parse_chtr, whose text has no pregap or postgap: store_numbers then
    // copies 0 for both.
    long long number = 0, frames = 0, pregap = 0, postgap = 0;
};

// Leaves `out` untouched when the value does not fit.
bool fits_int(long long value, int& out) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(value);
    return true;
}

// Stops at the first number that does not fit, so the track may be partly filled on false;
// read_tracks then drops it.
bool store_numbers(const TrackNumbers& numbers, CdTrack& track) {
    return fits_int(numbers.number, track.number) && fits_int(numbers.frames, track.frames) &&
           fits_int(numbers.pregap, track.pregap) && fits_int(numbers.postgap, track.postgap);
}

// All eight fields must convert, in this order. A word longer than 63 characters is cut there, and
// its remainder is matched against the next label.
bool parse_cht2(const std::string& text, CdTrack& track) {
    char type[WORD_CHARS + 1] = {}, subtype[WORD_CHARS + 1] = {};
    char pregap_type[WORD_CHARS + 1] = {}, pregap_subtype[WORD_CHARS + 1] = {};
    TrackNumbers numbers;
    if (std::sscanf(text.c_str(),
                    "TRACK:%lld TYPE:%63s SUBTYPE:%63s FRAMES:%lld PREGAP:%lld PGTYPE:%63s "
                    "PGSUB:%63s POSTGAP:%lld",
                    &numbers.number, type, subtype, &numbers.frames, &numbers.pregap,
                    pregap_type, pregap_subtype, &numbers.postgap) != 8 ||
        !store_numbers(numbers, track))
        return false;
    track.type = type;
    track.subtype = subtype;
    track.pregap_type = pregap_type;
    track.pregap_subtype = pregap_subtype;
    // Only the first character counts: "VMODE1" marks a stored pregap, "MODE1" does not.
    track.pregap_stored = pregap_type[0] == STORED_PREGAP_MARK;
    return true;
}

bool parse_chtr(const std::string& text, CdTrack& track) {
    char type[WORD_CHARS + 1] = {}, subtype[WORD_CHARS + 1] = {};
    TrackNumbers numbers;
    if (std::sscanf(text.c_str(), "TRACK:%lld TYPE:%63s SUBTYPE:%63s FRAMES:%lld", &numbers.number,
                    type, subtype, &numbers.frames) != 4 ||
        !store_numbers(numbers, track))
        return false;
    track.type = type;
    track.subtype = subtype;
    return true;
}

// Reads the entries of one tag in index order until the lookup finds no more, which is the normal
// end. On an error the text is returned, and disc.tracks keeps the tracks read before it.
std::optional<std::string> read_tracks(chd::ChdImage* image, std::uint32_t tag, Disc& disc) {
    const bool cht2 = tag == chd::TAG_CHT2;
    std::uint64_t next_frame = 0;
    for (std::uint32_t index = 0;; ++index) {
        std::string text;
        const chd::ErrorCode code = metadata_string(image, tag, index, text);
        if (code == chd::ErrorCode::MetadataNotFound) return std::nullopt;
        if (code != chd::ErrorCode::NoError) return error_message(code);
        // Checked after the lookup, so exactly MAX_LISTED_ENTRIES entries pass and only one more
        // is an error. It also bounds the loop.
        if (index == MAX_LISTED_ENTRIES) return error_message(chd::ErrorCode::InvalidMetadata);
        CdTrack track;
        if (!(cht2 ? parse_cht2(text, track) : parse_chtr(text, track)))
            return "track entry " + std::to_string(index) +
                   " does not parse: " + shown_text(text);
        // Must come before the casts to unsigned 64-bit below and in padding_frames, where -1
        // would become 2^64 - 1.
        if (track.frames < 0 || track.pregap < 0 || track.postgap < 0)
            return "track entry " + std::to_string(index) + " has a negative length";
        track.start_frame = next_frame;
        // A track's padding follows its frames in the image, so it moves the start of the next
        // track without counting as part of this one.
        next_frame += static_cast<std::uint64_t>(track.frames) + padding_frames(track);
        disc.tracks.push_back(std::move(track));
    }
}

// Asks for zero bytes, since only the presence of the entry matters. False has two meanings, which
// the caller must tell apart by `code`: MetadataNotFound for an absent tag, anything else for a
// failed read.
bool has_entry(chd::ChdImage* image, std::uint32_t tag, chd::ErrorCode& code) {
    std::uint8_t probe[1];
    code = find_metadata(image, tag, 0, probe, 0, nullptr, nullptr, nullptr);
    return code == chd::ErrorCode::NoError;
}

// The pointer leads into the static table and stays valid; null means that the type has no entry
// there.
const IsoTrackType* iso_track_type(const std::string& name) {
    for (const IsoTrackType& type : ISO_TRACK_TYPES)
        if (name == type.name) return &type;
    return nullptr;
}

// The only track of a CD, numbered 1, of a type with 2048 user bytes per frame, without pregap:
// the case whose ISO is the whole disc.
bool single_data_track(const Disc& disc) {
    // The size check also guards front() against an empty track list.
    if (disc.kind != DiscKind::Cd || disc.tracks.size() != 1) return false;
    const CdTrack& track = disc.tracks.front();
    return track.number == 1 && track.pregap == 0 && iso_track_type(track.type) != nullptr;
}

// The ISO of a CD: its first track of a type with 2048 user bytes per frame, from index 1 (a
// stored pregap is left out), in whole frames within the image's data.
bool iso_track(const chd::ImageHeader& header, const Disc& disc, ExtractPlan& plan) {
    // Frames must be the image's unit, and each hunk must hold whole frames, so that no frame is
    // split between two hunks.
    if (disc.kind != DiscKind::Cd || header.unit_size != CD_FRAME_BYTES ||
        header.hunk_size % CD_FRAME_BYTES != 0)
        return false;
    const CdTrack* chosen = nullptr;
    const IsoTrackType* type = nullptr;
    // The loop stops at the first match, so `type` belongs to `chosen` afterwards; without a match
    // the function returns before using either.
    for (const CdTrack& track : disc.tracks) {
        type = iso_track_type(track.type);
        if (type != nullptr) {
            chosen = &track;
            break;
        }
    }
    if (chosen == nullptr) return false;
    const auto stored = static_cast<std::uint64_t>(chosen->frames);
    const std::uint64_t pregap = stored_pregap_frames(*chosen);
    // The first test keeps the subtraction below from wrapping and refuses an ISO without frames.
    // The second needs the track to end within the data; its padding is not counted.
    if (stored <= pregap || (chosen->start_frame + stored) * CD_FRAME_BYTES > header.logical_size)
        return false;
    plan.format = Format::Iso;
    plan.cd_frames = true;
    plan.user_offset = type->user_offset;
    // For a track at frame 0 with 1000 frames, 150 of them a stored pregap, first_frame is 150 and
    // frames is 850.
    plan.first_frame = chosen->start_frame + pregap;
    plan.frames = stored - pregap;
    plan.output_bytes = plan.frames * ISO_SECTOR_BYTES;
    // Counted from the start of the image, not of the track, because decoding begins at hunk 0:
    // the same track needs all 1000 frames as source for its 850 sectors.
    plan.source_bytes = (chosen->start_frame + stored) * CD_FRAME_BYTES;
    plan.extension = ".iso";
    std::string left_out;
    // Tracks are told apart by address, so another track with the same number is still listed as
    // left out.
    for (const CdTrack& track : disc.tracks)
        if (&track != chosen) left_out += (left_out.empty() ? "" : ", ") + std::to_string(track.number);
    if (!left_out.empty())
        plan.note = "the ISO holds track " + std::to_string(chosen->number) + " only; left out: " +
                    (disc.tracks.size() > 2 ? "tracks " : "track ") + left_out;
    return true;
}

void cue_set(ExtractPlan& plan) {
    plan.format = Format::Cue;
    plan.extension = ".cue";
}

// Input and output are the same bytes here, so both sizes are the image's logical size.
void whole_data(const chd::ImageHeader& header, Format format, ExtractPlan& plan) {
    plan.format = format;
    plan.output_bytes = plan.source_bytes = header.logical_size;
    plan.extension = format == Format::Iso ? ".iso" : ".img";
}

}  // namespace

// The length is tested first: a pregap of 0 frames is "none" even when its type carries the mark.
const char* pregap_kind(const CdTrack& track) {
    if (track.pregap == 0) return "none";
    return track.pregap_stored ? "stored" : "silence";
}

std::uint64_t stored_pregap_frames(const CdTrack& track) {
    return track.pregap_stored ? static_cast<std::uint64_t>(track.pregap) : 0;
}

std::uint64_t padding_frames(const CdTrack& track) {
    const auto frames = static_cast<std::uint64_t>(track.frames);
    // The outer remainder turns a full alignment step into 0 for a track that already ends on a
    // boundary. Were the alignment 4, 10 frames would get 2 and 12 frames none.
    return (TRACK_FRAME_ALIGNMENT - frames % TRACK_FRAME_ALIGNMENT) % TRACK_FRAME_ALIGNMENT;
}

const char* kind_name(DiscKind kind) {
    switch (kind) {
        case DiscKind::Cd: return "cd";
        case DiscKind::GdRom: return "gdrom";
        case DiscKind::Dvd: return "dvd";
        case DiscKind::HardDisk: return "harddisk";
        case DiscKind::Other: break;
    }
    return "other";
}

// Returns nothing on success, otherwise the error text. An image with none of the tags is a
// success too and keeps the default kind and tag.
std::optional<std::string> describe_disc(chd::ChdImage* image, Disc& disc) {
    disc = Disc{};
    for (const KindRow& row : KIND_TAGS) {
        chd::ErrorCode code = chd::ErrorCode::NoError;
        if (has_entry(image, row.tag, code)) {
            disc.kind = row.kind;
            disc.tag = row.tag;
            break;
        }
        // Only an absent tag lets the search go on. After any other error a later row could give
        // the wrong kind, so the search ends.
        if (code != chd::ErrorCode::MetadataNotFound) return error_message(code);
    }
    // Only these two tags have track texts to parse; a CD found by TAG_CHCD keeps an empty track
    // list, which plan_extract sees below.
    if (disc.tag == chd::TAG_CHT2 || disc.tag == chd::TAG_CHTR)
        return read_tracks(image, disc.tag, disc);
    return std::nullopt;
}

std::optional<std::string> plan_extract(const chd::ImageHeader& header, const Disc& disc,
                                        FormatRequest request, ExtractPlan& plan) {
    // iso_track writes to the plan only after its last check, so when it refuses, the fallbacks
    // below still start from these defaults.
    plan = ExtractPlan{};
    switch (request) {
        case FormatRequest::Auto:
            // Auto takes an ISO only if it loses no track or pregap. Other CDs with tracks become
            // a cue set, and a CD without a track list falls through to raw data.
            if (single_data_track(disc) && iso_track(header, disc, plan)) return std::nullopt;
            if (disc.kind == DiscKind::Cd && !disc.tracks.empty()) {
                cue_set(plan);
                return std::nullopt;
            }
            whole_data(header, disc.kind == DiscKind::Dvd ? Format::Iso : Format::Raw, plan);
            return std::nullopt;
        case FormatRequest::Iso:
            // An explicit request is less strict than Auto: a CD with several tracks is accepted,
            // and plan.note names those left out. A DVD is refused by iso_track for its kind and
            // handled next.
            if (iso_track(header, disc, plan)) return std::nullopt;
            if (disc.kind == DiscKind::Dvd) {
                whole_data(header, Format::Iso, plan);
                return std::nullopt;
            }
            return std::string("no ISO image: not a DVD nor a CD with a data track of 2048-byte "
                               "sectors");
        case FormatRequest::Raw:
            whole_data(header, Format::Raw, plan);
            return std::nullopt;
        case FormatRequest::Cue:
            // Unlike Auto, this asks only for the kind, so a CD with an empty track list is
            // accepted here.
            if (disc.kind != DiscKind::Cd) return std::string("not a CD: no BIN/CUE output");
            cue_set(plan);
            return std::nullopt;
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return std::string("unknown format");
}

}  // namespace cli
