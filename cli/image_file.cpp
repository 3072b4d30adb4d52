// SPDX-License-Identifier: BSD-3-Clause
// Opening an image and its parent.
#include "cli/image_file.h"

#include <cerrno>
#include <new>

namespace cli {

namespace {

// Hunks lie one after the other in the file and are read in order, each a few KiB: a stream
// buffer of several hunks serves most reads from memory, one system call per 64 KiB.
constexpr std::size_t STREAM_BUFFER_BYTES = std::size_t(64) << 10;

void close_stream(ImageFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    file.stream_buffer.reset();
}

}  // namespace

ImageFile::~ImageFile() {
    chd::image_close(image);  // also closes the parent
    close_stream(*this);
}

std::optional<Failure> open_image(const std::string& path, const std::string& parent_path,
                                  ImageFile& file) {
    chd::ChdImage* parent = nullptr;
    if (!parent_path.empty()) {
        const chd::ErrorCode code =
            chd::image_open_path(parent_path.c_str(), chd::OpenMode::Read, nullptr, &parent);
        if (code != chd::ErrorCode::NoError) return Failure{parent_path, error_message(code)};
    }
    file.stream = std::fopen(path.c_str(), "rb");
    if (file.stream == nullptr || fstat(fileno(file.stream), &file.identity) != 0) {
        const int error = errno;
        chd::image_close(parent);
        close_stream(file);
        return Failure{path, system_message(error)};
    }
    file.stream_buffer.reset(new (std::nothrow) char[STREAM_BUFFER_BYTES]);
    if (file.stream_buffer)
        (void)std::setvbuf(file.stream, file.stream_buffer.get(), _IOFBF, STREAM_BUFFER_BYTES);
    // A failed open has already closed the parent.
    const chd::ErrorCode code =
        chd::image_open_stream(file.stream, chd::OpenMode::Read, parent, &file.image);
    if (code != chd::ErrorCode::NoError) {
        close_stream(file);
        return Failure{path, error_message(code)};
    }
    return std::nullopt;
}

}  // namespace cli
