// SPDX-License-Identifier: BSD-3-Clause
// The libraries that the failure sweeps load into chd and chdiso (support/fail_call.h): each
// makes the N-th call of its kind fail (an allocation, an input or output call), tells which
// call failed, and counts the calls of a run.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

}  // namespace chde2e
