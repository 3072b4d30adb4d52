// SPDX-License-Identifier: BSD-3-Clause
// The progress line of extract: percentage, MB/s and time left, redrawn on standard error a
// few times a second, and only when standard error is a terminal that someone is watching.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace cli {

class Progress {
public:
    // Draws nothing unless `wanted` and standard error is a terminal.
    Progress(bool wanted, std::uint64_t total_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Counts `bytes` more as done; safe from several threads at once.
    void advance(std::uint64_t bytes);

    // Clears the line, so that what follows on the terminal starts on a clean line. Called once
    // the work is done, when no thread advances any more.
    void clear();

private:
    void draw(std::chrono::steady_clock::time_point now);

    const bool shown_;
    const std::uint64_t total_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<std::uint64_t> done_{0};
    std::mutex drawing_;  // one thread draws; the others skip
    std::chrono::steady_clock::time_point last_drawn_;
    bool drawn_ = false;
};

}  // namespace cli
