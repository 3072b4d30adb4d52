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
        std::vector<std::string> after_success = {"disc.chd"};
        after_success.insert(after_success.end(), command.outputs.begin(), command.outputs.end());
        std::sort(after_success.begin(), after_success.end());
        const auto clean_up = [&] {
            for (const std::string& name : dir.entries())
                if (name != "disc.chd") std::filesystem::remove(dir / name);
        };
        long allocations = 0;
        const RunResult reference = preload.counted_run(command.args, allocations);
        ASSERT_EQ(reference.status, STATUS_OK) << describe(command.args) << ": " << reference.err;
        ASSERT_GT(allocations, 0) << "the preloaded library counted no allocation";
        ASSERT_EQ(dir.entries(), after_success);
        std::vector<Bytes> reference_outputs;
        for (const std::string& name : command.outputs) reference_outputs.push_back(read_bytes(dir / name));
        if (command.outputs == std::vector<std::string>{"disc.iso"}) {
            ASSERT_TRUE(reference_outputs[0] == iso);
        }
        clean_up();

        long n = 1;
        const long every_from = allocations - command.every_one_of_last;
        for (; n <= MAX_ALLOCATION; n += n + STRIDE <= every_from ? STRIDE : 1) {
            SCOPED_TRACE(describe(command.args) + ", allocation " + std::to_string(n) + " failing");
            preload.arm(n);
            const RunResult result = run_chd(command.args);
            const bool reached = !preload.failed_call().empty();
            if (result.status == STATUS_OK) {
                EXPECT_EQ(result.out, reference.out);
                EXPECT_EQ(result.err, reference.err);
                EXPECT_EQ(dir.entries(), after_success);
                for (std::size_t i = 0; i < command.outputs.size(); ++i)
                    EXPECT_TRUE(read_bytes(dir / command.outputs[i]) == reference_outputs[i])
                        << command.outputs[i];
            } else {
                EXPECT_TRUE(reached) << "failed without a failing allocation: " << result.err;
                EXPECT_EQ(result.status, STATUS_FAILED) << result.err;
                EXPECT_FALSE(lines_of(result.err).empty());
                for (const std::string& line : lines_of(result.err))
                    EXPECT_EQ(line.rfind("chd: ", 0), 0u) << line;
                EXPECT_EQ(dir.entries(), std::vector<std::string>{"disc.chd"});
            }
            clean_up();
            if (HasFailure() || !reached) break;
        }
        if (HasFailure()) return;
        EXPECT_GT(n, 1) << describe(command.args) << ": the failure was never reached";
        EXPECT_LE(n, MAX_ALLOCATION) << describe(command.args) << ": the runs never stopped reaching it";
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
    const Bytes iso = user_data(frames, 16, TRACK_FRAMES);
    const std::string output = dir / "disc.iso";
    FailurePreload preload(scratch, FAIL_ALLOCATION_LIBRARY, "CHD_FAIL_ALLOCATION");
    long n = 1;
    for (; n <= MAX_ALLOCATION; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        preload.arm(n);
        const int status = convert(image, output);
        const bool reached = !preload.failed_call().empty();
        if (status == 0) {
            EXPECT_TRUE(read_bytes(output) == iso);
        } else {
            EXPECT_TRUE(reached) << "failed without a failing allocation";
            EXPECT_TRUE(status == 20 || status == 21) << status;
            expect_converted_prefix(output, iso);
        }
        std::filesystem::remove(output);
        if (HasFailure() || !reached) break;
    }
    EXPECT_GT(n, 1) << "the failure was never reached";
}
