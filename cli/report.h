// SPDX-License-Identifier: BSD-3-Clause
// How chd reports: results go to standard output, and every failure is one line on standard
// error, `chd: PATH: what went wrong`, where PATH is the image (or the output file, for a
// failure to write it). The exit statuses are shared by every command.
#pragma once

#include <string>

#include "chd/chd.h"

namespace cli {

inline constexpr int STATUS_OK = 0;       // everything succeeded
inline constexpr int STATUS_FAILED = 1;   // some image failed; the others were still processed
inline constexpr int STATUS_USAGE = 2;    // bad arguments; nothing was opened or written

struct Failure {
    std::string path;
    std::string what;
};

// Prints `chd: PATH: WHAT` on standard error.
void print_failure(const Failure& failure);

// Prints `chd: PATH: WHAT` on standard error for something that is not a failure.
void print_note(const Failure& note);

// The library's message for a result code.
std::string error_message(chd::ErrorCode code);

// The system's message for an errno value.
std::string system_message(int error);

}  // namespace cli
