// SPDX-License-Identifier: BSD-3-Clause
// chd info: what an image is, as text or as JSON.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "cli/commands.h"
#include "cli/digest.h"
#include "cli/image_file.h"
#include "cli/json_output.h"
#include "cli/metadata.h"
#include "cli/report.h"

namespace cli {

namespace {

using json = nlohmann::ordered_json;

// Versions 1 to 4 name their codec in slot 0, by a tag or by one of the two Deflate numbers.
constexpr std::uint32_t LEGACY_ZLIB = 1;
constexpr std::uint32_t LEGACY_ZLIB_PLUS = 2;
// Applies to both the slot count and the reading of a codec number in codec_names: from here on
// four slots count, and a value of 1 or 2 is treated as a tag like any other.
constexpr std::uint32_t FIRST_SLOTTED_VERSION = 5;

// What gather collects about one image, so that to_json and print_text can work after the image is
// closed. It must not keep pointers into the open image, which is why gather clears raw_map in the
// copied header.
struct ImageInfo {
    std::string path;
    std::uint64_t file_size = 0;
    chd::ImageHeader header{};
    Disc disc;
    std::vector<MetadataItem> metadata;
};

// Gives the names in slot order with empty slots dropped, so a name's position need not be its
// slot number. With no codec at all the list is empty: print_text then shows "none" and to_json an
// empty array.
std::vector<std::string> codec_names(const chd::ImageHeader& header) {
    std::vector<std::string> names;
    const std::size_t slots = header.version >= FIRST_SLOTTED_VERSION ? 4 : 1;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const std::uint32_t codec = header.compressors[slot];
        if (codec == 0) continue;
        // The version has to be part of the test: 1 in a version 4 header is zlib, while 1 in a
        // version 5 header goes to tag_text and comes out as \x00\x00\x00\x01.
        if (header.version < FIRST_SLOTTED_VERSION && codec == LEGACY_ZLIB)
            names.emplace_back("zlib");
        else if (header.version < FIRST_SLOTTED_VERSION && codec == LEGACY_ZLIB_PLUS)
            names.emplace_back("zlib+");
        else
            names.push_back(tag_text(codec));
    }
    return names;
}

// File size over logical size; 0 for an image without data.
double compression_ratio(const ImageInfo& info) {
    // A zero divisor would give infinity or NaN, which JSON cannot express. Otherwise the result
    // is a fraction: 300 bytes of file over 1000 logical bytes give 0.3, which to_json writes as
    // it is and print_text shows as 30.0%.
    if (info.header.logical_size == 0) return 0;
    return static_cast<double>(info.file_size) / static_cast<double>(info.header.logical_size);
}

// Taking the array by reference keeps its length in N, so the MD5 and SHA-1 fields share this code
// and the length passed on is the field's own.
template <std::size_t N>
json digest_json(const std::uint8_t (&digest)[N]) {
    // A digest that is not recorded becomes null, so its key is still present in the object.
    if (!is_recorded(digest, N)) return nullptr;
    return hex(digest, N);
}

template <std::size_t N>
std::string digest_text(const std::uint8_t (&digest)[N]) {
    return is_recorded(digest, N) ? hex(digest, N) : "none";
}

// Where the track proper begins in the image: after its stored pregap.
std::uint64_t index1_frame(const CdTrack& track) {
    // With a start_frame of 1000 and 150 stored pregap frames this is frame 1150; without stored
    // pregap it equals start_frame.
    return track.start_frame + stored_pregap_frames(track);
}

// Fills info or returns the first failure, after which info may be half filled and must not be
// shown. The image is open only during this call, since file is a local that is destroyed on every
// return.
std::optional<Failure> gather(const std::string& path, const std::string& parent,
                              ImageInfo& info) {
    ImageFile file;
    if (auto failure = open_image(path, parent, file)) return failure;
    info.path = path;
    info.file_size = file.size;
    info.header = file.header();
    info.header.raw_map = nullptr;  // owned by the image, which closes here
    // The file size, set above, is the limit on what all entries together may claim.
    const chd::ErrorCode code = read_metadata(file.image, info.file_size, info.metadata);
    if (code != chd::ErrorCode::NoError) return Failure{path, "metadata: " + error_message(code)};
    if (auto problem = describe_disc(file.image, info.disc)) return Failure{path, *problem};
    return std::nullopt;
}

// Unknown values are written as null, so the keys are the same for every image, apart from tracks.
json to_json(const ImageInfo& info) {
    const chd::ImageHeader& h = info.header;
    json metadata = json::array();
    for (const MetadataItem& item : info.metadata) {
        // Binary data gives null here and an empty entry gives an empty string, so a reader can
        // tell them apart.
        const std::optional<std::string> text = printable_text(item.data);
        metadata.push_back({{"tag", tag_text(item.tag)},
                            {"index", item.index},
                            {"flags", item.flags},
                            {"length", item.data.size()},
                            {"text", text ? json(*text) : json(nullptr)}});
    }
    json out = {
        {"path", info.path},
        {"file_size", info.file_size},
        {"version", h.version},
        {"kind", kind_name(info.disc.kind)},
        {"kind_tag", info.disc.tag != 0 ? json(tag_text(info.disc.tag)) : json(nullptr)},
        {"logical_size", h.logical_size},
        {"hunk_size", h.hunk_size},
        {"hunk_count", h.hunk_count},
        {"unit_size", h.unit_size},
        {"codecs", codec_names(h)},
        {"compression_ratio", compression_ratio(info)},
        {"md5", digest_json(h.md5)},
        {"sha1", digest_json(h.sha1)},
        {"raw_sha1", digest_json(h.raw_sha1)},
        {"parent_md5", digest_json(h.parent_md5)},
        {"parent_sha1", digest_json(h.parent_sha1)},
        {"metadata", metadata},
    };
    // A CD without tracks still gets an empty array, where print_text leaves the whole table out.
    if (info.disc.kind == DiscKind::Cd) {
        json tracks = json::array();
        for (const CdTrack& t : info.disc.tracks)
            tracks.push_back({{"number", t.number},
                              {"type", t.type},
                              {"subtype", t.subtype},
                              {"frames", t.frames},
                              {"pregap", t.pregap},
                              {"pregap_type", t.pregap_type},
                              {"pregap_subtype", t.pregap_subtype},
                              {"pregap_stored", t.pregap_stored},
                              {"pregap_kind", pregap_kind(t)},
                              {"postgap", t.postgap},
                              {"start_frame", t.start_frame},
                              {"index1_frame", index1_frame(t)},
                              {"padding", padding_frames(t)}});
        out["tracks"] = tracks;
    }
    return out;
}

void print_text(const ImageInfo& info) {
    const chd::ImageHeader& h = info.header;
    std::string codecs;
    // The separator is chosen before the name is appended, so the first name gets no leading
    // space.
    for (const std::string& name : codec_names(h)) codecs += (codecs.empty() ? "" : " ") + name;
    std::string kind = kind_name(info.disc.kind);
    if (info.disc.tag != 0) kind += " (" + tag_text(info.disc.tag) + ")";
    std::printf("%s\n", info.path.c_str());
    std::printf("  file size:     %llu bytes\n", static_cast<unsigned long long>(info.file_size));
    std::printf("  version:       %u\n", h.version);
    std::printf("  kind:          %s\n", kind.c_str());
    std::printf("  logical size:  %llu bytes\n", static_cast<unsigned long long>(h.logical_size));
    std::printf("  hunk size:     %u bytes\n", h.hunk_size);
    std::printf("  hunk count:    %u\n", h.hunk_count);
    std::printf("  unit size:     %u bytes\n", h.unit_size);
    std::printf("  codecs:        %s\n", codecs.empty() ? "none" : codecs.c_str());
    std::printf("  ratio:         %.1f%%\n", 100.0 * compression_ratio(info));
    std::printf("  md5:           %s\n", digest_text(h.md5).c_str());
    std::printf("  sha1:          %s\n", digest_text(h.sha1).c_str());
    std::printf("  data sha1:     %s\n", digest_text(h.raw_sha1).c_str());
    std::printf("  parent md5:    %s\n", digest_text(h.parent_md5).c_str());
    std::printf("  parent sha1:   %s\n", digest_text(h.parent_sha1).c_str());
    std::printf("  metadata:      %zu entries\n", info.metadata.size());
    for (const MetadataItem& item : info.metadata) {
        const std::optional<std::string> text = printable_text(item.data);
        // The index counts within the tag, so it can repeat from line to line under different
        // tags. The quoted string is a temporary that lives until printf returns, which keeps its
        // c_str pointer valid.
        std::printf("    %s %u  flags 0x%02x  %zu bytes  %s\n", tag_text(item.tag).c_str(),
                    item.index, item.flags, item.data.size(),
                    text ? ("\"" + *text + "\"").c_str() : "(binary)");
    }
    // The track table comes last because of this return: anything printed below it would be
    // missing for images that are not CDs.
    if (info.disc.kind != DiscKind::Cd || info.disc.tracks.empty()) return;
    std::printf("  tracks:        %zu\n", info.disc.tracks.size());
    // Start and index 1 are frames of the image; padding the zero frames after the track.
    std::printf("    %5s  %-14s %-7s %8s %8s %-8s %8s %10s %10s %7s\n", "track", "type", "subtype",
                "frames", "pregap", "(kind)", "postgap", "start", "index 1", "padding");
    for (const CdTrack& t : info.disc.tracks)
        std::printf("    %5d  %-14s %-7s %8d %8d %-8s %8d %10llu %10llu %7llu\n", t.number,
                    shown_text(t.type).c_str(), shown_text(t.subtype).c_str(), t.frames, t.pregap,
                    pregap_kind(t), t.postgap, static_cast<unsigned long long>(t.start_frame),
                    static_cast<unsigned long long>(index1_frame(t)),
                    static_cast<unsigned long long>(padding_frames(t)));
}

}  // namespace

// A failing image does not stop the run: the loop goes on, and the status stays STATUS_FAILED even
// when later images succeed. Text is printed image by image, while JSON is collected because it
// must form one document.
int run_info(const InfoOptions& options) {
    int status = STATUS_OK;
    json all = json::array();
    bool first = true;
    for (const std::string& path : options.images) {
        ImageInfo info;
        json described;
        // The JSON is built inside the work given to image_work, since it needs memory as well,
        // and only after gather has succeeded, since to_json expects a complete info.
        const auto gather_and_describe = [&]() -> std::optional<Failure> {
            if (auto failure = gather(path, options.parent, info)) return failure;
            if (options.json) described = to_json(info);
            return std::nullopt;
        };
        if (auto failure = image_work(path, gather_and_describe)) {
            print_failure(*failure);
            status = STATUS_FAILED;
            continue;
        }
        if (options.json) {
            all.push_back(std::move(described));
        } else {
            // The blank line separates printed images. A failed image skips the assignment to
            // first below, so output never starts with a blank line.
            if (!first) std::printf("\n");
            print_text(info);
            flush_results();
        }
        first = false;
    }
    // Passes the number of images named, not described: two named with one failing still print an
    // array, and a single one that fails prints no JSON.
    if (options.json) print_json_documents(all, options.images.size());
    return status;
}

}  // namespace cli
