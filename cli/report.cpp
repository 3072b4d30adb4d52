// SPDX-License-Identifier: BSD-3-Clause
// Failure lines on standard error.
#include "cli/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace cli {

namespace {

int first_results_error = 0;

}  // namespace

void flush_results() {
    // The stream's error flag stays set after a failed write, so later calls find it again; the
    // test for 0 keeps them from replacing the first errno.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && first_results_error == 0)
        first_results_error = errno;
}

int results_error() { return first_results_error; }

void print_failure(const Failure& failure) {
    std::fprintf(stderr, "chd: %s: %s\n", failure.path.c_str(), failure.what.c_str());
}

void print_note(const Failure& note) { print_failure(note); }

std::string error_message(chd::ErrorCode code) {
    return chd::error_text(static_cast<std::uint32_t>(code));
}

// A later strerror call may overwrite its text, so the return copies it into a string.
std::string system_message(int error) { return std::strerror(error); }

}  // namespace cli
