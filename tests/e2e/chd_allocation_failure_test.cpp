// SPDX-License-Identifier: BSD-3-Clause
// chd and chdiso with one heap allocation of theirs made to fail, through a library loaded
// into them (support/fail_allocation_preload.c) that fails the N-th allocation after their
// main function began. The sweep of a chd command takes N = 1 and every STRIDE-th one after
// it, and every N among the last allocations of a run without failures where the command's
// row asks for that (those of the image's work, past the argument parser and libcrypto's
// set-up); that of chdiso every N; each until a run no longer reaches the failure. Every run
// ends by exiting, never by a signal, and either succeeds with exactly the results of a run
// without failures, or fails as the program says it does: chd with status 1, each reason on
// a line of its own, and no output or temporary file left; chdiso with status 20 or 21 and at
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
// One allocation in this many, outside the last ones a command's row names: a run takes some
// 30 ms, and libcrypto alone makes thousands of allocations while it sets itself up.
constexpr long STRIDE = 37;
constexpr long MAX_ALLOCATION = 200000;

}  // namespace

TEST(AllocationFailure, EveryChdCommandFailsCleanlyWhereverMemoryRunsOut) {
    if (std::getenv("CHDISO_WRAPPER") != nullptr)
        GTEST_SKIP() << "the wrapper (valgrind) brings its own allocator";
    TempDir dir;
    TempDir scratch;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 5);
    const std::string image = write_image(
        dir, "disc.chd",
        testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"cdlz", "cdzl", "cdfl"}), 4));
    const Bytes iso = user_data(frames, 16, TRACK_FRAMES);
    struct Command {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // what a successful run leaves beside the image
        long every_one_of_last = 0;        // allocations of a run, counted from its end
    };
    // The last allocations of hash and extract are those of the image, the outputs, the
    // workers' buffers and the threads.
    const Command commands[] = {
        {{"info", image}, {}},
        {{"verify", "-j", "1", image}, {}},
        {{"hash", "-j", "2", image}, {}, 60},  // with digest threads beside the workers
        {{"extract", "-q", "-j", "1", image}, {"disc.iso"}, 150},
        {{"extract", "-q", "-j", "2", "--format", "cue", image}, {"disc.bin", "disc.cue"}, 150},
    };
    FailurePreload preload(scratch, FAIL_ALLOCATION_LIBRARY, "CHD_FAIL_ALLOCATION");
    for (const Command& command : commands) {
        ChdSweep sweep;
        sweep.args = command.args;
        sweep.outputs = command.outputs;
        if (command.outputs == std::vector<std::string>{"disc.iso"}) sweep.known["disc.iso"] = iso;
        sweep.after_success = {"disc.chd"};
        sweep.after_success.insert(sweep.after_success.end(), command.outputs.begin(),
                                   command.outputs.end());
        std::sort(sweep.after_success.begin(), sweep.after_success.end());
        sweep.after_failure = {"disc.chd"};
        sweep.set_up = [&] {
            for (const std::string& name : dir.entries())
                if (name != "disc.chd") std::filesystem::remove(dir / name);
        };
        sweep.next = [&](long n, long allocations) {
            return n + STRIDE <= allocations - command.every_one_of_last ? n + STRIDE : n + 1;
        };
        sweep.limit = MAX_ALLOCATION;
        sweep_chd(preload, dir, sweep);
        if (HasFailure()) return;
    }
}

TEST(AllocationFailure, ChdisoFailsWithItsStatusWhereverMemoryRunsOut) {
    if (std::getenv("CHDISO_WRAPPER") != nullptr)
        GTEST_SKIP() << "the wrapper (valgrind) brings its own allocator";
    TempDir dir;
    TempDir scratch;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 6);
    const std::string image = write_image(
        dir, "disc.chd",
        testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"cdzs", "cdzl", "cdfl"}), 4));
    FailurePreload preload(scratch, FAIL_ALLOCATION_LIBRARY, "CHD_FAIL_ALLOCATION");
    sweep_chdiso(preload, image, dir / "disc.iso", user_data(frames, 16, TRACK_FRAMES), MAX_ALLOCATION);
}
