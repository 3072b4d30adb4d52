// SPDX-License-Identifier: BSD-3-Clause
// chd hash: the size, CRC-32, MD5 and SHA-1 of exactly the bytes extract writes: for a CD those
// of every track's BIN file (BIN/CUE, one BIN per track), for any other image those of its ISO
// or raw output. One decode pass; the ranges come in hunk order to the calling thread, which
// feeds every track's digests in order while the workers decode ahead. Each digest is
// sequential, but the three are independent of each other: with more than one worker they run
// side by side over each range, since one thread doing all three (about 300 MB/s) would be
// slower than the decode on a few cores.
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "cli/bin_cue.h"
#include "cli/commands.h"
#include "cli/decode.h"
#include "cli/digest.h"
#include "cli/image_file.h"
#include "cli/json_output.h"
#include "cli/report.h"

namespace cli {

namespace {

using json = nlohmann::ordered_json;

// zlib's CRC-32 takes at most this many bytes per call.
constexpr std::size_t CRC_CHUNK = std::size_t(1) << 30;

struct TrackHash {
    int number = 0;
    std::string mode;  // the cue mode, or "iso" or "raw"
    std::uint64_t size = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    Digester md5{Digester::Algorithm::Md5};
    Digester sha1{Digester::Algorithm::Sha1};
};

void update_crc(TrackHash& hash, const std::uint8_t* data, std::size_t length) {
    for (std::size_t done = 0; done < length; done += CRC_CHUNK)
        hash.crc = crc32(hash.crc, data + done, static_cast<uInt>(std::min(CRC_CHUNK, length - done)));
}

// The bytes of one range for one track.
struct Piece {
    TrackHash* hash;
    const std::uint8_t* data;
    std::size_t length;
};

// Feeds the pieces, in order, to the three digests of their tracks: on three threads when
// `side_by_side`, else on this one.
void digest_pieces(const std::vector<Piece>& pieces, bool side_by_side) {
    const auto crc_all = [&] {
        for (const Piece& p : pieces) update_crc(*p.hash, p.data, p.length);
    };
    const auto md5_all = [&] {
        for (const Piece& p : pieces) p.hash->md5.update(p.data, p.length);
    };
    for (const Piece& p : pieces) p.hash->size += p.length;
    std::thread crc_thread, md5_thread;
    if (side_by_side) {
        // A thread that cannot start leaves its digest to this one. Its failure may also be
        // memory for its record (bad_alloc), which must not leave this block either: the
        // first thread would then be destroyed unjoined, which ends the program.
        try {
            crc_thread = std::thread(crc_all);
            md5_thread = std::thread(md5_all);
        } catch (const std::exception&) {
        }
    }
    if (!crc_thread.joinable()) crc_all();
    if (!md5_thread.joinable()) md5_all();
    for (const Piece& p : pieces) p.hash->sha1.update(p.data, p.length);
    if (crc_thread.joinable()) crc_thread.join();
    if (md5_thread.joinable()) md5_thread.join();
}

struct ImageHashes {
    std::vector<std::unique_ptr<TrackHash>> tracks;
};

std::unique_ptr<TrackHash> track_hash(int number, std::string mode) {
    auto hash = std::make_unique<TrackHash>();
    hash->number = number;
    hash->mode = std::move(mode);
    return hash;
}

std::optional<Failure> hash_image(const std::string& path, const HashOptions& options,
                                  unsigned workers, ImageHashes& hashes) {
    ImageFile file;
    if (auto failure = open_image(path, options.parent, file)) return failure;
    const chd::ImageHeader& header = file.header();
    Disc disc;
    if (auto problem = describe_disc(file.image, disc)) return Failure{path, *problem};

    BinSet set;
    ExtractPlan plan;
    std::uint64_t source_bytes = 0;
    if (disc.kind == DiscKind::Cd) {
        // The names of the files do not matter here, only the bytes of each track's BIN.
        if (auto problem = plan_bin_set(header, disc, {"disc.cue", false, false}, set))
            return Failure{path, *problem};
        for (const BinTrack& track : set.tracks)
            hashes.tracks.push_back(track_hash(track.track->number, track.type->cue_mode));
        source_bytes = set.source_bytes;
    } else {
        if (auto problem = plan_extract(header, disc, FormatRequest::Auto, plan))
            return Failure{path, *problem};
        hashes.tracks.push_back(track_hash(1, plan.format == Format::Iso ? "iso" : "raw"));
        source_bytes = plan.source_bytes;
    }
    const std::optional<std::uint32_t> hunks = hunks_covering(header, source_bytes);
    if (!hunks) return Failure{path, "the logical size is beyond the image's hunks"};

    const std::uint32_t hunk_size = header.hunk_size;
    std::vector<std::vector<std::uint8_t>> buffers;  // one per track of a range, kept
    std::vector<Piece> pieces;
    const RangeConsumer digest = [&](const HunkRange& range) {
        pieces.clear();
        if (disc.kind == DiscKind::Cd) {
            for_each_span(set.tracks, hunk_size, range, [&](const TrackSpan& span) {
                if (buffers.size() <= pieces.size()) buffers.emplace_back();
                std::vector<std::uint8_t>& bytes = buffers[pieces.size()];
                bin_bytes(set.tracks[span.track], span, bytes);
                pieces.push_back({hashes.tracks[span.track].get(), bytes.data(), bytes.size()});
                return true;
            });
        } else if (const std::uint64_t length = bytes_within(range, hunk_size, source_bytes)) {
            pieces.push_back({hashes.tracks.front().get(), range.data, static_cast<std::size_t>(length)});
        }
        digest_pieces(pieces, workers > 1);
        return true;
    };
    const DecodeResult decoded =
        decode_hunks({path, options.parent, file, *hunks, workers, Delivery::InHunkOrder}, digest);
    return decode_failure(path, decoded);
}

std::string crc_text(uLong crc) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", crc & 0xffffffffUL);
    return text;
}

}  // namespace

int run_hash(const HashOptions& options) {
    const unsigned workers = worker_count(options.jobs);
    int status = STATUS_OK;
    json all = json::array();
    for (const std::string& path : options.images) {
        ImageHashes hashes;
        json tracks = json::array();
        std::string lines;
        const auto hash_and_describe = [&]() -> std::optional<Failure> {
            if (auto failure = hash_image(path, options, workers, hashes)) return failure;
            for (const auto& track : hashes.tracks) {
                const std::string crc = crc_text(track->crc);
                const std::string md5 = hex(md5_of(track->md5));
                const std::string sha1 = hex(sha1_of(track->sha1));
                if (options.json) {
                    tracks.push_back({{"number", track->number},
                                      {"mode", track->mode},
                                      {"size", track->size},
                                      {"crc32", crc},
                                      {"md5", md5},
                                      {"sha1", sha1}});
                } else {
                    lines += std::to_string(track->number) + " " + track->mode + " " +
                             std::to_string(track->size) + " " + crc + " " + md5 + " " + sha1 +
                             "  " + path + "\n";
                }
            }
            if (options.json) all.push_back({{"path", path}, {"tracks", tracks}});
            return std::nullopt;
        };
        if (auto failure = image_work(path, hash_and_describe)) {
            print_failure(*failure);
            status = STATUS_FAILED;
            continue;
        }
        std::fputs(lines.c_str(), stdout);
        flush_results();
    }
    if (options.json) print_json_documents(all, options.images.size());
    return status;
}

}  // namespace cli
