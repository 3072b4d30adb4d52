// SPDX-License-Identifier: BSD-3-Clause
// The container's byte-source tables: two over runtime-library streams (differing only in
// whether close closes the stream) and one that forwards to a caller's callbacks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#include "chd/image.h"

namespace chd {

namespace {

std::FILE* as_stream(void* handle) { return static_cast<std::FILE*>(handle); }

// Size of the stream, leaving its position where it was. A failed tell yields -1, which the
// callers turn into InvalidFile; the seeks' own results tell nothing more.
std::int64_t stream_size(void* handle) {
    std::FILE* stream = as_stream(handle);
    const off_t position = ftello(stream);
    (void)fseeko(stream, 0, SEEK_END);
    const off_t size = ftello(stream);
    (void)fseeko(stream, position, SEEK_SET);
    return size;
}

std::uint64_t stream_read(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                          void* handle) {
    return std::fread(buffer, item_size, item_count, as_stream(handle));
}

std::int32_t stream_close_nothing(void*) { return 0; }

std::int32_t stream_close(void* handle) { return std::fclose(as_stream(handle)); }

// True when a seek to `offset` from the start would change nothing: the stream stands there,
// was last used for reading (a seek must come between writing and reading) and is not at its
// end (a seek clears the end-of-file indicator). Characters pushed back with ungetc, which a
// seek would also discard, are not looked for: the container begins every use of a stream
// with the size operation, whose seeks discard them.
bool already_there(std::FILE* stream, std::int64_t offset) {
#if __has_include(<stdio_ext.h>)
    return __freading(stream) != 0 && !std::feof(stream) && ftello(stream) == offset;
#else
    (void)stream;
    (void)offset;
    return false;
#endif
}

// Hunks lie one after the other, so most reads start where the last one ended. The C library's
// seek goes to the system even then (glibc's always calls lseek, though it keeps its buffer),
// a system call per hunk; a seek that would change nothing is therefore left out.
std::int32_t stream_seek(void* handle, std::int64_t offset, std::int32_t origin) {
    std::FILE* stream = as_stream(handle);
    if (origin == SEEK_SET && already_there(stream, offset)) return 0;
    return fseeko(stream, offset, origin);
}

SourceCallbacks* as_callbacks(void* handle) { return static_cast<SourceCallbacks*>(handle); }

std::int64_t callback_size(void* handle) { return as_callbacks(handle)->size(as_callbacks(handle)); }

std::uint64_t callback_read(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                            void* handle) {
    return as_callbacks(handle)->read(buffer, item_size, item_count, as_callbacks(handle));
}

std::int32_t callback_close(void* handle) {
    return as_callbacks(handle)->close(as_callbacks(handle));
}

std::int32_t callback_seek(void* handle, std::int64_t offset, std::int32_t origin) {
    return as_callbacks(handle)->seek(as_callbacks(handle), offset, origin);
}

}  // namespace

const ByteSourceOps stream_ops_keep_open = {stream_size, stream_read, stream_close_nothing,
                                            stream_seek};
const ByteSourceOps stream_ops_owning = {stream_size, stream_read, stream_close, stream_seek};
const ByteSourceOps callback_ops = {callback_size, callback_read, callback_close, callback_seek};

std::FILE* open_for_reading(const char* path) {
    // The open itself must not wait: that of a FIFO no one writes to would wait for a writer
    // forever. Once open the descriptor blocks again, and a FIFO, which has no size, is then
    // refused by the size operation like any source without one. Close-on-exec, so that a
    // program the caller starts does not inherit the image.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* stream = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
}

bool source_read_at(const ChdImage* image, std::uint64_t offset, void* buffer,
                    std::uint64_t length) {
    const ByteSource& source = image->source;
    if (offset > std::uint64_t(INT64_MAX)) return false;
    if (source.ops->seek(source.handle, std::int64_t(offset), SEEK_SET) != 0) return false;
    return source.ops->read(buffer, 1, length, source.handle) == length;
}

SourceCallbacks* image_source_callbacks(const ChdImage* image) {
    if (!image_is_live(image) || image->source.ops != &callback_ops) return nullptr;
    return as_callbacks(image->source.handle);
}

}  // namespace chd
