/* SPDX-License-Identifier: BSD-3-Clause */
/* Loaded into a program with LD_PRELOAD: makes one input or output call of the program fail.
 *
 * CHD_FAIL_IO=N makes the N-th of the calls below fail, counted as fail_call.h says: read,
 * pread, write, pwrite, lseek, fstat, fsync, fdatasync, ftruncate, fallocate, close, rename,
 * renameat2, link, linkat, and the C library's stream calls fread, fwrite, fflush (of pending
 * bytes), fseeko, ftello and fclose, which reach the system through the library's internal
 * entry points and so would never pass through the system-call wrappers above. A failing
 * write-like call reports ENOSPC, every other EIO. A failing close or fclose still closes, as
 * the system's close does whatever it reports. */
#define _GNU_SOURCE
/* Both the 32-bit-offset names and the 64-bit ones are defined here, each its own symbol: the
 * build's 64-bit file offsets would make the headers name the first ones as the second. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define FAIL_VARIABLE "CHD_FAIL_IO"
#include "fail_call.h"

static void* next_function(const char* name) { return dlsym(RTLD_NEXT, name); }

#define NEXT(type, name, ...)               \
    static type (*next)(__VA_ARGS__);       \
    if (next == NULL) {                     \
        void* found = next_function(name);  \
        memcpy(&next, &found, sizeof next); \
    }

ssize_t read(int fd, void* buffer, size_t count) {
    NEXT(ssize_t, "read", int, void*, size_t)
    return fail_call("read", EIO) ? -1 : next(fd, buffer, count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    NEXT(ssize_t, "pread64", int, void*, size_t, off_t)
    return fail_call("pread64", EIO) ? -1 : next(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return pread64(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    NEXT(ssize_t, "write", int, const void*, size_t)
    return fail_call("write", ENOSPC) ? -1 : next(fd, buffer, count);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(ssize_t, "pwrite64", int, const void*, size_t, off_t)
    return fail_call("pwrite64", ENOSPC) ? -1 : next(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return pwrite64(fd, buffer, count, offset);
}

off_t lseek64(int fd, off_t offset, int origin) {
    NEXT(off_t, "lseek64", int, off_t, int)
    return fail_call("lseek64", EIO) ? -1 : next(fd, offset, origin);
}

off_t lseek(int fd, off_t offset, int origin) { return lseek64(fd, offset, origin); }

int fstat64(int fd, struct stat64* status) {
    NEXT(int, "fstat64", int, struct stat64*)
    return fail_call("fstat64", EIO) ? -1 : next(fd, status);
}

int fstat(int fd, struct stat* status) { return fstat64(fd, (struct stat64*)status); }

int fsync(int fd) {
    NEXT(int, "fsync", int)
    return fail_call("fsync", EIO) ? -1 : next(fd);
}

int fdatasync(int fd) {
    NEXT(int, "fdatasync", int)
    return fail_call("fdatasync", EIO) ? -1 : next(fd);
}

int ftruncate64(int fd, off_t length) {
    NEXT(int, "ftruncate64", int, off_t)
    return fail_call("ftruncate64", ENOSPC) ? -1 : next(fd, length);
}

int ftruncate(int fd, off_t length) { return ftruncate64(fd, length); }

int fallocate64(int fd, int mode, off_t offset, off_t length) {
    NEXT(int, "fallocate64", int, int, off_t, off_t)
    return fail_call("fallocate64", ENOSPC) ? -1 : next(fd, mode, offset, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return fallocate64(fd, mode, offset, length);
}

int close(int fd) {
    NEXT(int, "close", int)
    const int failing = fail_call("close", EIO);
    const int result = next(fd);
    if (!failing) return result;
    errno = EIO;
    return -1;
}

int rename(const char* from, const char* to) {
    NEXT(int, "rename", const char*, const char*)
    return fail_call("rename", EIO) ? -1 : next(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    NEXT(int, "renameat2", int, const char*, int, const char*, unsigned)
    return fail_call("renameat2", EIO) ? -1 : next(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    NEXT(int, "link", const char*, const char*)
    return fail_call("link", EIO) ? -1 : next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    NEXT(int, "linkat", int, const char*, int, const char*, int)
    return fail_call("linkat", EIO) ? -1 : next(from_dir, from, to_dir, to, flags);
}

/* A stream call that fails leaves the stream's error indicator set, as a failed system call
 * beneath it would; glibc keeps the indicator in the stream's flags. */
static void mark_error(FILE* stream) {
    if (stream != NULL) stream->_flags |= 0x20; /* _IO_ERR_SEEN */
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    NEXT(size_t, "fread", void*, size_t, size_t, FILE*)
    if (fail_call("fread", EIO)) {
        mark_error(stream);
        return 0;
    }
    return next(buffer, size, count, stream);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    NEXT(size_t, "fwrite", const void*, size_t, size_t, FILE*)
    if (fail_call("fwrite", ENOSPC)) {
        mark_error(stream);
        return 0;
    }
    return next(buffer, size, count, stream);
}

/* Only a flush with bytes to write can fail: one of nothing (the standard output of a command
 * that printed nothing) never reaches the system, and is not counted. */
int fflush(FILE* stream) {
    NEXT(int, "fflush", FILE*)
    if (stream == NULL || stream->_IO_write_ptr <= stream->_IO_write_base) return next(stream);
    if (fail_call("fflush", ENOSPC)) {
        mark_error(stream);
        return EOF;
    }
    return next(stream);
}

int fseeko64(FILE* stream, off_t offset, int origin) {
    NEXT(int, "fseeko64", FILE*, off_t, int)
    return fail_call("fseeko64", EIO) ? -1 : next(stream, offset, origin);
}

int fseeko(FILE* stream, off_t offset, int origin) { return fseeko64(stream, offset, origin); }

off_t ftello64(FILE* stream) {
    NEXT(off_t, "ftello64", FILE*)
    return fail_call("ftello64", EIO) ? -1 : next(stream);
}

off_t ftello(FILE* stream) { return ftello64(stream); }

int fclose(FILE* stream) {
    NEXT(int, "fclose", FILE*)
    const int failing = fail_call("fclose", EIO);
    const int result = next(stream);
    if (!failing) return result;
    errno = EIO;
    return EOF;
}
