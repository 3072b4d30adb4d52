// SPDX-License-Identifier: BSD-3-Clause
// chd extract: writes an image's data as an ISO image (the 2048 user bytes of every frame of a
// CD's data track from its index 1, or a DVD's data), as a raw image (the first logical_size
// bytes of the hunks: a hard disk's disk image, a CD's frames with their subcode), or a CD as
// BIN files and a cue sheet.
//
// Decoded ranges are written at their final offsets by the worker that decoded them, so
// the output is the same for any number of workers.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/bin_cue.h"
#include "cli/commands.h"
#include "cli/decode.h"
#include "cli/disc.h"
#include "cli/image_file.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/report.h"

namespace cli {

namespace {

constexpr char IMAGE_EXTENSION[] = ".chd";

// The output named after the input: `.chd` (in any case) replaced by the extension, or the
// extension added to a name without it.
std::string output_name(const std::string& input, const char* extension) {
    return without_extension(input, IMAGE_EXTENSION) + extension;
}

// Where the outputs go: beside each input, to one named file, or into a directory.
struct Destination {
    enum class Kind { BesideInput, File, Directory };
    Kind kind = Kind::BesideInput;
    std::string path;

    std::string for_image(const std::string& input, const char* extension) const {
        switch (kind) {
            case Kind::File: return path;
            case Kind::Directory: {
                // `-o dir/` names the same directory as `-o dir`: one separator between.
                const bool ends_in_slash = !path.empty() && path.back() == '/';
                return path + (ends_in_slash ? "" : "/") +
                       file_name_of(output_name(input, extension));
            }
            case Kind::BesideInput: break;
        }
        return output_name(input, extension);
    }
};

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that no output of the run may replace, with -f or without, and what it is to the run.
struct KeptFile {
    struct stat identity;
    const char* what;
};

// The run's images and the parent; the outputs the run has written are added as they are
// complete, so that a later image whose output has the same name (two images of one name into
// one directory) cannot replace an earlier one's.
std::vector<KeptFile> run_inputs(const ExtractOptions& options) {
    std::vector<KeptFile> kept;
    struct stat st {};
    for (const std::string& image : options.images)
        if (stat(image.c_str(), &st) == 0) kept.push_back({st, "is an input image"});
    if (!options.parent.empty() && stat(options.parent.c_str(), &st) == 0)
        kept.push_back({st, "is the parent image"});
    return kept;
}

void keep_output(const std::string& path, std::vector<KeptFile>& kept) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) kept.push_back({st, "is the output of an earlier image"});
}

// Refuses an output that is the image (through any name or link) or another file the run
// keeps, one that is not a regular file, and one that exists unless -f.
std::optional<Failure> check_output(const std::string& path, const ImageFile& file,
                                    const std::vector<KeptFile>& kept, bool force) {
    struct stat target {};
    if (stat(path.c_str(), &target) == 0 && !same_file(target, file.identity))
        for (const KeptFile& other : kept)
            if (same_file(target, other.identity)) return Failure{path, other.what};
    return check_target(path, file.identity, force);
}

// The user bytes of every frame of the ISO's frames in `range`, gathered in order, written at
// their place. The buffer is the worker's own, kept between ranges.
bool write_frames(OutputFile& output, Progress& progress, const ExtractPlan& plan,
                  std::uint32_t hunk_size, const HunkRange& range) {
    std::vector<std::uint8_t>& sectors = *range.scratch;
    const std::uint64_t frames_per_hunk = hunk_size / CD_FRAME_BYTES;
    const std::uint64_t range_start = std::uint64_t(range.first) * frames_per_hunk;
    const std::uint64_t first = std::max(plan.first_frame, range_start);
    const std::uint64_t end =
        std::min(plan.first_frame + plan.frames, range_start + range.count * frames_per_hunk);
    if (end <= first) return true;
    sectors.resize((end - first) * ISO_SECTOR_BYTES);
    for (std::uint64_t frame = first; frame < end; ++frame)
        std::memcpy(sectors.data() + (frame - first) * ISO_SECTOR_BYTES,
                    range.data + (frame - range_start) * CD_FRAME_BYTES + plan.user_offset,
                    ISO_SECTOR_BYTES);
    progress.advance(sectors.size());
    return write_output(output, sectors.data(), sectors.size(),
                        (first - plan.first_frame) * ISO_SECTOR_BYTES);
}

// The first source_bytes bytes of the data, as they are.
bool write_bytes(OutputFile& output, Progress& progress, const ExtractPlan& plan,
                 std::uint32_t hunk_size, const HunkRange& range) {
    const std::uint64_t length = bytes_within(range, hunk_size, plan.source_bytes);
    if (length == 0) return true;
    progress.advance(length);
    return write_output(output, range.data, length, std::uint64_t(range.first) * hunk_size);
}

// The BIN files (and subcode files) of every track and the sheet, written under temporary
// names and given their names together once all of them are complete.
std::optional<Failure> extract_cue(const std::string& path, ImageFile& file, const Disc& disc,
                                   const ExtractOptions& options, const std::string& sheet_path,
                                   unsigned workers, std::vector<KeptFile>& kept) {
    const chd::ImageHeader& header = file.header();
    BinSet set;
    if (auto problem =
            plan_bin_set(header, disc, {sheet_path, options.single_bin, options.subcode}, set))
        return Failure{path, *problem};
    const std::string sheet = cue_sheet_text(set);
    if (auto failure = check_output(set.sheet_path, file, kept, options.force)) return failure;
    std::uint64_t total = 0;
    for (const BinFile& out : set.files) {
        if (auto failure = check_output(out.path, file, kept, options.force)) return failure;
        total += out.size;
    }
    const std::optional<std::uint32_t> hunks = hunks_covering(header, set.source_bytes);
    if (!hunks) return Failure{path, "the logical size is beyond the image's hunks"};

    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (const BinFile& out : set.files) {
        outputs.push_back(std::make_unique<OutputFile>());
        if (auto failure = create_output(out.path, out.size, *outputs.back())) return failure;
    }
    OutputFile sheet_output;
    if (auto failure = create_output(set.sheet_path, sheet.size(), sheet_output)) return failure;
    if (!write_output(sheet_output,
                      reinterpret_cast<const std::uint8_t*>(sheet.data()), sheet.size(), 0))
        return Failure{set.sheet_path, system_message(sheet_output.first_error.load())};

    Progress progress(!options.quiet, total);
    const std::uint32_t hunk_size = header.hunk_size;
    const RangeConsumer write = [&](const HunkRange& range) {
        std::vector<std::uint8_t>& bytes = *range.scratch;
        return for_each_span(set.tracks, hunk_size, range, [&](const TrackSpan& span) {
            const BinTrack& track = set.tracks[span.track];
            bin_bytes(track, span, bytes);
            progress.advance(bytes.size());
            if (!write_output(*outputs[track.bin], bytes.data(), bytes.size(),
                              track.bin_offset + span.first * track.type->frame_bytes))
                return false;
            if (!track.sub) return true;
            subcode_bytes(span, bytes);
            progress.advance(bytes.size());
            return write_output(*outputs[*track.sub], bytes.data(), bytes.size(),
                                track.sub_offset + span.first * CD_SUBCODE_BYTES);
        });
    };
    const DecodeResult decoded =
        decode_hunks({path, options.parent, file, *hunks, workers, Delivery::AsDecoded}, write);
    if (decoded.outcome == DecodeResult::Outcome::Stopped) {
        for (const auto& output : outputs)
            if (const int error = output->first_error.load())
                return Failure{output->final_path, system_message(error)};
    }
    if (auto failure = decode_failure(path, decoded)) return failure;
    std::vector<OutputFile*> all;
    for (const auto& output : outputs) all.push_back(output.get());
    all.push_back(&sheet_output);
    // Room to keep the outputs is made before they get their names: memory that ran out
    // afterwards would fail the image with its outputs in place.
    kept.reserve(kept.size() + all.size());
    if (auto failure = commit_outputs(all, file.identity, options.force)) return failure;
    for (const OutputFile* output : all) keep_output(output->final_path, kept);
    return std::nullopt;
}

std::optional<Failure> extract_image(const std::string& path, const ExtractOptions& options,
                                     const Destination& destination, unsigned workers,
                                     std::vector<KeptFile>& kept) {
    ImageFile file;
    if (auto failure = open_image(path, options.parent, file)) return failure;
    const chd::ImageHeader& header = file.header();
    Disc disc;
    if (auto problem = describe_disc(file.image, disc)) return Failure{path, *problem};
    ExtractPlan plan;
    if (auto problem = plan_extract(header, disc, options.format, plan)) return Failure{path, *problem};
    const std::string target = destination.for_image(path, plan.extension);
    if (plan.format == Format::Cue)
        return extract_cue(path, file, disc, options, target, workers, kept);
    const std::optional<std::uint32_t> hunks = hunks_covering(header, plan.source_bytes);
    if (!hunks) return Failure{path, "the logical size is beyond the image's hunks"};

    if (auto failure = check_output(target, file, kept, options.force)) return failure;
    OutputFile output;
    if (auto failure = create_output(target, plan.output_bytes, output)) return failure;

    Progress progress(!options.quiet, plan.output_bytes);
    const std::uint32_t hunk_size = header.hunk_size;
    const RangeConsumer write = [&](const HunkRange& range) {
        return plan.cd_frames ? write_frames(output, progress, plan, hunk_size, range)
                              : write_bytes(output, progress, plan, hunk_size, range);
    };
    const DecodeResult decoded =
        decode_hunks({path, options.parent, file, *hunks, workers, Delivery::AsDecoded}, write);
    if (decoded.outcome == DecodeResult::Outcome::Stopped)
        return Failure{target, system_message(output.first_error.load())};
    if (auto failure = decode_failure(path, decoded)) return failure;
    // What follows the commit is made before it: memory that ran out afterwards would fail
    // the image with its output in place.
    kept.reserve(kept.size() + 1);
    const Failure note{path, plan.note};
    if (auto failure = commit_output(output, file.identity, options.force)) return failure;
    keep_output(target, kept);
    progress.clear();
    if (!plan.note.empty()) print_note(note);
    return std::nullopt;
}

}  // namespace

int run_extract(const ExtractOptions& options) {
    Destination destination;
    if (!options.output.empty()) {
        destination.path = options.output;
        const bool several = options.images.size() > 1;
        if (is_directory(options.output)) {
            destination.kind = Destination::Kind::Directory;
        } else if (several) {
            struct stat st {};
            if (lstat(options.output.c_str(), &st) == 0) {
                print_failure({options.output, "not a directory (needed for several images)"});
                return STATUS_USAGE;
            }
            std::error_code error;
            std::filesystem::create_directories(options.output, error);
            if (error) {
                print_failure({options.output, error.message()});
                return STATUS_FAILED;
            }
            destination.kind = Destination::Kind::Directory;
        } else {
            destination.kind = Destination::Kind::File;
        }
    }
    install_cleanup_handlers();
    const unsigned workers = worker_count(options.jobs);
    std::vector<KeptFile> kept = run_inputs(options);
    int status = STATUS_OK;
    for (const std::string& path : options.images) {
        if (auto failure = image_work(
                path, [&] { return extract_image(path, options, destination, workers, kept); })) {
            print_failure(*failure);
            status = STATUS_FAILED;
        }
    }
    return status;
}

}  // namespace cli
