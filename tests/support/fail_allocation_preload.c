/* SPDX-License-Identifier: BSD-3-Clause */
/* Loaded into a program with LD_PRELOAD: makes one heap allocation of the program fail.
 *
 * CHD_FAIL_ALLOCATION=N makes the N-th allocation (malloc, calloc, realloc, the aligned
 * forms; operator new draws on malloc) counted from the program's first call of signal()
 * return null with errno ENOMEM; every other one is served by the C library's allocator.
 * Counting starts there because both programs begin their main function with signal(): the
 * allocations of the static initialisation before main, which no handler of the program can
 * catch, are left alone. When the failure happens, the file named by CHD_FAIL_REPORT is
 * created, so that the caller knows the run reached it; when the program exits, the number of
 * allocations it counted is written to the file named by CHD_FAIL_COUNT, if one is named.
 * Nothing here allocates. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);

static atomic_long calls;            /* allocations since counting started */
static atomic_long failing_call;     /* 0: none */
static atomic_int counting;          /* set by the first signal() */

static long number_of(const char* text) {
    long value = 0;
    if (text == NULL) return 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
    return value;
}

static int fail_this_call(void) {
    if (!atomic_load(&counting)) return 0;
    const long call = atomic_fetch_add(&calls, 1) + 1;
    if (call != atomic_load(&failing_call)) return 0;
    const char* report = getenv("CHD_FAIL_REPORT");
    if (report != NULL) {
        const int fd = open(report, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    errno = ENOMEM;
    return 1;
}

typedef void (*handler_type)(int);

handler_type signal(int number, handler_type handler) {
    static handler_type (*next)(int, handler_type);
    if (next == NULL) {
        void* found = dlsym(RTLD_NEXT, "signal");
        memcpy(&next, &found, sizeof next);
    }
    if (!atomic_exchange(&counting, 1)) atomic_store(&failing_call, number_of(getenv("CHD_FAIL_ALLOCATION")));
    return next(number, handler);
}

void* malloc(size_t size) { return fail_this_call() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
    return fail_this_call() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    if (block == NULL) return malloc(size);
    if (size == 0) {
        __libc_free(block);
        return NULL;
    }
    return fail_this_call() ? NULL : __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(size_t alignment, size_t size) {
    return fail_this_call() ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** place, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *place = block;
    return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void* pvalloc(size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (size + page - 1) / page * page);
}

__attribute__((destructor)) static void write_count(void) {
    const char* path = getenv("CHD_FAIL_COUNT");
    if (path == NULL) return;
    char text[24];
    size_t start = sizeof text;
    long value = atomic_load(&calls);
    text[--start] = '\n';
    do {
        text[--start] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && start > 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, text + start, sizeof text - start);
    close(fd);
}
