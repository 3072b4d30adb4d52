/* SPDX-License-Identifier: BSD-3-Clause */
/* Loaded into a program with LD_PRELOAD: makes one heap allocation of the program fail.
 *
 * CHD_FAIL_ALLOCATION=N makes the N-th allocation (malloc, calloc, realloc, the aligned
 * forms; operator new draws on malloc), counted as fail_call.h says, return null with errno
 * ENOMEM; every other one is served by the C library's allocator. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#define FAIL_VARIABLE "CHD_FAIL_ALLOCATION"
#include "fail_call.h"

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) { return fail_call("allocation", ENOMEM) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
    return fail_call("allocation", ENOMEM) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    if (block == NULL) return malloc(size);
    if (size == 0) {
        __libc_free(block);
        return NULL;
    }
    return fail_call("allocation", ENOMEM) ? NULL : __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(size_t alignment, size_t size) {
    return fail_call("allocation", ENOMEM) ? NULL : __libc_memalign(alignment, size);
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
