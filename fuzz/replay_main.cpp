// SPDX-License-Identifier: BSD-3-Clause
// A main for the fuzz targets in builds without libFuzzer: runs the target once over every
// file named on the command line, and over every regular file inside a named directory (in
// name order, so that a run is repeatable). Arguments that begin with '-' are libFuzzer
// options; they are accepted and ignored, so that one command line serves both kinds of build.
//
// Exit status 0 when every input ran (a target aborts on a finding), 1 when a file could not
// be read or a path named nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

bool run_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // An exact-size block, as libFuzzer hands its inputs over: reads past the end are caught.
    std::unique_ptr<char[]> bytes(new char[error ? 0 : size]);
    std::ifstream file(path, std::ios::binary);
    if (error || !file.read(bytes.get(), std::streamsize(size))) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.get()), size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!argument.empty() && argument[0] == '-') continue;
        const std::filesystem::path path(argument);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path, error))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                ok = run_file(file) && ok;
                ++inputs;
            }
        } else if (std::filesystem::is_regular_file(path, error)) {
            ok = run_file(path) && ok;
            ++inputs;
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argument.c_str());
            ok = false;
        }
    }
    std::printf("%zu inputs replayed\n", inputs);
    return ok ? 0 : 1;
}
