// SPDX-License-Identifier: BSD-3-Clause
// The parallel hunk pipeline that verify and extract share.
//
// Hunks are handed out in ranges of up to RANGE_HUNKS hunks (fewer when hunks are large, so
// that a range stays within RANGE_BYTES). Each worker has its own opened image (an image's
// reads must never overlap) and its own range buffer, and takes ranges in turn. Extract's
// consumer runs on the workers as each range is decoded and writes it at its final offsets;
// verify's and hash's consumer runs on the calling thread and gets the ranges in hunk order,
// while the workers decode ahead, each at most four ranges (so that a worker decodes its next
// ranges while an earlier one is consumed; also with one worker, whose decoding then overlaps
// the digests). Extract with one worker runs everything on the calling thread over
// the image it opened, with no copy and no hand-over.
//
// Whatever the number of workers, the outcome is the same: every range before the first
// failing hunk is decoded, and the failure reported is the lowest failing hunk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "cli/image_file.h"
#include "cli/report.h"

namespace cli {

// A range of CD hunks (16 x 19584 bytes) stays in the processor's second-level cache between
// its decoding and the consumer's pass over it; with 64 hunks it did not, and one worker took
// a fifth longer than chdiso on a Deflate image.
inline constexpr std::uint32_t RANGE_HUNKS = 16;
// An extract worker holds one range, and its ISO output up to 2048/2448 of one more; an in-order
// worker four ranges of at most a quarter of the size: within 8 MiB unless a single hunk is
// larger.
inline constexpr std::uint64_t RANGE_BYTES = std::uint64_t(4) << 20;
// The range buffers of all workers together stay within this, whatever -j asks for: an image
// of hunks of up to 128 MiB would otherwise hold four of them per in-order worker, gigabytes
// with every core, from a file of a few hundred bytes. Hunks of up to 8 MiB (CD images have
// 19,584 bytes) leave 15 workers as they are.
inline constexpr std::uint64_t WORKERS_BUFFER_BYTES = std::uint64_t(512) << 20;

// `count` decoded hunks, back to back, from hunk `first`. `scratch` is the buffer of the
// thread that consumes the range, for the consumer's own use; it is kept from one range to the
// next. (A thread-local buffer would do the same, but the C library ends the program when it
// cannot get the memory to record such a buffer's destructor.)
struct HunkRange {
    std::uint32_t first;
    std::uint32_t count;
    const std::uint8_t* data;
    std::vector<std::uint8_t>* scratch;
};

// How many of the range's bytes, from its start, lie within the first `limit` bytes of the
// data: all of them, fewer in the range that holds the end, none after it.
std::uint64_t bytes_within(const HunkRange& range, std::uint32_t hunk_size, std::uint64_t limit);

// Returns false to stop the decode (it has then recorded why itself).
using RangeConsumer = std::function<bool(const HunkRange&)>;

enum class Delivery {
    AsDecoded,    // on the worker that decoded the range, concurrently with the others
    InHunkOrder,  // on the calling thread, one range after the other in hunk order
};

struct DecodeRequest {
    const std::string& path;    // to open the workers' own images
    const std::string& parent;  // their parent, or empty
    ImageFile& image;           // already open; used on the calling thread only
    std::uint32_t hunks;        // hunks 0 to hunks - 1 are decoded
    unsigned workers;           // at least 1
    Delivery delivery;
};

struct DecodeResult {
    enum class Outcome { Done, HunkFailed, Failed, Stopped };
    Outcome outcome = Outcome::Done;
    std::uint32_t hunk = 0;                      // HunkFailed: the lowest failing hunk
    chd::ErrorCode code = chd::ErrorCode::NoError;  // HunkFailed: its error
    std::optional<Failure> failure;              // Failed: a worker's image, memory, a thread
};

DecodeResult decode_hunks(const DecodeRequest& request, const RangeConsumer& consume);

// What went wrong in a decode of the image at `path`, as a failure to report; nothing when it
// was done. A failing hunk is named with its error.
std::optional<Failure> decode_failure(const std::string& path, const DecodeResult& decoded);

// The number of workers for -j N: N, or every online core for 0.
unsigned worker_count(unsigned requested);

// The number of hunks that hold the first `bytes` bytes of the image's data; nothing when the
// image has fewer hunks than that.
std::optional<std::uint32_t> hunks_covering(const chd::ImageHeader& header, std::uint64_t bytes);

}  // namespace cli
