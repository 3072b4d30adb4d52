// SPDX-License-Identifier: BSD-3-Clause
// chd_make_image: writes a single-track CD image from an ISO file (or from raw CD audio), for
// the demo and the benchmarks.
//
//   chd_make_image [--codecs cdlz,cdzl,cdfl] [--frames-per-hunk 8]
//                  [--track-type MODE1_RAW|MODE2_RAW|MODE1|MODE2_FORM1] [--version 5]
//                  [--jobs N] INPUT.iso OUTPUT.chd
//   chd_make_image --audio INPUT.raw [--track-type AUDIO|...] [options] OUTPUT.chd
//   chd_make_image --cue DISC.cue [--codecs ...] [--frames-per-hunk N] [--jobs N] OUTPUT.chd
//
// Every 2048-byte sector of the ISO becomes one 2448-byte frame: a raw sector with valid EDC
// and parity for the _RAW types, the user data at the start of the frame otherwise, and 96
// zero subcode bytes. Raw audio is 16-bit stereo little-endian PCM; its samples go into the
// frames most significant byte first, as audio frames are kept in an image, and the last frame
// is padded with silence. The whole image is built in memory (the ISO, then the frames, then
// the hunks, each released when the next is made); hunks are encoded on --jobs threads, with
// the same result for any number of them. The header records the digests of the data and of
// the metadata, as the tools that make images write them. A cue sheet and its BIN files (paths
// relative to the sheet) make a multi-track disc as support/cue_sheet.h describes. Prints
// nothing on success; status 2 for a wrong command line, 1 for any other failure (a malformed
// sheet, a BIN file that does not fit it, an unreadable input, an unwritable output).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chd/chd.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "support/cd_disc.h"
#include "support/cue_sheet.h"
#include "support/image_builder.h"

using namespace chd;


namespace {

using testimg::Bytes;

constexpr std::uint32_t ISO_SECTOR_BYTES = 2048;
constexpr std::size_t CODEC_TAG_CHARS = 4;
constexpr std::size_t COMPRESSOR_SLOTS = 4;
constexpr char USAGE[] =
    "usage: chd_make_image [--codecs LIST] [--frames-per-hunk N] [--track-type TYPE]\n"
    "                      [--version V] [--jobs N] INPUT.iso OUTPUT.chd\n"
    "       chd_make_image --audio INPUT.raw [options] OUTPUT.chd\n"
    "       chd_make_image --cue DISC.cue [--codecs LIST] [--frames-per-hunk N] [--jobs N]\n"
    "                      OUTPUT.chd\n";
constexpr int EXIT_USAGE = 2;

struct Options {
    std::array<std::uint32_t, COMPRESSOR_SLOTS> compressors{
        make_tag('c', 'd', 'l', 'z'), make_tag('c', 'd', 'z', 'l'), make_tag('c', 'd', 'f', 'l'), 0};
    std::uint32_t frames_per_hunk = 8;
    std::optional<std::string> track_type;
    std::uint32_t version = 5;
    unsigned jobs = 0;  // 0: one per hardware thread
    std::optional<std::string> audio;
    std::optional<std::string> cue;
    std::vector<std::string> paths;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint32_t parse_number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value > UINT32_MAX || text[0] == '-')
        throw UsageError(option + " needs a number, not \"" + text + "\"");
    return static_cast<std::uint32_t>(value);
}

// A comma-separated list of codec tags, one per compressor slot; "none" leaves a slot empty.
std::array<std::uint32_t, COMPRESSOR_SLOTS> parse_codecs(const std::string& list) {
    std::array<std::uint32_t, COMPRESSOR_SLOTS> slots{};
    std::size_t slot = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        if (slot == COMPRESSOR_SLOTS) throw UsageError("at most four codecs");
        if (name.size() != CODEC_TAG_CHARS) throw UsageError("not a codec tag: \"" + name + "\"");
        if (name != "none") {
            slots[slot] = make_tag(name[0], name[1], name[2], name[3]);
            if (find_codec(slots[slot]) == nullptr) throw UsageError("no codec \"" + name + "\"");
        }
        ++slot;
        start = comma + 1;
    }
    return slots;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--codecs")
            options.compressors = parse_codecs(value());
        else if (arg == "--frames-per-hunk")
            options.frames_per_hunk = parse_number(arg, value());
        else if (arg == "--track-type")
            options.track_type = value();
        else if (arg == "--version")
            options.version = parse_number(arg, value());
        else if (arg == "--jobs")
            options.jobs = parse_number(arg, value());
        else if (arg == "--audio")
            options.audio = value();
        else if (arg == "--cue")
            options.cue = value();
        else if (arg.size() > 1 && arg[0] == '-')
            throw UsageError("unknown option " + arg);
        else
            options.paths.push_back(arg);
    }
    if (options.cue && (options.audio || options.track_type || options.version != 5))
        throw UsageError("--cue takes no --audio, --track-type or --version");
    const bool one_input = options.audio || options.cue;
    if (options.paths.size() != (one_input ? 1u : 2u))
        throw UsageError(one_input ? "give one output path after --audio or --cue INPUT"
                                   : "give an input and an output path");
    if (options.frames_per_hunk == 0) throw UsageError("--frames-per-hunk must be at least 1");
    return options;
}

enum class FrameKind { RawMode1, RawMode2Form1, Cooked };

struct TrackType {
    const char* name;
    FrameKind kind;
};

constexpr TrackType track_types[] = {
    {"MODE1_RAW", FrameKind::RawMode1},
    {"MODE2_RAW", FrameKind::RawMode2Form1},
    {"MODE1", FrameKind::Cooked},
    {"MODE2_FORM1", FrameKind::Cooked},
};

// ISO sectors as frames of the track type.
Bytes data_frames(const Bytes& iso, const std::string& type) {
    const TrackType* track = nullptr;
    for (const TrackType& row : track_types)
        if (type == row.name) track = &row;
    if (track == nullptr) throw UsageError("an ISO makes no track of type " + type);
    if (iso.size() % ISO_SECTOR_BYTES != 0)
        throw std::runtime_error("the input is not a whole number of 2048-byte sectors");
    const std::size_t count = iso.size() / ISO_SECTOR_BYTES;
    Bytes frames(count * CD_FRAME_BYTES, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* user = iso.data() + i * ISO_SECTOR_BYTES;
        std::uint8_t* frame = frames.data() + i * CD_FRAME_BYTES;
        if (track->kind == FrameKind::Cooked) {
            std::memcpy(frame, user, ISO_SECTOR_BYTES);
            continue;
        }
        const testimg::SectorMode mode = track->kind == FrameKind::RawMode1
                                             ? testimg::SectorMode::Mode1
                                             : testimg::SectorMode::Mode2Form1;
        const Bytes raw = testimg::cd_frame(mode, static_cast<std::uint32_t>(i), user);
        std::memcpy(frame, raw.data(), CD_FRAME_BYTES);
    }
    return frames;
}

// Little-endian PCM as audio frames with their samples most significant byte first.
Bytes audio_frames(const Bytes& pcm) {
    const std::size_t count = (pcm.size() + CD_SECTOR_BYTES - 1) / CD_SECTOR_BYTES;
    Bytes frames(count * CD_FRAME_BYTES, 0);
    Bytes samples(CD_SECTOR_BYTES);
    for (std::size_t i = 0; i < count; ++i) {
        std::fill(samples.begin(), samples.end(), std::uint8_t{0});
        const std::size_t start = i * CD_SECTOR_BYTES;
        const std::size_t length = std::min<std::size_t>(CD_SECTOR_BYTES, pcm.size() - start);
        std::memcpy(samples.data(), pcm.data() + start, length);
        for (std::size_t b = 0; b + 1 < CD_SECTOR_BYTES; b += 2) std::swap(samples[b], samples[b + 1]);
        const Bytes raw = testimg::cd_frame(testimg::SectorMode::Audio,
                                            static_cast<std::uint32_t>(i), samples.data());
        std::memcpy(frames.data() + i * CD_FRAME_BYTES, raw.data(), CD_FRAME_BYTES);
    }
    return frames;
}

unsigned workers(const Options& options) {
    return options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
}

// The disc of a cue sheet and its BIN files, each read whole.
std::vector<testimg::CdTrack> cue_tracks(const std::string& cue_path) {
    const Bytes text = testimg::read_file(cue_path);
    const std::filesystem::path folder = std::filesystem::path(cue_path).parent_path();
    try {
        const testimg::CueSheet sheet =
            testimg::parse_cue_sheet(std::string(text.begin(), text.end()));
        std::vector<Bytes> bins;
        for (const std::string& name : sheet.files)
            bins.push_back(testimg::read_file((folder / name).string()));
        return testimg::cue_disc_tracks(sheet, bins);
    } catch (const testimg::CueError& error) {
        throw std::runtime_error(cue_path + ": " + error.what());
    }
}

void run(const Options& options) {
    if (options.cue) {
        testimg::ImageRecipe recipe = testimg::cd_disc_recipe(
            cue_tracks(*options.cue), options.compressors, options.frames_per_hunk);
        recipe.jobs = workers(options);
        recipe.digests = testimg::Digests::Correct;
        testimg::write_file(options.paths.back(), testimg::build_image(recipe).bytes);
        return;
    }
    const std::string type = options.track_type.value_or(options.audio ? "AUDIO" : "MODE1_RAW");
    Bytes frames;
    {
        const Bytes input = testimg::read_file(options.audio ? *options.audio : options.paths[0]);
        frames = options.audio ? audio_frames(input) : data_frames(input, type);
    }
    if (frames.size() / CD_FRAME_BYTES > INT32_MAX)
        throw std::runtime_error("too many frames for one track");
    testimg::ImageRecipe recipe = testimg::cd_image_recipe(frames, type, options.compressors,
                                                     options.frames_per_hunk, options.version);
    Bytes().swap(frames);
    recipe.jobs = workers(options);
    recipe.digests = testimg::Digests::Correct;
    const testimg::BuiltImage image = testimg::build_image(recipe);
    testimg::write_file(options.paths.back(), image.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(parse_options(argc, argv));
        return EXIT_SUCCESS;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "chd_make_image: %s\n%s", error.what(), USAGE);
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "chd_make_image: %s\n", error.what());
    }
    return EXIT_FAILURE;
}
