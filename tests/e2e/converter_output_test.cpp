// SPDX-License-Identifier: BSD-3-Clause
// What chdiso writes when it accepts an image: exactly the 2048 user bytes of every frame, in
// frame order, taken from the offset of the track type; for every image version that carries
// a CD track and every codec; at the limits of track length and hunk size; and whatever form
// the track description takes. Frame contents differ at every offset, so output read from a
// wrong offset, a wrong frame or a wrong hunk cannot match.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "e2e/e2e_support.h"

namespace {

using namespace e2e;
using testimg::HunkForm;
using testimg::ImageRecipe;
using testimg::MetadataEntry;
using testimg::SectorMode;

struct TrackType {
    const char* name;
    std::size_t user_offset;
};

constexpr TrackType MODE1_RAW{"MODE1_RAW", 16};
constexpr TrackType MODE2_RAW{"MODE2_RAW", 24};
constexpr TrackType MODE1{"MODE1", 0};
constexpr TrackType MODE2_FORM1{"MODE2_FORM1", 0};

constexpr std::int32_t LARGEST_TRACK_FRAMES = 400000;
constexpr std::uint32_t LARGEST_HUNK_FRAMES = 6853;  // 16,776,144 bytes

TEST(ConverterOutput, EachTrackTypeTakesItsUserBytes) {
    // 11 frames in hunks of 4: the last hunk is partly padding, which must not be written.
    const Bytes frames = patterned_frames(11, 1);
    for (const TrackType& type : {MODE1_RAW, MODE2_RAW, MODE1, MODE2_FORM1}) {
        SCOPED_TRACE(type.name);
        TempDir dir;
        const std::string input = write_image(dir, "in.chd", stored_track(frames, type.name, 4));
        ASSERT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") == user_data(frames, type.user_offset, 11));
    }
}

MetadataEntry entry(const char* tag_name, Bytes data) { return {tag(tag_name), 0x01, data}; }

// Track descriptions that are accepted, and which type and frame count they give.
TEST(ConverterOutput, AcceptedTrackDescriptions) {
    const Bytes frames = patterned_frames(12, 2);
    Bytes unterminated = testimg::cht2_text(1, "MODE2_RAW", 12);
    unterminated.pop_back();
    Bytes padded = testimg::cht2_text(1, "MODE2_RAW", 12);
    padded.insert(padded.end() - 1, 700, ' ');  // longer than the 511 bytes the converter reads
    // The last of the 511 bytes read holds the POSTGAP digit.
    const std::string head =
        "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:12 PREGAP:0 PGTYPE:MODE2_RAW PGSUB:NONE ";
    const std::string tail = "POSTGAP:0";
    const std::string filled = head + std::string(511 - head.size() - tail.size(), ' ') + tail;
    struct Case {
        const char* what;
        std::vector<MetadataEntry> metadata;
        TrackType type;
        std::size_t frames;
    };
    const Case cases[] = {
        {"CHTR only", {entry("CHTR", testimg::chtr_text(1, "MODE2_RAW", 12))}, MODE2_RAW, 12},
        {"CHT2 is read and CHTR ignored, even a second CHTR",
         {entry("CHTR", testimg::chtr_text(1, "MODE1_RAW", 12)),
          entry("CHT2", testimg::cht2_text(1, "MODE1", 10)),
          entry("CHTR", testimg::chtr_text(1, "MODE1_RAW", 12))},
         MODE1,
         10},
        {"other entries before the track",
         {{tag("CHCD"), 0, Bytes(32, 0)}, entry("GDDD", text("CYLS:1,HEADS:1,SECS:1,BPS:2448")),
          entry("CHT2", testimg::cht2_text(1, "MODE2_FORM1", 12))},
         MODE2_FORM1,
         12},
        {"text without a terminating zero", {entry("CHT2", unterminated)}, MODE2_RAW, 12},
        {"text longer than the converter's buffer", {entry("CHT2", padded)}, MODE2_RAW, 12},
        {"last field in the last byte read", {entry("CHT2", text(filled))}, MODE2_RAW, 12},
        {"any subtype and pregap words",
         {entry("CHT2", text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:RW_RAW FRAMES:12 PREGAP:0 "
                             "PGTYPE:MODE1_RAW PGSUB:RW_RAW POSTGAP:0"))},
         MODE1_RAW,
         12},
        {"signed numbers",
         {entry("CHT2", text("TRACK:+1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:+12 PREGAP:-0 "
                             "PGTYPE:MODE1 PGSUB:RW POSTGAP:+0"))},
         MODE1_RAW,
         12},
        {"fewer frames than the image holds",
         {entry("CHT2", testimg::cht2_text(1, "MODE1_RAW", 5))},
         MODE1_RAW,
         5},
        {"one frame", {entry("CHT2", testimg::cht2_text(1, "MODE1", 1))}, MODE1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ImageRecipe recipe = stored_track(frames, "MODE1_RAW", 4);
        recipe.metadata = c.metadata;
        const std::string input = write_image(dir, "in.chd", recipe);
        ASSERT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") ==
                    user_data(frames, c.type.user_offset, c.frames));
    }
}

// The lookups of the track description judge results, not entries. A CHT2 entry whose text
// cannot be read is no CHT2 description, and CHTR is looked up instead; the lookup of a second
// entry must say that there is none, which it also says when the chain ends in a link that
// leads out of the file, but not when a second entry is there and cannot be read. Version 4,
// whose metadata lies at the end of the file, so that a text said to be long runs past it.
TEST(ConverterOutput, TrackLookupsThatFailOtherThanByFindingNothing) {
    const Bytes frames = patterned_frames(12, 7);
    constexpr std::size_t LENGTH_FIELD = 5;  // in a metadata entry's header: 3 bytes
    constexpr std::size_t NEXT_FIELD = 8;    // 8 bytes
    struct Case {
        const char* what;
        std::vector<MetadataEntry> metadata;
        std::size_t damaged_entry;
        std::size_t field;
        std::uint64_t value;
        int width;
        int status;
        TrackType type;  // what an accepted image gives
        std::size_t frames;
    };
    const Case cases[] = {
        {"a CHT2 text that cannot be read, after a CHTR: the CHTR is taken",
         {entry("CHTR", testimg::chtr_text(1, "MODE1", 12)),
          entry("CHT2", testimg::cht2_text(1, "MODE2_RAW", 12))},
         1, LENGTH_FIELD, 0xFFFFFF, 3, EXIT_CONVERTED, MODE1, 12},
        {"the chain after the CHT2 leads out of the file: no second entry",
         {entry("CHT2", testimg::cht2_text(1, "MODE2_RAW", 11))},
         0, NEXT_FIELD, std::uint64_t(1) << 40, 8, EXIT_CONVERTED, MODE2_RAW, 11},
        {"a second CHT2 whose text cannot be read",
         {entry("CHT2", testimg::cht2_text(1, "MODE2_RAW", 12)),
          entry("CHT2", testimg::cht2_text(1, "MODE2_RAW", 12))},
         1, LENGTH_FIELD, 0xFFFFFF, 3, EXIT_INPUT, MODE2_RAW, 0},
        {"a second CHTR whose text cannot be read",
         {entry("CHTR", testimg::chtr_text(1, "MODE1", 12)),
          entry("CHTR", testimg::chtr_text(1, "MODE1", 12))},
         1, LENGTH_FIELD, 0xFFFFFF, 3, EXIT_INPUT, MODE1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ImageRecipe recipe = stored_track(frames, "MODE1_RAW", 4, 4);
        recipe.metadata = c.metadata;
        testimg::BuiltImage image = testimg::build_image(recipe);
        chd::put_be(image.bytes.data() + image.layout.metadata_offset[c.damaged_entry] + c.field,
               c.value, c.width);
        testimg::write_file(dir / "in.chd", image.bytes);
        ASSERT_EQ(convert(dir / "in.chd", dir / "out.iso"), c.status);
        if (c.status != EXIT_CONVERTED) {
            EXPECT_FALSE(exists(dir / "out.iso"));
            continue;
        }
        EXPECT_TRUE(read_bytes(dir / "out.iso") ==
                    user_data(frames, c.type.user_offset, c.frames));
    }
}

// The track may end exactly at the end of the logical data; one byte less is refused.
TEST(ConverterOutput, TrackEndingAtTheLogicalSizeIsAccepted) {
    const Bytes frames = patterned_frames(10, 3);
    TempDir dir;
    ImageRecipe recipe = stored_track(frames, "MODE1_RAW", 4);
    recipe.logical_size = 10 * FRAME_BYTES;  // 3 hunks, the last half full
    ASSERT_EQ(convert(write_image(dir, "exact.chd", recipe), dir / "exact.iso"), EXIT_CONVERTED);
    EXPECT_TRUE(read_bytes(dir / "exact.iso") == user_data(frames, 16, 10));

    recipe.logical_size -= 1;
    EXPECT_EQ(convert(write_image(dir, "short.chd", recipe), dir / "short.iso"), EXIT_INPUT);
    EXPECT_FALSE(exists(dir / "short.iso"));
}

TEST(ConverterOutput, ExistingOutputIsReplaced) {
    const Bytes frames = patterned_frames(5, 4);
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", stored_track(frames, "MODE1", 4));
    testimg::write_file(dir / "out.iso", Bytes(100000, 0xAA));
    ASSERT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
    EXPECT_TRUE(read_bytes(dir / "out.iso") == user_data(frames, 0, 5));
}

// ---- Versions and codecs -------------------------------------------------------------------

// Frames as a disc of `type` holds them: raw sectors for the _RAW types, and for the cooked
// types the user data at the start of the frame with the rest left zero.
Bytes disc_frames(const TrackType& type, std::size_t count, std::uint32_t seed) {
    if (type.user_offset == MODE1_RAW.user_offset) return sector_frames(SectorMode::Mode1, count, seed);
    if (type.user_offset == MODE2_RAW.user_offset)
        return sector_frames(SectorMode::Mode2Form1, count, seed);
    const Bytes user = testimg::mixed_sample(count * ISO_SECTOR_BYTES, seed);
    Bytes frames(count * FRAME_BYTES, 0);
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(user.begin() + static_cast<std::ptrdiff_t>(i * ISO_SECTOR_BYTES),
                    ISO_SECTOR_BYTES, frames.begin() + static_cast<std::ptrdiff_t>(i * FRAME_BYTES));
    return frames;
}

// Frames filled with two tones as 16-bit stereo samples, most significant byte first: data
// that FLAC compresses, so that the FLAC-based codecs get hunks to decode.
Bytes tone_frames(std::size_t count) {
    constexpr double PI = 3.14159265358979323846;
    constexpr double RATE = 44100.0;
    Bytes frames(count * FRAME_BYTES);
    for (std::size_t n = 0; n * 4 + 3 < frames.size(); ++n) {
        const double t = static_cast<double>(n) / RATE;
        const auto left = static_cast<std::int16_t>(9000.0 * std::sin(2 * PI * 440.0 * t));
        const auto right = static_cast<std::int16_t>(7000.0 * std::sin(2 * PI * 660.0 * t + 1.0));
        for (int channel = 0; channel < 2; ++channel) {
            const auto sample = static_cast<std::uint16_t>(channel == 0 ? left : right);
            frames[n * 4 + 2 * std::size_t(channel)] = static_cast<std::uint8_t>(sample >> 8);
            frames[n * 4 + 2 * std::size_t(channel) + 1] = static_cast<std::uint8_t>(sample);
        }
    }
    return frames;
}

enum class Content { Disc, Tones };

struct CodecCase {
    std::uint32_t version;
    std::vector<std::string> codecs;  // slots in order; empty: no codec, every hunk stored
    TrackType type;
    Content content = Content::Disc;
};

const CodecCase CODEC_CASES[] = {
    {3, {}, MODE1_RAW},
    {4, {}, MODE2_RAW},
    {5, {}, MODE1},
    {3, {"zlib"}, MODE1_RAW},
    {4, {"zlib"}, MODE1_RAW},
    {3, {"1"}, MODE1_RAW},
    {4, {"2"}, MODE2_RAW},
    {4, {"lzma"}, MODE2_RAW},
    {4, {"zstd"}, MODE1},
    {4, {"huff"}, MODE1_RAW},
    {4, {"flac"}, MODE1, Content::Tones},
    {4, {"cdlz"}, MODE1_RAW},
    {4, {"cdzl"}, MODE2_RAW},
    {5, {"zlib"}, MODE1_RAW},
    {5, {"lzma"}, MODE1_RAW},
    {5, {"zstd"}, MODE2_FORM1},
    {5, {"huff"}, MODE1_RAW},
    {5, {"flac"}, MODE2_RAW, Content::Tones},
    {5, {"cdzl"}, MODE1_RAW},
    {5, {"cdlz"}, MODE2_RAW},
    {5, {"cdzs"}, MODE1_RAW},
    {5, {"cdfl"}, MODE1_RAW, Content::Tones},
    {5, {"cdzl"}, MODE1},
    {5, {"cdlz", "cdzl", "cdfl"}, MODE1_RAW},
    {5, {"cdzs", "cdlz", "cdzl", "cdfl"}, MODE2_RAW},
    {5, {"lzma", "zlib", "huff", "flac"}, MODE1_RAW, Content::Tones},
    {5, {"zstd", "cdzs"}, MODE2_FORM1},
};

std::string describe(const CodecCase& c) {
    std::string text = "version " + std::to_string(c.version) + " " + c.type.name + " codecs";
    for (const std::string& codec : c.codecs) text += " " + codec;
    if (c.codecs.empty()) text += " none";
    if (c.content == Content::Tones) text += " (tones)";
    return text;
}

// 21 frames in hunks of 4 (the last hunk padded). Hunk 4 repeats hunk 1 and is stored as a
// copy of it; hunk 2 is stored uncompressed; every other hunk goes to the image's slots in
// turn, compressed by that slot's codec when that makes it smaller (as an authoring tool
// does: a compressed hunk longer than the hunk itself is not readable), else stored.
// `compressed` counts the hunks each slot got.
ImageRecipe codec_image(const CodecCase& c, Bytes& frames, std::array<int, 4>& compressed) {
    constexpr std::uint32_t FRAMES_PER_HUNK = 4;
    constexpr std::size_t COPIED = 1, COPY = 4, STORED = 2;
    frames = c.content == Content::Tones
                 ? tone_frames(21)
                 : disc_frames(c.type, 21, c.version * 100 + static_cast<std::uint32_t>(c.codecs.size()));
    std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(COPIED * FRAMES_PER_HUNK * FRAME_BYTES),
                FRAMES_PER_HUNK * FRAME_BYTES,
                frames.begin() + static_cast<std::ptrdiff_t>(COPY * FRAMES_PER_HUNK * FRAME_BYTES));
    const std::array<std::uint32_t, 4> slots = codec_slots(c.codecs);
    ImageRecipe recipe = testimg::cd_image_recipe(frames, c.type.name, slots, FRAMES_PER_HUNK, c.version);
    const std::size_t slot_count = c.version >= 5 ? c.codecs.size() : 1;
    std::size_t next_slot = 0;
    compressed = {};
    for (std::size_t i = 0; i < recipe.hunks.size(); ++i) {
        testimg::Hunk& hunk = recipe.hunks[i];
        hunk.form = HunkForm::Stored;
        if (i == COPY) {
            hunk.form = HunkForm::CopyHunk;
            hunk.reference = COPIED;
        } else if (!c.codecs.empty() && i != STORED) {
            const std::size_t slot = next_slot;
            next_slot = (next_slot + 1) % slot_count;
            const auto coded = testimg::encode_hunk(slots[slot], hunk.data.data(), hunk.data.size());
            if (coded && coded->size() < hunk.data.size()) {
                hunk.form = HunkForm::Compressed;
                hunk.slot = static_cast<int>(slot);
                ++compressed[slot];
            }
        }
    }
    return recipe;
}

TEST(ConverterOutput, EveryVersionAndCodecGivesTheTrackByteForByte) {
    for (const CodecCase& c : CODEC_CASES) {
        SCOPED_TRACE(describe(c));
        TempDir dir;
        Bytes frames;
        std::array<int, 4> compressed{};
        const std::string input = write_image(dir, "in.chd", codec_image(c, frames, compressed));
        for (std::size_t slot = 0; slot < c.codecs.size(); ++slot)
            EXPECT_GT(compressed[slot], 0) << c.codecs[slot] << " compressed no hunk";
        EXPECT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") ==
                    user_data(frames, c.type.user_offset, frames.size() / FRAME_BYTES));
    }
}

// The path `make demo` takes: an ISO through chd_make_image (the builder's command line) and
// back through chdiso gives the ISO again, for every track type and version it writes.
TEST(ConverterOutput, IsoThroughChdMakeImageComesBackUnchanged) {
    struct Case {
        const char* type;
        const char* codecs;
        const char* version;
    };
    const Case cases[] = {
        {"MODE1_RAW", "cdlz,cdzl,cdfl", "5"},
        {"MODE2_RAW", "cdzs,cdzl", "5"},
        {"MODE1", "zlib,lzma,huff,zstd", "5"},
        {"MODE2_FORM1", "none", "5"},
        {"MODE1_RAW", "cdzl", "4"},
        {"MODE1", "zlib", "3"},
    };
    // 37 sectors: not a multiple of the 8 frames in a hunk, so the last hunk is padded.
    const Bytes iso = testimg::mixed_sample(37 * ISO_SECTOR_BYTES, 21);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.codecs + " version " + c.version);
        TempDir dir;
        testimg::write_file(dir / "in.iso", iso);
        const RunResult made =
            run_program({MAKE_IMAGE_BINARY, "--codecs", c.codecs, "--track-type", c.type,
                         "--version", c.version, dir / "in.iso", dir / "in.chd"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(convert(dir / "in.chd", dir / "out.iso"), EXIT_CONVERTED);
        EXPECT_TRUE(read_bytes(dir / "out.iso") == iso);
    }
}

// ---- Limits --------------------------------------------------------------------------------

// A track of `frame_count` frames in hunks of 1000 frames: the first hunk stored with distinct
// bytes, every other a zero hunk (a map entry of 0 in a version 5 image without codecs), so
// the file stays small however long the track is.
ImageRecipe long_track(std::int32_t frame_count, const Bytes& first_hunk) {
    constexpr std::uint32_t FRAMES_PER_HUNK = 1000;
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = FRAMES_PER_HUNK * FRAME_BYTES;
    recipe.unit_size = FRAME_BYTES;
    recipe.logical_size = std::uint64_t(frame_count) * FRAME_BYTES;
    recipe.metadata = {entry("CHT2", testimg::cht2_text(1, "MODE1_RAW", frame_count))};
    const std::uint64_t hunks = (recipe.logical_size + recipe.hunk_size - 1) / recipe.hunk_size;
    for (std::uint64_t i = 0; i < hunks; ++i) {
        testimg::Hunk hunk;
        hunk.form = i == 0 ? HunkForm::Stored : HunkForm::Zero;
        if (i == 0) hunk.data = first_hunk;
        recipe.hunks.push_back(std::move(hunk));
    }
    return recipe;
}

// 400,000 frames is the longest track taken. The output (800 MB) is streamed to a pipe through
// /dev/stdout and checked as it arrives rather than written to disk.
TEST(ConverterLimits, LongestTrackIsAcceptedAndOneFrameMoreIsRefused) {
    const Bytes first = patterned_frames(1000, 5);
    const Bytes first_user = user_data(first, MODE1_RAW.user_offset, 1000);
    TempDir dir;
    const std::string input = write_image(dir, "longest.chd", long_track(LARGEST_TRACK_FRAMES, first));

    std::uint64_t received = 0;
    std::uint64_t mismatched_chunks = 0;
    const Bytes zeros(1 << 16, 0);  // pipe reads come in chunks of at most this size
    RunOptions options;
    options.on_stdout = [&](const std::uint8_t* data, std::size_t length) {
        // Bytes still within the first hunk's user data must match it, the rest must be zero.
        const std::size_t head =
            received < first_user.size()
                ? std::min<std::size_t>(length, first_user.size() - static_cast<std::size_t>(received))
                : 0;
        if ((head > 0 && std::memcmp(data, first_user.data() + received, head) != 0) ||
            length - head > zeros.size() ||
            std::memcmp(data + head, zeros.data(), length - head) != 0)
            ++mismatched_chunks;
        received += length;
    };
    ASSERT_EQ(convert(input, "/dev/stdout", options), EXIT_CONVERTED);
    EXPECT_EQ(received, std::uint64_t{LARGEST_TRACK_FRAMES} * ISO_SECTOR_BYTES);
    EXPECT_EQ(mismatched_chunks, 0u);

    const std::string longer =
        write_image(dir, "longer.chd", long_track(LARGEST_TRACK_FRAMES + 1, first));
    EXPECT_EQ(convert(longer, dir / "longer.iso"), EXIT_INPUT);
    EXPECT_FALSE(exists(dir / "longer.iso"));
}

// 16,776,144 bytes (6853 frames) is the largest hunk taken: one hunk holds the whole track, and
// its last frame's user data ends 376 bytes before the end of the hunk. One frame more per
// hunk is beyond 16 MiB and refused.
TEST(ConverterLimits, LargestHunkIsAcceptedAndTheNextMultipleIsRefused) {
    const Bytes frames = patterned_frames(LARGEST_HUNK_FRAMES, 6);
    TempDir dir;
    const std::string input =
        write_image(dir, "largest.chd", stored_track(frames, MODE2_RAW.name, LARGEST_HUNK_FRAMES));
    ASSERT_EQ(convert(input, dir / "largest.iso"), EXIT_CONVERTED);
    EXPECT_TRUE(read_bytes(dir / "largest.iso") ==
                user_data(frames, MODE2_RAW.user_offset, LARGEST_HUNK_FRAMES));
    std::filesystem::remove(dir / "largest.iso");

    ImageRecipe over;
    over.version = 5;
    over.hunk_size = (LARGEST_HUNK_FRAMES + 1) * FRAME_BYTES;
    over.unit_size = FRAME_BYTES;
    over.metadata = {entry("CHT2", testimg::cht2_text(1, "MODE2_RAW", LARGEST_HUNK_FRAMES + 1))};
    over.hunks.resize(1);
    over.hunks[0].form = HunkForm::Zero;
    EXPECT_EQ(convert(write_image(dir, "over.chd", over), dir / "over.iso"), EXIT_INPUT);
    EXPECT_FALSE(exists(dir / "over.iso"));
}

}  // namespace
