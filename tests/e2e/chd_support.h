// SPDX-License-Identifier: BSD-3-Clause
// Shared pieces of the end-to-end tests of the `chd` command: running the built binary (behind
// CHDISO_WRAPPER, as chdiso's tests do) with the inputs checked to be untouched, and reading
// its output back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/e2e_support.h"

namespace chde2e {

using namespace e2e;
using nlohmann::json;

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = 1;
inline constexpr int STATUS_USAGE = 2;

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Run options under which chd has descriptors for the standard streams and `more` files, so
// that the workers cannot open their own views of the image once the caller holds the image
// (and the output). A limit that let some workers open would not fail for sure: a worker that
// finished its ranges closes its view before a late one opens. A wrapper (valgrind) cannot
// start under such a limit, and AddressSanitizer's and UndefinedBehaviorSanitizer's runtimes
// open descriptors of their own as they go (a pipe to test memory), so the tests that use
// these are skipped there; ThreadSanitizer's runtime needs none.
inline std::optional<std::string> why_no_descriptor_limit() {
    if (std::getenv("CHDISO_WRAPPER") != nullptr) return "a wrapper needs descriptors of its own";
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizers' runtimes need descriptors of their own";
#else
    return std::nullopt;
#endif
}
// Whether runs under an address-space limit tell anything: valgrind and the runtimes of
// AddressSanitizer and ThreadSanitizer reserve far more address space than any limit that lets
// the program's own allocations fail.
inline std::optional<std::string> why_no_address_space_limit() {
    if (std::getenv("CHDISO_WRAPPER") != nullptr) return "a wrapper needs memory of its own";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizers' runtimes reserve address space of their own";
#else
    return std::nullopt;
#endif
}
inline RunOptions open_files_beside_the_standard_streams(rlim_t more) {
    RunOptions options;
    options.open_files_limit = 3 + more;
    return options;
}

// A hard disk of `data` (cylinders of 2 heads × 8 sectors of 512 bytes) in stored hunks of
// 4 KiB, with correct digests: a parent for difference images, or an image beside them.
inline testimg::ImageRecipe checked_disk(const Bytes& data) {
    const std::uint32_t cylinder_bytes = 2 * 8 * 512;
    const testimg::DiskGeometry geometry{static_cast<std::uint32_t>(data.size() / cylinder_bytes),
                                         2, 8, 512};
    testimg::ImageRecipe recipe = testimg::hard_disk_image_recipe(data, geometry, {});
    recipe.digests = testimg::Digests::Correct;
    return recipe;
}

// A difference image over `parent` with the data of `flat`: every hunk but those in `own`
// refers to the parent's hunk at its place; the digests are `flat`'s, and `parent`'s as the
// parent's.
inline testimg::ImageRecipe difference_image(const testimg::ImageRecipe& parent,
                                             const testimg::ImageRecipe& flat,
                                             const std::vector<std::size_t>& own) {
    testimg::ImageRecipe child = flat;
    for (std::size_t i = 0; i < child.hunks.size(); ++i)
        if (std::find(own.begin(), own.end(), i) == own.end())
            child.hunks[i] = testimg::reference_hunk(testimg::HunkForm::FromParent, i);
    const testimg::ImageDigests digests = testimg::image_digests(flat);
    child.digests = testimg::Digests::AsGiven;
    child.sha1 = digests.sha1;
    child.raw_sha1 = digests.raw_sha1;
    child.parent_sha1 = testimg::image_digests(parent).sha1;
    return child;
}

// Runs chd with `args`. Every argument that names an existing `.chd` file must be unchanged
// afterwards: chd only ever reads images. The program must end by exiting.
inline RunResult run_chd(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<FileSnapshot> inputs;
    for (const std::string& arg : args)
        if (ends_with(arg, ".chd"))
            if (auto snapshot = FileSnapshot::take(arg)) inputs.push_back(std::move(*snapshot));
    std::vector<std::string> argv;
    if (const char* wrapper = std::getenv("CHDISO_WRAPPER")) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) argv.push_back(word);
    }
    argv.push_back(CHD_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_program(argv, options);
    EXPECT_EQ(result.signal, 0) << describe(argv) << " was killed by signal " << result.signal;
    for (const FileSnapshot& input : inputs) input.expect_unchanged();
    return result;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
}

// The JSON document on standard output; a parse failure fails the test.
inline json parse_json(const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON:\n" << text;
    return parsed;
}

// A CD image in hunks of 4 stored frames, with correct digests.
inline testimg::ImageRecipe checked_track(const Bytes& frames, const std::string& type,
                                          std::uint32_t version = 5) {
    testimg::ImageRecipe recipe = stored_track(frames, type, 4, version);
    recipe.digests = testimg::Digests::Correct;
    return recipe;
}

// A digest as chd and the digest tools print it: lowercase hexadecimal.
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) text += {DIGITS[b >> 4], DIGITS[b & 15]};
    return text;
}

// The first word that a digest tool (sha1sum, md5sum) prints for `path`.
inline std::string digest_tool(const std::string& tool, const std::string& path) {
    const RunResult result = run_program({tool, path});
    EXPECT_EQ(result.status, 0) << tool << ": " << result.err;
    return result.out.substr(0, result.out.find(' '));
}

// `count` bytes of pseudo-random data.
inline Bytes random_bytes(std::size_t count, std::uint32_t seed) {
    Bytes bytes = patterned_frames((count + FRAME_BYTES - 1) / FRAME_BYTES, seed);
    bytes.resize(count);
    return bytes;
}

}  // namespace chde2e
