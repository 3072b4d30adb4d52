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

struct ImageFile {
    std::FILE* stream = nullptr;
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
