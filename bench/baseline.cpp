// SPDX-License-Identifier: BSD-3-Clause
// chd_bench_baseline: how fast the codec libraries alone decode an image's hunks on one thread.
//
//   chd_bench_baseline [--runs N] [--no-check] IMAGE.chd
//
// The image (version 5 with codecs) is opened with our reader only to find each hunk's stored
// bytes through the map, and the whole file is held in memory. The timed part is the library
// calls on those bytes (bench/direct_decode.h) into one hunk-sized buffer, the hunks in order,
// as a converter reads them, plus splitting each CD hunk into its sector and subcode streams as
// the codec does (a few header bytes): the limit that chdiso's throughput is held against.
// Deflate streams go to libdeflate, the fastest Deflate decoder; the same passes with zlib's
// inflate instead are timed beside them, one of each in turn. Stored hunks cost a copy; a copy
// of another hunk decodes that hunk again, as a reader must.
//
// Before timing, one untimed pass with each Deflate decoder checks the libraries' output
// against image_read_hunk: the streams put together into frames, with the sync field and
// parity rebuilt for flagged frames, must give the reader's hunk byte for byte.
//
// Prints key=value lines: the image's make-up, the median time of the runs (`seconds`, with
// libdeflate; `zlib.seconds`, with zlib), decoded bytes per second, and, from one more run
// with a clock around every library call, each library's time. --no-check leaves out the
// check, the zlib passes and the run with clocks, for short measurements taken in turn with
// other programs' runs (bench/run-bench alternates them with chdiso's).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/direct_decode.h"
#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "codecs/codec.h"

using namespace chd;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned DEFAULT_RUNS = 5;
constexpr std::uint32_t V5_CODEC_SLOTS = 4;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One hunk's stored bytes and their codec (CODEC_NONE: stored as they are).
struct HunkPlan {
    std::uint32_t codec = CODEC_NONE;
    const std::uint8_t* source = nullptr;
    std::uint32_t length = 0;
};

struct Image {
    std::vector<std::uint8_t> file;
    std::uint32_t hunk_size = 0;
    std::uint32_t frames = 0;  // per hunk
    std::vector<HunkPlan> plans;
    std::uint64_t copies = 0;  // hunks that repeat another hunk
    std::uint64_t flagged_frames = 0;
    std::uint64_t bitmap_frames = 0;  // frames of hunks with a bit map
};

bool is_bitmap_cd_codec(std::uint32_t codec) {
    return codec == CODEC_CDZL || codec == CODEC_CDLZ || codec == CODEC_CDZS;
}

struct ImageCloser {
    void operator()(ChdImage* image) const { image_close(image); }
};
using ImageHandle = std::unique_ptr<ChdImage, ImageCloser>;

struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Failure("cannot open " + path);
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
        if (got < chunk.size()) break;
    }
    if (std::ferror(file.get()) != 0) throw Failure("cannot read " + path);
    return bytes;
}

Image load_image(const std::string& path) {
    ChdImage* opened = nullptr;
    const ErrorCode opened_result = image_open_path(path.c_str(), OpenMode::Read, nullptr, &opened);
    if (opened_result != ErrorCode::NoError)
        throw Failure(path + ": " + error_text(static_cast<std::uint32_t>(opened_result)));
    const ImageHandle handle(opened);
    const ImageHeader& header = *image_header(opened);
    if (header.version != 5 || header.map_entry_size != V5_MAP_ENTRY_BYTES)
        throw Failure("only version 5 images with codecs are measured");

    Image image;
    image.file = read_whole_file(path);
    image.hunk_size = header.hunk_size;
    image.frames = header.hunk_size / CD_FRAME_BYTES;
    image.plans.resize(header.hunk_count);
    // Copies are resolved to the hunk they copy after every direct entry has its plan.
    std::vector<std::uint32_t> copy_of(header.hunk_count);
    for (std::uint32_t i = 0; i < header.hunk_count; ++i) {
        const V5MapEntry entry = v5_entry_at(header.raw_map, i);
        copy_of[i] = i;
        HunkPlan& plan = image.plans[i];
        switch (V5EntryType(entry.type)) {
            case V5EntryType::CopyHunk:
                if (entry.offset >= header.hunk_count) throw Failure("copy of a missing hunk");
                copy_of[i] = std::uint32_t(entry.offset);
                ++image.copies;
                continue;
            case V5EntryType::Stored:
            case V5EntryType::Codec0:
            case V5EntryType::Codec1:
            case V5EntryType::Codec2:
            case V5EntryType::Codec3:
                break;
            default:
                throw Failure("hunk " + std::to_string(i) + " needs a parent");
        }
        const std::uint32_t length = entry.type == std::uint8_t(V5EntryType::Stored)
                                         ? image.hunk_size
                                         : entry.length;
        if (entry.offset > image.file.size() || length > image.file.size() - entry.offset)
            throw Failure("hunk " + std::to_string(i) + " lies outside the file");
        plan.source = image.file.data() + entry.offset;
        plan.length = length;
        if (entry.type < V5_CODEC_SLOTS) plan.codec = header.compressors[entry.type];
        if (!direct_supports(plan.codec))
            throw Failure("no library decodes hunk " + std::to_string(i) + " on its own");
    }
    for (std::uint32_t i = 0; i < header.hunk_count; ++i) {
        std::uint32_t target = i;
        for (std::uint32_t steps = 0; copy_of[target] != target; ++steps) {
            if (steps == header.hunk_count) throw Failure("copies that form a loop");
            target = copy_of[target];
        }
        image.plans[i] = image.plans[target];
    }
    for (const HunkPlan& plan : image.plans) {
        if (!is_bitmap_cd_codec(plan.codec)) continue;
        CdStreams streams{};
        if (!direct_split_cd(plan.source, plan.length, image.hunk_size, &streams))
            throw Failure("a CD hunk too short for its header");
        image.bitmap_frames += image.frames;
        for (std::uint32_t f = 0; f < image.frames; ++f)
            if (direct_frame_flagged(streams.ecc_bitmap, f)) ++image.flagged_frames;
    }
    return image;
}

void decode_hunk(DirectDecoders& d, const Image& image, const HunkPlan& plan,
                 std::uint8_t* scratch, DirectTallies* tallies) {
    if (!direct_decode_hunk(&d, plan.codec, plan.source, plan.length, scratch, image.hunk_size,
                            tallies))
        throw Failure("a library failed to decode a hunk");
}

// The reader's hunk from the streams: frames put together, flagged frames rebuilt.
void assemble_hunk(const Image& image, const HunkPlan& plan, const std::uint8_t* scratch,
                   std::uint8_t* hunk) {
    if (!is_bitmap_cd_codec(plan.codec) && plan.codec != CODEC_CDFL) {
        std::memcpy(hunk, scratch, image.hunk_size);
        return;
    }
    CdStreams streams{};
    const bool has_bitmap =
        is_bitmap_cd_codec(plan.codec) &&
        direct_split_cd(plan.source, plan.length, image.hunk_size, &streams);
    const std::uint8_t* subcode = scratch + std::size_t{image.frames} * CD_SECTOR_BYTES;
    for (std::uint32_t f = 0; f < image.frames; ++f) {
        std::uint8_t* frame = hunk + std::size_t{f} * CD_FRAME_BYTES;
        std::memcpy(frame, scratch + std::size_t{f} * CD_SECTOR_BYTES, CD_SECTOR_BYTES);
        std::memcpy(frame + CD_SECTOR_BYTES, subcode + std::size_t{f} * CD_SUBCODE_BYTES,
                    CD_SUBCODE_BYTES);
        if (has_bitmap && direct_frame_flagged(streams.ecc_bitmap, f)) {
            std::memcpy(frame, cd_sync_pattern, CD_SYNC_BYTES);
            cd_ecc_regenerate(frame);
        }
    }
}

void check_against_reader(DirectDecoders& d, const Image& image, const std::string& path) {
    ChdImage* opened = nullptr;
    if (image_open_path(path.c_str(), OpenMode::Read, nullptr, &opened) != ErrorCode::NoError)
        throw Failure("cannot reopen " + path);
    const ImageHandle handle(opened);
    std::vector<std::uint8_t> scratch(image.hunk_size), ours(image.hunk_size), reader(image.hunk_size);
    for (std::uint32_t i = 0; i < image.plans.size(); ++i) {
        decode_hunk(d, image, image.plans[i], scratch.data(), nullptr);
        assemble_hunk(image, image.plans[i], scratch.data(), ours.data());
        if (image_read_hunk(opened, i, reader.data()) != ErrorCode::NoError)
            throw Failure("the reader fails on hunk " + std::to_string(i));
        if (ours != reader)
            throw Failure("library output differs from the reader's at hunk " + std::to_string(i));
    }
}

// One pass over all hunks in order, into one hunk-sized buffer; the seconds it took.
double timed_run(DirectDecoders& d, const Image& image, std::uint8_t* scratch,
                 DirectTallies* tallies) {
    const Clock::time_point start = Clock::now();
    for (const HunkPlan& plan : image.plans) decode_hunk(d, image, plan, scratch, tallies);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DecodersCloser {
    void operator()(DirectDecoders* d) const {
        direct_close(d);
        delete d;
    }
};

// The middle run, or the mean of the two middle runs when their number is even.
double median_of(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const std::size_t middle = seconds.size() / 2;
    return seconds.size() % 2 != 0 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2;
}

void measure(const std::string& path, unsigned runs, bool check) {
    const Image image = load_image(path);
    const std::unique_ptr<DirectDecoders, DecodersCloser> decoders(new DirectDecoders);
    if (!direct_open(decoders.get())) throw Failure("a codec library could not be set up");
    if (check) {
        decoders->deflate_with_zlib = true;
        check_against_reader(*decoders, image, path);
        decoders->deflate_with_zlib = false;
        check_against_reader(*decoders, image, path);
    }

    // The headline runs read no clock inside the pass; one more run, with a clock around
    // every library call, tells where the time goes. With the check, each libdeflate run is
    // followed by one with zlib, so that a drift of the machine's speed moves both alike.
    std::vector<std::uint8_t> scratch(image.hunk_size);
    std::vector<double> seconds;
    std::vector<double> zlib_seconds;
    for (unsigned r = 0; r < runs; ++r) {
        seconds.push_back(timed_run(*decoders, image, scratch.data(), nullptr));
        if (!check) continue;
        decoders->deflate_with_zlib = true;
        zlib_seconds.push_back(timed_run(*decoders, image, scratch.data(), nullptr));
        decoders->deflate_with_zlib = false;
    }
    const double median = median_of(seconds);
    DirectTallies breakdown{};
    if (check) (void)timed_run(*decoders, image, scratch.data(), &breakdown);

    // Hunks per codec type, stored ones (type 0) included, in order of first appearance.
    std::array<std::uint64_t, V5_CODEC_SLOTS + 1> by_codec{};
    std::vector<std::uint32_t> codec_types;
    for (const HunkPlan& plan : image.plans) {
        auto found = std::find(codec_types.begin(), codec_types.end(), plan.codec);
        if (found == codec_types.end()) found = codec_types.insert(codec_types.end(), plan.codec);
        ++by_codec[std::size_t(found - codec_types.begin())];
    }
    const std::uint64_t decoded = std::uint64_t{image.hunk_size} * image.plans.size();
    std::printf("image=%s\nhunks=%zu\nhunk_bytes=%u\ncopied_hunks=%llu\n", path.c_str(),
                image.plans.size(), image.hunk_size,
                static_cast<unsigned long long>(image.copies));
    for (std::size_t c = 0; c < codec_types.size(); ++c) {
        const std::uint32_t t = codec_types[c];
        const std::string name = t == CODEC_NONE ? "stored"
                                                 : std::string{char(t >> 24), char(t >> 16),
                                                               char(t >> 8), char(t)};
        std::printf("hunks.%s=%llu\n", name.c_str(), static_cast<unsigned long long>(by_codec[c]));
    }
    std::printf("frames_flagged=%llu\nframes_in_bitmap_hunks=%llu\n",
                static_cast<unsigned long long>(image.flagged_frames),
                static_cast<unsigned long long>(image.bitmap_frames));
    std::printf("decoded_bytes=%llu\nruns=%u\nseconds=%.6f\nseconds_min=%.6f\nseconds_max=%.6f\n",
                static_cast<unsigned long long>(decoded), runs, median,
                *std::min_element(seconds.begin(), seconds.end()),
                *std::max_element(seconds.begin(), seconds.end()));
    std::printf("decoded_bytes_per_second=%.0f\n", double(decoded) / median);
    if (!zlib_seconds.empty())
        std::printf("zlib.seconds=%.6f\nzlib.seconds_min=%.6f\nzlib.seconds_max=%.6f\n",
                    median_of(zlib_seconds), *std::min_element(zlib_seconds.begin(), zlib_seconds.end()),
                    *std::max_element(zlib_seconds.begin(), zlib_seconds.end()));
    for (std::size_t l = 0; l < DIRECT_LIBRARY_COUNT; ++l) {
        const DirectTally& t = breakdown[l];
        if (t.calls == 0) continue;
        std::printf("%s.seconds=%.6f\n%s.calls=%llu\n%s.bytes_in=%llu\n%s.bytes_out=%llu\n",
                    DIRECT_LIBRARY_NAMES[l], t.seconds, DIRECT_LIBRARY_NAMES[l],
                    static_cast<unsigned long long>(t.calls), DIRECT_LIBRARY_NAMES[l],
                    static_cast<unsigned long long>(t.bytes_in), DIRECT_LIBRARY_NAMES[l],
                    static_cast<unsigned long long>(t.bytes_out));
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned runs = DEFAULT_RUNS;
    bool check = true;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-check") {
            check = false;
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty() || runs == 0) {
        std::fprintf(stderr, "usage: chd_bench_baseline [--runs N] [--no-check] IMAGE.chd\n");
        return EXIT_FAILURE;
    }
    try {
        measure(path, runs, check);
        return EXIT_SUCCESS;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "chd_bench_baseline: %s\n", error.what());
        return EXIT_FAILURE;
    }
}
