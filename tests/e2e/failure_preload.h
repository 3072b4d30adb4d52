// SPDX-License-Identifier: BSD-3-Clause
// The libraries that the failure sweeps load into chd and chdiso (support/fail_call.h): each
// makes the N-th call of its kind fail (an allocation, an input or output call), tells which
// call failed, and counts the calls of a run.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/chd_support.h"

namespace chde2e {

class FailurePreload {
public:
    // `library` is loaded into every program run while this lives; `variable` arms it.
    FailurePreload(const TempDir& scratch, const char* library, const char* variable)
        : report_(scratch / "reached"), count_(scratch / "count"), variable_(variable) {
        setenv("LD_PRELOAD", library, 1);
        setenv("CHD_FAIL_REPORT", report_.c_str(), 1);
    }
    ~FailurePreload() {
        unsetenv("LD_PRELOAD");
        unsetenv("CHD_FAIL_REPORT");
        unsetenv(variable_.c_str());
        unsetenv("CHD_FAIL_COUNT");
    }
    FailurePreload(const FailurePreload&) = delete;
    FailurePreload& operator=(const FailurePreload&) = delete;

    // Arms call n (0: none) for the next run.
    void arm(long n) {
        std::filesystem::remove(report_);
        setenv(variable_.c_str(), std::to_string(n).c_str(), 1);
    }

    // The name of the call that failed in the last run; empty when none did.
    std::string failed_call() const {
        if (!exists(report_)) return "";
        const Bytes text = read_bytes(report_);
        return text.empty() ? "?" : std::string(text.begin(), text.end());
    }

    // Runs chd without failures; gives its result and the number of calls it counted.
    RunResult counted_run(const std::vector<std::string>& args, long& calls,
                          const RunOptions& options = {}) {
        arm(0);
        setenv("CHD_FAIL_COUNT", count_.c_str(), 1);
        RunResult result = run_chd(args, options);
        unsetenv("CHD_FAIL_COUNT");
        const Bytes text = read_bytes(count_);
        calls = std::atol(std::string(text.begin(), text.end()).c_str());
        return result;
    }

private:
    std::string report_;
    std::string count_;
    std::string variable_;
};

// What chdiso may leave after a failure: no output, or only whole sectors it converted, the
// start of `iso`.
inline void expect_converted_prefix(const std::string& output, const Bytes& iso) {
    if (!exists(output)) return;
    const Bytes written = read_bytes(output);
    EXPECT_EQ(written.size() % ISO_SECTOR_BYTES, 0u);
    EXPECT_TRUE(written.size() <= iso.size() &&
                std::equal(written.begin(), written.end(), iso.begin()));
}

// Converts `image` with call 1, 2, ... failing, until a run no longer reaches the failing call
// or `limit` is passed. Each run leaves the image as it was and either converts it to exactly
// `iso` or ends with status 20 or 21 and at most the whole sectors it converted.
inline void sweep_chdiso(FailurePreload& preload, const std::string& image,
                         const std::string& output, const Bytes& iso, long limit,
                         const RunOptions& options = {}) {
    const Bytes image_bytes = read_bytes(image);
    long n = 1;
    for (; n <= limit; ++n) {
        preload.arm(n);
        const int status = convert(image, output, options);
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
        if (::testing::Test::HasFailure() || call.empty()) break;
    }
    EXPECT_GT(n, 1) << "the failure was never reached";
    EXPECT_LE(n, limit) << "the runs never stopped reaching it";
}

// One chd command swept by sweep_chd, in a directory that holds its images.
struct ChdSweep {
    std::vector<std::string> args;
    std::vector<std::string> outputs;        // what a successful run leaves beside the images
    std::map<std::string, Bytes> known;      // the bytes some of those outputs must hold
    std::vector<std::string> after_success;  // the directory's entries after a success, sorted
    std::vector<std::string> after_failure;  // and after a failure
    std::function<void()> set_up;            // before every run: the directory as it expects
    // The failing call after call n, given the calls of a run without failures.
    std::function<long(long n, long calls)> next = [](long n, long) { return n + 1; };
    // What else a failed run must show.
    std::function<void(const RunResult&)> check_failure = [](const RunResult&) {};
    long limit = 0;
    RunOptions options;
};

// Runs the command once without failures, which must succeed with the outputs it names, then
// with call 1 failing, then next(1), and so on until a run no longer reaches the failing call
// or `limit` is passed. Each such run either ends as the first one did (the same standard
// output and error, the same outputs) or fails: status 1, each line of standard error a
// "chd: " reason, and the directory as `after_failure`.
inline void sweep_chd(FailurePreload& preload, const TempDir& dir, const ChdSweep& sweep) {
    SCOPED_TRACE(describe(sweep.args));
    sweep.set_up();
    long calls = 0;
    const RunResult reference = preload.counted_run(sweep.args, calls, sweep.options);
    ASSERT_EQ(reference.status, STATUS_OK) << reference.err;
    ASSERT_GT(calls, 0) << "the preloaded library counted no call";
    ASSERT_EQ(dir.entries(), sweep.after_success);
    std::vector<Bytes> reference_outputs;
    for (const std::string& name : sweep.outputs) reference_outputs.push_back(read_bytes(dir / name));
    for (const auto& [name, bytes] : sweep.known)
        ASSERT_TRUE(read_bytes(dir / name) == bytes) << name;

    long n = 1;
    for (; n <= sweep.limit; n = sweep.next(n, calls)) {
        sweep.set_up();
        preload.arm(n);
        const RunResult result = run_chd(sweep.args, sweep.options);
        const std::string call = preload.failed_call();
        SCOPED_TRACE("call " + std::to_string(n) + " (" + (call.empty() ? "not reached" : call) +
                     ") failing");
        if (result.status == STATUS_OK) {
            EXPECT_EQ(result.out, reference.out);
            EXPECT_EQ(result.err, reference.err);
            EXPECT_EQ(dir.entries(), sweep.after_success);
            for (std::size_t i = 0; i < sweep.outputs.size(); ++i)
                EXPECT_TRUE(read_bytes(dir / sweep.outputs[i]) == reference_outputs[i])
                    << sweep.outputs[i];
        } else {
            EXPECT_FALSE(call.empty()) << "failed without a failing call: " << result.err;
            EXPECT_EQ(result.status, STATUS_FAILED) << result.err;
            EXPECT_FALSE(lines_of(result.err).empty());
            for (const std::string& line : lines_of(result.err))
                EXPECT_EQ(line.rfind("chd: ", 0), 0u) << line;
            EXPECT_EQ(dir.entries(), sweep.after_failure);
            sweep.check_failure(result);
        }
        if (::testing::Test::HasFailure() || call.empty()) break;
    }
    if (::testing::Test::HasFailure()) return;
    EXPECT_GT(n, 1) << "the failure was never reached";
    EXPECT_LE(n, sweep.limit) << "the runs never stopped reaching it";
}

}  // namespace chde2e
