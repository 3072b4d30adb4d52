// SPDX-License-Identifier: BSD-3-Clause
// chd's command line: help and version (status 0, on standard output; 1 when that cannot be
// written), and usage errors (status 2, one `chd: ...` line on standard error, nothing opened
// or written).
#include "e2e/chd_support.h"

namespace {

using namespace chde2e;

TEST(ChdUsage, HelpAndVersionSucceedOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a piece of what must be printed
    };
    const Case cases[] = {
        {{"--help"}, "info"},
        {{"--help"}, "extract"},
        {{"--version"}, "chd " CHD_VERSION_STRING},
        {{"info", "--help"}, "--json"},
        {{"verify", "--help"}, "--jobs"},
        {{"extract", "--help"}, "--format"},
        {{"extract", "--help"}, "--force"},
        {{"extract", "--help"}, "--single-bin"},
        {{"extract", "--help"}, "--subcode"},
        {{"--help"}, "hash"},
        {{"hash", "--help"}, "--json"},
        {{"hash", "--help"}, "--jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const RunResult result = run_chd(c.args);
        EXPECT_EQ(result.status, STATUS_OK);
        EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// Help or version text that cannot be written is a failure like results that cannot be:
// status 1 and the reason, not success. /dev/full refuses every write.
TEST(ChdUsage, HelpAndVersionThatCannotBeWrittenFail) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"--version"},
        {"extract", "--help"},
    };
    RunOptions options;
    options.stdout_file = "/dev/full";
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(describe(args));
        const RunResult result = run_chd(args, options);
        EXPECT_EQ(result.status, STATUS_FAILED);
        EXPECT_EQ(result.err, "chd: standard output: No space left on device\n");
    }
}

// Results that cannot be written fail the run with the reason the write gave, also when the
// images after it fail in their own ways (a missing file, a directory) and print nothing more
// to standard output: the reason is not whatever those images' failures left behind.
TEST(ChdUsage, ResultsThatCannotBeWrittenNameTheWritesReason) {
    TempDir dir;
    const std::string image =
        write_image(dir, "disc.chd", checked_track(patterned_frames(8, 1), "MODE1"));
    const std::string missing = dir / "missing.chd";
    const std::string directory = dir / "folder.chd";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::vector<std::string> commands[] = {
        {"info"}, {"info", "--json"}, {"verify"}, {"hash"}, {"hash", "--json"},
    };
    RunOptions options;
    options.stdout_file = "/dev/full";
    for (const std::vector<std::string>& command : commands) {
        for (const std::string& after : {missing, directory}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {image, after});
            SCOPED_TRACE(describe(args));
            const RunResult result = run_chd(args, options);
            EXPECT_EQ(result.status, STATUS_FAILED);
            const std::vector<std::string> errors = lines_of(result.err);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), "chd: standard output: No space left on device") << result.err;
        }
    }
}

TEST(ChdUsage, UsageErrorsTouchNothing) {
    TempDir dir;
    const std::string image = write_image(dir, "disc.chd", stored_track(patterned_frames(8, 1), "MODE1"));
    const std::string taken = dir / "taken";
    testimg::write_file(taken, Bytes{1, 2, 3});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", image},
        {"info"},
        {"verify"},
        {"extract"},
        {"hash"},
        {"hash", "-j", "many", image},
        {"hash", "--parent", dir / "missing.chd", image},
        {"info", "--bogus", image},
        {"verify", "-j", "-1", image},
        {"verify", "-j", "many", image},
        {"extract", "--format", "bin", image},
        {"extract", "--parent", dir / "missing.chd", image},
        {"extract", "-o", "", image},
        // Several images need a directory for -o; an existing file is not one.
        {"extract", "-o", taken, image, image},
    };
    const std::vector<std::string> before = dir.entries();
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(describe(args));
        const RunResult result = run_chd(args);
        EXPECT_EQ(result.status, STATUS_USAGE);
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> errors = lines_of(result.err);
        ASSERT_EQ(errors.size(), 1u) << result.err;
        EXPECT_EQ(errors[0].rfind("chd: ", 0), 0u) << errors[0];
        EXPECT_EQ(dir.entries(), before);
        EXPECT_TRUE(read_bytes(taken) == (Bytes{1, 2, 3}));
    }
}

TEST(ChdUsage, UnknownCommandIsNamed) {
    const RunResult result = run_chd({"frobnicate", "disc.chd"});
    EXPECT_EQ(result.status, STATUS_USAGE);
    EXPECT_EQ(result.err, "chd: frobnicate: unknown command (info, verify, extract or hash)\n");
}

}  // namespace
