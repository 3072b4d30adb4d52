// SPDX-License-Identifier: BSD-3-Clause
// Drawing the progress line.
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace cli {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
constexpr double BYTES_PER_MB = 1e6;
constexpr int SECONDS_PER_MINUTE = 60;

}  // namespace

Progress::Progress(bool wanted, std::uint64_t total_bytes)
    : shown_(wanted && isatty(STDERR_FILENO) == 1),
      total_(total_bytes),
      start_(std::chrono::steady_clock::now()),
      last_drawn_(start_) {}

Progress::~Progress() { clear(); }

// Resetting drawn_ makes a second call, such as the destructor's after an explicit one, print
// nothing.
void Progress::clear() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
}

void Progress::advance(std::uint64_t bytes) {
    // Counted before any return, so the bytes of a thread that skips drawing show in the next
    // draw.
    done_ += bytes;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The lock also guards last_drawn_ and drawn_. As now is read before locking, another thread
    // may have stored a later last_drawn_; the negative difference then counts as too soon.
    std::unique_lock<std::mutex> lock(drawing_, std::try_to_lock);
    // The first range draws at once, so that even a short run shows where it stands.
    if (!lock.owns_lock() || (drawn_ && now - last_drawn_ < REDRAW_INTERVAL)) return;
    last_drawn_ = now;
    draw(now);
}

void Progress::draw(std::chrono::steady_clock::time_point now) {
    const std::uint64_t done = done_.load();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double percent = total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    // Testing total_ > done keeps the unsigned subtraction from wrapping. With 100 of 300 MB done
    // in 4 s, the rate is 25 MB/s and the other 200 MB take 8 s, shown as 0:08.
    const double left = rate > 0 && total_ > done ? static_cast<double>(total_ - done) / rate : 0;
    const auto whole = static_cast<long long>(left);
    std::fprintf(stderr, "\r%5.1f%%  %8.1f MB/s  %lld:%02lld left\x1b[K", percent,
                 rate / BYTES_PER_MB, whole / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
    drawn_ = true;
}

}  // namespace cli
