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
        std::vector<std::string> after_success = images;
        after_success.insert(after_success.end(), command.outputs.begin(), command.outputs.end());
        std::sort(after_success.begin(), after_success.end());
        // What a failed run must leave: the images, and the older outputs as they were.
        const std::vector<std::string> after_failure =
            command.outputs_exist ? after_success : images;
        // The paths a reason may name: an image, an output, or the standard output.
        std::vector<std::string> named = {image, parent, child, old, "standard output"};
        for (const std::string& name : command.outputs) named.push_back(dir / name);
        const auto set_up = [&] {
            for (const std::string& name : dir.entries())
                if (std::find(images.begin(), images.end(), name) == images.end())
                    std::filesystem::remove(dir / name);
            if (command.outputs_exist)
                for (const std::string& name : command.outputs)
                    testimg::write_file(dir / name, old_output);
        };

        set_up();
        long calls = 0;
        const RunResult reference = preload.counted_run(command.args, calls, watched());
        ASSERT_EQ(reference.status, STATUS_OK) << describe(command.args) << ": " << reference.err;
        ASSERT_GT(calls, 0) << "the preloaded library counted no call";
        ASSERT_EQ(dir.entries(), after_success);
        std::vector<Bytes> reference_outputs;
        for (const std::string& name : command.outputs)
            reference_outputs.push_back(read_bytes(dir / name));
        if (command.outputs == std::vector<std::string>{"disc.iso"} ||
            command.outputs == std::vector<std::string>{"old.iso"}) {
            ASSERT_TRUE(reference_outputs[0] == iso);
        }
        if (command.outputs == std::vector<std::string>{"child.img"}) {
            ASSERT_TRUE(reference_outputs[0] == child_data);
        }

        long n = 1;
        for (; n <= MAX_CALL; ++n) {
            set_up();
            preload.arm(n);
            const RunResult result = run_chd(command.args, watched());
            const std::string call = preload.failed_call();
            SCOPED_TRACE(describe(command.args) + ", call " + std::to_string(n) + " (" +
                         (call.empty() ? "not reached" : call) + ") failing");
            if (result.status == STATUS_OK) {
                EXPECT_EQ(result.out, reference.out);
                EXPECT_EQ(result.err, reference.err);
                EXPECT_EQ(dir.entries(), after_success);
                for (std::size_t i = 0; i < command.outputs.size(); ++i)
                    EXPECT_TRUE(read_bytes(dir / command.outputs[i]) == reference_outputs[i])
                        << command.outputs[i];
            } else {
                EXPECT_FALSE(call.empty()) << "failed without a failing call: " << result.err;
                EXPECT_EQ(result.status, STATUS_FAILED) << result.err;
                const std::vector<std::string> lines = lines_of(result.err);
                EXPECT_FALSE(lines.empty());
                for (const std::string& line : lines) EXPECT_EQ(line.rfind("chd: ", 0), 0u) << line;
                // Some line gives a file and, after it, a reason.
                const bool names_a_file =
                    std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                        return std::any_of(
                            named.begin(), named.end(), [&](const std::string& path) {
                                const std::string start = "chd: " + path + ": ";
                                return line.rfind(start, 0) == 0 && line.size() > start.size();
                            });
                    });
                EXPECT_TRUE(names_a_file) << result.err;
                EXPECT_EQ(dir.entries(), after_failure);
                if (command.outputs_exist) {
                    for (const std::string& name : command.outputs)
                        EXPECT_TRUE(read_bytes(dir / name) == old_output)
                            << name << " was replaced";
                }
            }
            if (HasFailure() || call.empty()) break;
        }
        if (HasFailure()) return;
        EXPECT_GT(n, 1) << describe(command.args) << ": the failure was never reached";
        EXPECT_LE(n, MAX_CALL) << describe(command.args) << ": the runs never stopped reaching it";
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
    const Bytes image_bytes = read_bytes(image);
    const Bytes iso = user_data(frames, 16, TRACK_FRAMES);
    const std::string output = dir / "disc.iso";
    FailurePreload preload(scratch, FAIL_IO_LIBRARY, "CHD_FAIL_IO");
    long n = 1;
    for (; n <= MAX_CALL; ++n) {
        preload.arm(n);
        const int status = convert(image, output, watched());
        const std::string call = preload.failed_call();
        SCOPED_TRACE("call " + std::to_string(n) + " (" + (call.empty() ? "not reached" : call) +
                     ") failing");
        EXPECT_TRUE(read_bytes(image) == image_bytes) << "the image changed";
        if (status == 0) {
            EXPECT_TRUE(read_bytes(output) == iso);
        } else {
            EXPECT_FALSE(call.empty()) << "failed without a failing call";
            EXPECT_TRUE(status == 20 || status == 21) << status;
            expect_converted_prefix(output, iso);
        }
        std::filesystem::remove(output);
        if (HasFailure() || call.empty()) break;
    }
    EXPECT_GT(n, 1) << "the failure was never reached";
    EXPECT_LE(n, MAX_CALL) << "the runs never stopped reaching it";
}
