// SPDX-License-Identifier: BSD-3-Clause
// Output files that appear complete or not at all.
//
// An output is written into a temporary file beside its final name (`.NAME.XXXXXX`, created
// exclusively; NAME cut short where the whole would be too long a name) and renamed to that
// name only when every byte is written: a failure, a full disk, Ctrl-C or SIGTERM leave no
// partial file and never a half-overwritten old one. Without -f the rename refuses to replace
// a name that appeared meanwhile. The temporary files are registered with a signal handler
// that removes them before the signal ends the program.
// The output is not synced before the rename: extract is as durable as cp, and a sync would
// cost more than the decode on a slow disk.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/report.h"

namespace cli {

// Outputs being written at one time: a BIN and a subcode file for each of up to 99 tracks,
// and the cue sheet.
inline constexpr int MAX_OPEN_OUTPUTS = 2 * 99 + 1;

struct OutputFile {
    std::string final_path;
    std::string temporary_path;
    int descriptor = -1;
    int registration = -1;           // slot in the signal handler's table
    std::atomic<int> first_error{0};  // errno of the first failed write

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Removes registered temporary files on SIGINT, SIGTERM and SIGHUP, then lets the signal end
// the program as it would have. A signal that is ignored when this is called stays ignored.
void install_cleanup_handlers();

// Whether two file identities are one file (same device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// Refuses an output that is the input (same device and inode, through any name or link),
// one that is a directory or anything else but a regular file, and one that exists unless
// `overwrite`.
std::optional<Failure> check_target(const std::string& path, const struct stat& input,
                                    bool overwrite);

// Creates the temporary file for `final_path` with room for `size` bytes reserved, so that a
// full disk is found before anything is decoded.
std::optional<Failure> create_output(const std::string& final_path, std::uint64_t size,
                                     OutputFile& output);

// Writes at `offset`; safe from several threads at once. False after a failure, whose errno
// is kept in first_error.
bool write_output(OutputFile& output, const std::uint8_t* data, std::size_t length,
                  std::uint64_t offset);

// Closes the temporary file and gives it its final name. With `overwrite` the name is replaced
// in one step that also tells whether it was the input or a directory, which is then put back;
// without, a name that appeared meanwhile is refused. On failure the temporary file is removed.
std::optional<Failure> commit_output(OutputFile& output, const struct stat& input,
                                     bool overwrite);

// Commits a set of outputs that stands or falls together: on the first failure the outputs
// that already have their names are taken back, the files they replaced getting their names
// again, and the rest are discarded. The cleanup signals wait meanwhile, so that a signal
// never leaves part of the set.
std::optional<Failure> commit_outputs(const std::vector<OutputFile*>& outputs,
                                      const struct stat& input, bool overwrite);

// Removes the temporary file, if there still is one.
void discard_output(OutputFile& output);

// The directory part of a path ("." when it has none) and the name after its last slash.
std::string directory_of(const std::string& path);
std::string file_name_of(const std::string& path);

// The path without `extension` (in any case) at the end of its name, when the name is longer
// than the extension; else the path as it is.
std::string without_extension(const std::string& path, const std::string& extension);

}  // namespace cli
