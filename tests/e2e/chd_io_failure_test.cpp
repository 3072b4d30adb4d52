// SPDX-License-Identifier: BSD-3-Clause
// chd and chdiso with one input or output call of theirs made to fail, through a library
// loaded into them (support/fail_io_preload.c) that fails the N-th such call after their main
// function began: reads and seeks of the image, writes, reserves, closes and renames of the
// outputs, the flush of the standard output. Every N is tried, from 1 until a run no longer
// reaches the failure. Every run ends by exiting, never by a signal or the watchdog, leaves
// the images as they were, and either succeeds with exactly the results of a run without failures
// or fails as the program says it does: chd with status 1, a reason on a line of its own that
// names the file, no output or temporary file left and an older output of the same name
// untouched; chdiso with status 20 or 21 and at
// most the whole sectors it wrote before the failure.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/chd_support.h"
#include "e2e/failure_preload.h"

namespace {

using namespace chde2e;

constexpr std::size_t TRACK_FRAMES = 40;
constexpr long MAX_CALL = 5000;    // far more calls than any run of these small images makes
constexpr unsigned WATCHDOG = 60;  // seconds; a run takes milliseconds

RunOptions watched() {
    RunOptions options;
    options.watchdog_seconds = WATCHDOG;
    return options;
}

}  // namespace

TEST(IoFailure, EveryChdCommandFailsCleanlyWhereverAReadOrWriteFails) {
    if (std::getenv("CHDISO_WRAPPER") != nullptr)
        GTEST_SKIP() << "the wrapper (valgrind) would run the preloaded library itself";
    TempDir dir;
    TempDir scratch;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 7);
    const std::string image = write_image(
        dir, "disc.chd",
        testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"cdlz", "cdzl", "cdfl"}), 4));
    const Bytes iso = user_data(frames, 16, TRACK_FRAMES);
    // A hard disk as a difference image, with hunks of its own and hunks of its parent.
    const Bytes parent_data = testimg::mixed_sample(4 * 8192, 9);
    Bytes child_data = parent_data;
    for (std::size_t i = 4096; i < 8192; ++i) child_data[i] = std::uint8_t(child_data[i] ^ 0x5A);
    const testimg::ImageRecipe parent_recipe = checked_disk(parent_data);
    const std::string parent = write_image(dir, "parent.chd", parent_recipe);
    const std::string child = write_image(
        dir, "child.chd", difference_image(parent_recipe, checked_disk(child_data), {1}));
    // A version 4 CD, whose unit size the open takes from its metadata.
    const std::string old = write_image(
        dir, "old.chd", testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"zlib"}), 4, 4));
    const std::vector<std::string> images = {"child.chd", "disc.chd", "old.chd", "parent.chd"};
    const Bytes old_output = {'o', 'l', 'd', '\n'};

    struct Command {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // what a successful run leaves beside the images
        bool outputs_exist = false;        // older files of those names are there before the run
    };
    const Command commands[] = {
        {{"info", image}, {}},
        {{"info", "--json", image}, {}},
        {{"verify", "-j", "1", image}, {}},
        {{"verify", "-j", "2", "--parent", parent, child}, {}},
        {{"hash", "-j", "1", image}, {}},
        {{"hash", "-j", "2", image}, {}},
        {{"extract", "-q", "-j", "1", image}, {"disc.iso"}},
        {{"extract", "-q", "-j", "2", "--format", "cue", image}, {"disc.bin", "disc.cue"}},
        {{"extract", "-q", "-f", "-j", "2", "--format", "cue", image},
         {"disc.bin", "disc.cue"},
         true},
        {{"extract", "-q", "-j", "1", "--parent", parent, child}, {"child.img"}},
        {{"info", old}, {}},
        {{"extract", "-q", "-j", "1", old}, {"old.iso"}},
    };
    FailurePreload preload(scratch, FAIL_IO_LIBRARY, "CHD_FAIL_IO");
    for (const Command& command : commands) {
        ChdSweep sweep;
        sweep.args = command.args;
        sweep.outputs = command.outputs;
        for (const std::string& name : command.outputs) {
            if (name == "disc.iso" || name == "old.iso") sweep.known[name] = iso;
            if (name == "child.img") sweep.known[name] = child_data;
        }
        sweep.after_success = images;
        sweep.after_success.insert(sweep.after_success.end(), command.outputs.begin(),
                                   command.outputs.end());
        std::sort(sweep.after_success.begin(), sweep.after_success.end());
        // What a failed run must leave: the images, and the older outputs as they were.
        sweep.after_failure = command.outputs_exist ? sweep.after_success : images;
        sweep.set_up = [&] {
            for (const std::string& name : dir.entries())
                if (std::find(images.begin(), images.end(), name) == images.end())
                    std::filesystem::remove(dir / name);
            if (command.outputs_exist)
                for (const std::string& name : command.outputs)
                    testimg::write_file(dir / name, old_output);
        };
        // The paths a reason may name: an image, an output, or the standard output.
        std::vector<std::string> named = {image, parent, child, old, "standard output"};
        for (const std::string& name : command.outputs) named.push_back(dir / name);
        sweep.check_failure = [&](const RunResult& result) {
            // Some line gives a file and, after it, a reason.
            const std::vector<std::string> lines = lines_of(result.err);
            const bool names_a_file =
                std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return std::any_of(named.begin(), named.end(), [&](const std::string& path) {
                        const std::string start = "chd: " + path + ": ";
                        return line.rfind(start, 0) == 0 && line.size() > start.size();
                    });
                });
            EXPECT_TRUE(names_a_file) << result.err;
            if (command.outputs_exist) {
                for (const std::string& name : command.outputs)
                    EXPECT_TRUE(read_bytes(dir / name) == old_output) << name << " was replaced";
            }
        };
        sweep.limit = MAX_CALL;
        sweep.options = watched();
        sweep_chd(preload, dir, sweep);
        if (HasFailure()) return;
    }
}

TEST(IoFailure, ChdisoFailsWithItsStatusWhereverAReadOrWriteFails) {
    if (std::getenv("CHDISO_WRAPPER") != nullptr)
        GTEST_SKIP() << "the wrapper (valgrind) would run the preloaded library itself";
    TempDir dir;
    TempDir scratch;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 8);
    const std::string image = write_image(
        dir, "disc.chd",
        testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"cdzs", "cdzl", "cdfl"}), 4));
    FailurePreload preload(scratch, FAIL_IO_LIBRARY, "CHD_FAIL_IO");
    sweep_chdiso(preload, image, dir / "disc.iso", user_data(frames, 16, TRACK_FRAMES), MAX_CALL,
                 watched());
}
