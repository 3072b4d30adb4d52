// SPDX-License-Identifier: BSD-3-Clause
// How chd reports: results go to standard output, and every failure is one line on standard
// error, `chd: PATH: what went wrong`, where PATH is the image (or the output file, for a
// failure to write it). The exit statuses are shared by every command.
#pragma once

#include <new>
#include <optional>
#include <stdexcept>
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

// Flushes standard output after an image's results. The errno of its first failed write is
// kept: it is the reason the run reports at its end, and the work on the next images (a
// missing file, a directory) sets errno anew before then.
void flush_results();

// The errno of standard output's first failed write seen by flush_results; 0 before one.
int results_error();

// The library's message for a result code.
std::string error_message(chd::ErrorCode code);

// The system's message for an errno value.
std::string system_message(int error);

// Thrown when the work on an image cannot go on for want of something the program needs
// rather than anything in the image (libcrypto's digests); its text is the image's failure.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the work on the image at `path`, which returns its failure, if any. Memory that runs
// out anywhere in it, and anything Unavailable, fail that image alone: the remaining images
// are still processed, and what the work created is released on the way out.
template <typename Work>
std::optional<Failure> image_work(const std::string& path, Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return Failure{path, error_message(chd::ErrorCode::OutOfMemory)};
    } catch (const Unavailable& unavailable) {
        return Failure{path, unavailable.what()};
    }
}

}  // namespace cli
