// SPDX-License-Identifier: BSD-3-Clause
// Opening an image and its parent.
#include "cli/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "cli/digest.h"

namespace cli {

namespace {

// Hunks lie one after the other in the file and are read in order, each a few KiB: a stream
// buffer of several hunks serves most reads from memory, one system call per 64 KiB.
constexpr std::size_t STREAM_BUFFER_BYTES = std::size_t(64) << 10;

void close_stream(ImageFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    file.stream_buffer.reset();
    if (file.parent_stream != nullptr) std::fclose(file.parent_stream);
    file.parent_stream = nullptr;
}

// Opens the file for reading without waiting: the open of a FIFO that no one writes to would
// wait for a writer forever. Once open the descriptor blocks again, and a FIFO, which has no
// size, is refused by the image's open. A directory opens for reading too, but only its reads
// fail: it is refused here as what it is. `identity` receives what the file is. Null with errno
// set on failure.
std::FILE* open_stream(const std::string& path, struct stat& identity) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* stream = nullptr;
    if (fstat(fd, &identity) == 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (S_ISDIR(identity.st_mode))
            errno = EISDIR;
        else if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
            stream = fdopen(fd, "rb");
    }
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

// The bytes the file holds: a regular file's size, and for a block device, whose status gives
// a size of 0, the offset of its end. Taken before the stream reads anything, so that moving
// the descriptor's offset there and back leaves the stream as it was.
std::uint64_t file_bytes(std::FILE* stream, const struct stat& identity) {
    if (!S_ISBLK(identity.st_mode)) return static_cast<std::uint64_t>(identity.st_size);
    const int descriptor = fileno(stream);
    const off_t end = lseek(descriptor, 0, SEEK_END);
    (void)lseek(descriptor, 0, SEEK_SET);
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// The failure of an image that needs a parent and was given none, naming the parent by the
// digest its header records, so that it can be found among the user's images.
std::string parent_wanted(std::FILE* stream) {
    std::string text = error_message(chd::ErrorCode::RequiresParent);
    chd::ImageHeader header{};
    if (chd::image_read_header_stream(stream, &header) != chd::ErrorCode::NoError) return text;
    if (is_recorded(header.parent_sha1, sizeof header.parent_sha1))
        return text + ": SHA-1 " + hex(header.parent_sha1, sizeof header.parent_sha1);
    if (is_recorded(header.parent_md5, sizeof header.parent_md5))
        return text + ": MD5 " + hex(header.parent_md5, sizeof header.parent_md5);
    return text;
}

StreamSource* stream_source(chd::SourceCallbacks* callbacks) {
    return reinterpret_cast<StreamSource*>(callbacks);
}

// Reads and seeks as the container's own stream table does, noting their failures. A read
// that comes back short is a failure when the stream says so, not when it reached the end;
// the indicator is cleared first so that it tells of this read alone. Likewise a seek past the
// end of the file, where a damaged metadata link may point, is no failure of the file, even
// when the system refuses it (beyond the largest file it can hold, or negative as an offset):
// there is nothing to read there, as just past the end, and the lookup takes that for the
// end of the chain.
void watch_stream(StreamSource& source, std::FILE* stream, std::uint64_t file_size) {
    source.stream = stream;
    source.size = file_size;
    source.failed = false;
    source.callbacks.size = [](chd::SourceCallbacks* c) {
        return chd::stream_ops_keep_open.size(stream_source(c)->stream);
    };
    source.callbacks.read = [](void* buffer, std::uint64_t size, std::uint64_t count,
                               chd::SourceCallbacks* c) {
        StreamSource* s = stream_source(c);
        std::clearerr(s->stream);
        const std::uint64_t items = chd::stream_ops_keep_open.read(buffer, size, count, s->stream);
        if (items != count && std::ferror(s->stream) != 0) s->failed = true;
        return items;
    };
    source.callbacks.close = [](chd::SourceCallbacks*) { return std::int32_t{0}; };
    source.callbacks.seek = [](chd::SourceCallbacks* c, std::int64_t offset, std::int32_t origin) {
        StreamSource* s = stream_source(c);
        const std::int32_t result = chd::stream_ops_keep_open.seek(s->stream, offset, origin);
        const bool past_the_end =
            origin == SEEK_SET && (offset < 0 || static_cast<std::uint64_t>(offset) > s->size);
        if (result != 0 && !past_the_end) s->failed = true;
        return result;
    };
}

}  // namespace

void clear_source_failure(chd::ChdImage* image) {
    if (chd::SourceCallbacks* callbacks = chd::image_source_callbacks(image))
        stream_source(callbacks)->failed = false;
}

bool source_failed(const chd::ChdImage* image) {
    const chd::SourceCallbacks* callbacks = chd::image_source_callbacks(image);
    return callbacks != nullptr && reinterpret_cast<const StreamSource*>(callbacks)->failed;
}

ImageFile::~ImageFile() {
    chd::image_close(image);  // also closes the parent
    close_stream(*this);
}

std::optional<Failure> open_image(const std::string& path, const std::string& parent_path,
                                  ImageFile& file) {
    chd::ChdImage* parent = nullptr;
    if (!parent_path.empty()) {
        // A parent that cannot be opened is told as the system tells it, as the image is: the
        // limit of open files, a permission, a file gone since the command line was checked.
        struct stat parent_identity {};
        file.parent_stream = open_stream(parent_path, parent_identity);
        if (file.parent_stream == nullptr) return Failure{parent_path, system_message(errno)};
        const chd::ErrorCode code =
            chd::image_open_stream(file.parent_stream, chd::OpenMode::Read, nullptr, &parent);
        if (code != chd::ErrorCode::NoError) {
            close_stream(file);
            return Failure{parent_path, error_message(code)};
        }
    }
    file.stream = open_stream(path, file.identity);
    if (file.stream == nullptr) {
        const int error = errno;
        chd::image_close(parent);
        close_stream(file);
        return Failure{path, system_message(error)};
    }
    file.size = file_bytes(file.stream, file.identity);
    file.stream_buffer.reset(new (std::nothrow) char[STREAM_BUFFER_BYTES]);
    if (file.stream_buffer)
        (void)std::setvbuf(file.stream, file.stream_buffer.get(), _IOFBF, STREAM_BUFFER_BYTES);
    // The one parent of a run serves its difference images; an image that opens alone is read
    // alone. Given a parent it would not need, a version 5 image without codecs would take the
    // parent's hunks for those it never stored, which are zeros.
    watch_stream(file.source, file.stream, file.size);
    chd::ErrorCode code = chd::image_open_callbacks(&file.source.callbacks, chd::OpenMode::Read,
                                                    nullptr, &file.image);
    if (code == chd::ErrorCode::RequiresParent && parent != nullptr) {
        // The image takes the parent over, or its failed open has already closed it.
        file.source.failed = false;
        code = chd::image_open_callbacks(&file.source.callbacks, chd::OpenMode::Read, parent,
                                         &file.image);
    } else if (parent != nullptr) {
        // Not this image's parent: released at once.
        chd::image_close(parent);
        std::fclose(file.parent_stream);
        file.parent_stream = nullptr;
    }
    if (code != chd::ErrorCode::NoError) {
        const std::string why = code == chd::ErrorCode::RequiresParent && parent_path.empty()
                                    ? parent_wanted(file.stream)
                                    : error_message(code);
        close_stream(file);
        return Failure{path, why};
    }
    // The open of a version 1-4 image guesses its unit size from the metadata, and takes an
    // entry header it cannot read for the end of the chain: the image would open as one of
    // another unit size.
    if (file.source.failed) {
        chd::image_close(file.image);  // and the parent with it
        file.image = nullptr;
        close_stream(file);
        return Failure{path, error_message(chd::ErrorCode::ReadError)};
    }
    return std::nullopt;
}

}  // namespace cli
