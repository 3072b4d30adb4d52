// SPDX-License-Identifier: BSD-3-Clause
// An image opened for reading, together with the stream it reads and its parent.
//
// The command opens the stream itself (rather than by path) so that it knows the device and
// inode of exactly the file it reads: extract compares them with its output. Every worker of
// a decode opens its own ImageFile, because an image's reads must never overlap.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "chd/chd.h"
#include "cli/report.h"

namespace cli {

// The byte source of an image: its stream, read through the container's stream operations,
// which tells afterwards whether one of its reads or seeks failed. The metadata lookup reads
// an entry header that cannot be read as the end of the chain; only this record tells such
// a failure of the file from a chain that ends.
struct StreamSource {
    chd::SourceCallbacks callbacks{};  // first: the container hands its address back
    std::FILE* stream = nullptr;
    std::uint64_t size = 0;  // of the file
    bool failed = false;
};

// Forgets the failures of the image's own file so far (an image opened by open_image).
void clear_source_failure(chd::ChdImage* image);
// True when a read or seek of the image's own file failed since the last clear.
bool source_failed(const chd::ChdImage* image);

struct ImageFile {
    std::FILE* stream = nullptr;
    StreamSource source;                    // over `stream`, which the image reads through
    std::unique_ptr<char[]> stream_buffer;  // lives until the stream is closed
    std::FILE* parent_stream = nullptr;     // read by the parent, closed after it
    chd::ChdImage* image = nullptr;         // owns the parent, when there is one
    struct stat identity {};                // of the opened stream
    std::uint64_t size = 0;                 // the bytes it holds, also on a block device

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

    const chd::ImageHeader& header() const { return *chd::image_header(image); }
};

// Opens `path` (with the parent at `parent_path` unless that is empty) into `file`, which
// must be fresh. On failure `file` holds nothing open and the failure names the path that
// could not be opened.
std::optional<Failure> open_image(const std::string& path, const std::string& parent_path,
                                  ImageFile& file);

}  // namespace cli
