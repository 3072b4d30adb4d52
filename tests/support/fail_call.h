/* SPDX-License-Identifier: BSD-3-Clause */
/* The counting that the libraries preloaded into chd and chdiso share (fail_allocation_preload.c,
 * fail_io_preload.c); each includes it once, after defining FAIL_VARIABLE.
 *
 * Calls are counted from the program's first call of signal(): both programs begin their main
 * function with it, so the calls of the static initialisation before main, which no handler of
 * the program could answer, are left alone. The environment variable FAIL_VARIABLE=N makes
 * the N-th counted call fail. When it does, the file named by CHD_FAIL_REPORT is created and
 * holds the name of the call; when the program exits, the number of calls counted is written
 * to the file named by CHD_FAIL_COUNT, if one is named. The files are written with the system
 * calls themselves, so that neither the count nor the failure sees them, and nothing here
 * allocates. */
#ifndef FAIL_VARIABLE
#error "define FAIL_VARIABLE before including fail_call.h"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_long calls;        /* calls since counting started */
static atomic_long failing_call; /* 0: none */
static atomic_int counting;      /* set by the first signal() */

static long number_of(const char* text) {
    long value = 0;
    if (text == NULL) return 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
    return value;
}

static void write_text(const char* path, const char* text, size_t length) {
    const long fd =
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!syscall(SYS_write, fd, text, length);
    syscall(SYS_close, fd);
}

/* True when this call, of the function `name`, is to fail; errno is then `error`. */
static int fail_call(const char* name, int error) {
    if (!atomic_load(&counting)) return 0;
    const long call = atomic_fetch_add(&calls, 1) + 1;
    if (call != atomic_load(&failing_call)) return 0;
    const char* report = getenv("CHD_FAIL_REPORT");
    if (report != NULL) write_text(report, name, strlen(name));
    errno = error;
    return 1;
}

typedef void (*handler_type)(int);

handler_type signal(int number, handler_type handler) {
    static handler_type (*next)(int, handler_type);
    if (next == NULL) {
        void* found = dlsym(RTLD_NEXT, "signal");
        memcpy(&next, &found, sizeof next);
    }
    if (!atomic_exchange(&counting, 1))
        atomic_store(&failing_call, number_of(getenv(FAIL_VARIABLE)));
    return next(number, handler);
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
    write_text(path, text + start, sizeof text - start);
}
