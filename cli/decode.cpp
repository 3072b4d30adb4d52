// SPDX-License-Identifier: BSD-3-Clause
// The hunk pipeline: a sequential loop for one worker, and two ways of sharing the ranges out
// for several.
#include "cli/decode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cli/output.h"

namespace cli {

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

struct Ranges {
    std::uint32_t hunks;
    std::uint32_t hunk_size;
    std::uint32_t per_range;  // hunks in a range
    std::uint32_t count;      // ranges

    std::uint32_t first(std::uint32_t range) const { return range * per_range; }
    std::uint32_t size(std::uint32_t range) const {
        return std::min(per_range, hunks - first(range));
    }
};

Ranges ranges_of(std::uint32_t hunks, std::uint32_t hunk_size, std::uint64_t range_bytes) {
    const auto fitting = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(range_bytes / hunk_size, 1, RANGE_HUNKS));
    return {hunks, hunk_size, fitting, (hunks + fitting - 1) / fitting};
}

Buffer range_buffer(const Ranges& ranges) {
    return Buffer(new (std::nothrow)
                      std::uint8_t[std::size_t(ranges.per_range) * ranges.hunk_size]);
}

Failure no_memory(const std::string& path) {
    return Failure{path, error_message(chd::ErrorCode::OutOfMemory)};
}

// Opens a worker's own image by the path the caller opened. The name may meanwhile lead to
// another file (a new image renamed over it) or the file have been rewritten in place (cp): a
// worker must read the caller's image, whose hunk size the range buffers were made for, or
// its hunks would overrun them and its data mix with the caller's.
std::optional<Failure> open_worker_image(const DecodeRequest& request, ImageFile& own) {
    if (auto failure = open_image(request.path, request.parent, own)) return failure;
    const chd::ImageHeader& mine = own.header();
    const chd::ImageHeader& callers = request.image.header();
    if (!same_file(own.identity, request.image.identity) || mine.hunk_size != callers.hunk_size ||
        mine.hunk_count != callers.hunk_count || mine.logical_size != callers.logical_size)
        return Failure{request.path, "changed while it was read"};
    return std::nullopt;
}

// Decodes one range into `buffer`; on a failing hunk stores it and its error.
bool decode_range(chd::ChdImage* image, const Ranges& ranges, std::uint32_t range,
                  std::uint8_t* buffer, std::uint32_t& failed, chd::ErrorCode& code) {
    const std::uint32_t first = ranges.first(range);
    for (std::uint32_t i = 0; i < ranges.size(range); ++i) {
        code = chd::image_read_hunk(image, first + i, buffer + std::size_t(i) * ranges.hunk_size);
        if (code != chd::ErrorCode::NoError) {
            failed = first + i;
            return false;
        }
    }
    return true;
}

DecodeResult hunk_failure(std::uint32_t hunk, chd::ErrorCode code) {
    DecodeResult result;
    result.outcome = DecodeResult::Outcome::HunkFailed;
    result.hunk = hunk;
    result.code = code;
    return result;
}

DecodeResult general_failure(Failure failure) {
    DecodeResult result;
    result.outcome = DecodeResult::Outcome::Failed;
    result.failure = std::move(failure);
    return result;
}

DecodeResult stopped() {
    DecodeResult result;
    result.outcome = DecodeResult::Outcome::Stopped;
    return result;
}

DecodeResult decode_on_caller(const DecodeRequest& request, const Ranges& ranges,
                              const RangeConsumer& consume) {
    const Buffer buffer = range_buffer(ranges);
    if (!buffer) return general_failure(no_memory(request.path));
    std::vector<std::uint8_t> scratch;
    for (std::uint32_t range = 0; range < ranges.count; ++range) {
        std::uint32_t failed = 0;
        chd::ErrorCode code = chd::ErrorCode::NoError;
        if (!decode_range(request.image.image, ranges, range, buffer.get(), failed, code))
            return hunk_failure(failed, code);
        if (!consume({ranges.first(range), ranges.size(range), buffer.get(), &scratch}))
            return stopped();
    }
    return {};
}

// What the workers of one decode share. The mutex guards everything that is not atomic.
struct Crew {
    const DecodeRequest& request;
    const RangeConsumer& consume;
    const Ranges ranges;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<Failure> failure;  // the first general failure
    // A failure for want of memory or of a thread. It is recorded without allocating (its text
    // would need memory too, in a thread that may have none), and turned into its text by the
    // caller once the workers are done.
    enum class Shortage { None, Memory, Thread };
    Shortage shortage = Shortage::None;

    Crew(const DecodeRequest& r, const RangeConsumer& c, const Ranges& g)
        : request(r), consume(c), ranges(g) {}

    // `stop` is set under the mutex, so that no waiter can test it just before and then
    // sleep through the notification that follows.
    void fail(Failure what) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::move(what);
        stop = true;
    }
    void fail_short(Shortage what) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (shortage == Shortage::None) shortage = what;
        stop = true;
    }

    // Under the mutex, or once the workers are done.
    bool failed() const { return failure || shortage != Shortage::None; }
    DecodeResult failure_result() const {
        if (failure) return general_failure(*failure);
        return general_failure(shortage == Shortage::Memory
                                   ? no_memory(request.path)
                                   : Failure{request.path, "cannot start a worker thread"});
    }

    // Runs a worker's part, or the caller's. Memory that runs out in it (a buffer of the
    // consumer, the strings of an image's open) fails the decode like any other failure: an
    // exception must not leave a worker's thread, nor the calling thread while workers run.
    template <typename Part>
    void guarded(Part part) {
        try {
            part();
        } catch (const std::bad_alloc&) {
            fail_short(Shortage::Memory);
        }
    }
};

// Starts `count` threads running `work(index)`; a thread that cannot start stops the crew.
template <typename Work>
std::vector<std::thread> start_threads(Crew& crew, unsigned first, unsigned count, Work work) {
    std::vector<std::thread> threads;
    for (unsigned index = first; index < count; ++index) {
        try {
            threads.emplace_back(work, index);
        } catch (const std::exception&) {  // system_error, or bad_alloc for the thread's record
            crew.fail_short(Crew::Shortage::Thread);
            break;
        }
    }
    return threads;
}

void join(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) thread.join();
}

// ---- As decoded: ranges from a shared counter, consumed where they were decoded -------------

struct AsDecodedCrew : Crew {
    std::atomic<std::uint32_t> next_range{0};
    std::atomic<std::uint64_t> lowest_failed{UINT64_MAX};
    chd::ErrorCode failed_code = chd::ErrorCode::NoError;  // of lowest_failed, under the mutex
    // The first hunk of the lowest range whose consumer stopped (a write that failed), under
    // the mutex. A failing hunk below it is what one worker would have met first: a worker
    // that wrote a range after that hunk (and so filled the disk) must not change the outcome.
    std::uint64_t lowest_stopped = UINT64_MAX;

    using Crew::Crew;

    void hunk_failed(std::uint32_t hunk, chd::ErrorCode code) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (hunk < lowest_failed) {
            lowest_failed = hunk;
            failed_code = code;
        }
    }
    void consumer_stopped(std::uint32_t first_hunk) {
        const std::lock_guard<std::mutex> lock(mutex);
        lowest_stopped = std::min<std::uint64_t>(lowest_stopped, first_hunk);
        stop = true;
    }

    // Ranges are taken in increasing order, so every range before a failing hunk has been
    // taken by some worker, which finishes it: the lowest failure is always found.
    void work(chd::ChdImage* image) {
        const Buffer buffer = range_buffer(ranges);
        if (!buffer) return fail_short(Shortage::Memory);
        std::vector<std::uint8_t> scratch;
        while (!stop) {
            const std::uint32_t range = next_range++;
            if (range >= ranges.count || ranges.first(range) >= lowest_failed) return;
            std::uint32_t failed = 0;
            chd::ErrorCode code = chd::ErrorCode::NoError;
            if (!decode_range(image, ranges, range, buffer.get(), failed, code))
                return hunk_failed(failed, code);
            if (!consume({ranges.first(range), ranges.size(range), buffer.get(), &scratch}))
                return consumer_stopped(ranges.first(range));
        }
    }
};

DecodeResult decode_as_decoded(const DecodeRequest& request, const Ranges& ranges,
                               const RangeConsumer& consume) {
    AsDecodedCrew crew{request, consume, ranges};
    // The calling thread is worker 0, over the image it opened; the others open their own.
    std::vector<std::thread> threads = start_threads(crew, 1, request.workers, [&crew](unsigned) {
        crew.guarded([&crew] {
            ImageFile own;
            if (auto failure = open_worker_image(crew.request, own))
                return crew.fail(*failure);
            crew.work(own.image);
        });
    });
    crew.guarded([&crew, &request] { crew.work(request.image.image); });
    join(threads);
    if (crew.failed()) return crew.failure_result();
    // Every range below a stopped one was taken before the stop and finished, so a failing
    // hunk below it has been found.
    if (crew.lowest_failed < crew.lowest_stopped)
        return hunk_failure(static_cast<std::uint32_t>(crew.lowest_failed.load()), crew.failed_code);
    if (crew.lowest_stopped != UINT64_MAX) return stopped();
    return {};
}

// ---- In hunk order: worker w decodes ranges w, w + N, ..., the caller consumes in turn ------
//
// Every worker has four slots and fills them in turn (range r lands in slot r mod 4N), so that
// it decodes its next ranges while the caller still consumes an earlier one: with one worker
// the decode and the consumer's work overlap instead of taking turns, and with many a worker
// whose range took long holds up the others less. (Two slots per worker: verify with all 15
// workers on the LZMA bench image 0.89 s; four: 0.85 s; eight: 0.85 s.)
constexpr unsigned SLOTS_PER_WORKER = 4;

// Each slot has its own condition variable, which only its worker and the caller wait on: a
// change wakes the one thread it concerns, not every worker. (With one for all, the needless
// wake-ups, each an interrupt between processors on a virtual machine, more than doubled the
// time of a verify with 15 workers.)
struct Slot {
    enum class State { Empty, Ready, Failed };
    State state = State::Empty;  // under the crew's mutex
    std::condition_variable changed;
    Buffer buffer;
    std::uint32_t failed_hunk = 0;
    chd::ErrorCode code = chd::ErrorCode::NoError;
};

struct InOrderCrew : Crew {
    std::unique_ptr<Slot[]> slots;
    unsigned slot_count = 0;

    using Crew::Crew;

    Slot& slot_of(std::uint32_t range) { return slots[range % slot_count]; }

    void wake_all() {
        for (unsigned i = 0; i < slot_count; ++i) slots[i].changed.notify_all();
    }

    void work(unsigned index) {
        guarded([this, index] { work_ranges(index); });
        if (stop) wake_all();
    }

    void work_ranges(unsigned index) {
        ImageFile own;
        if (auto opened = open_worker_image(request, own)) {
            fail(*opened);
            return wake_all();
        }
        for (std::uint32_t range = index; range < ranges.count; range += request.workers) {
            Slot& slot = slot_of(range);
            {
                std::unique_lock<std::mutex> lock(mutex);
                slot.changed.wait(lock, [&] { return stop || slot.state == Slot::State::Empty; });
                if (stop) return;
            }
            std::uint32_t failed = 0;
            chd::ErrorCode code = chd::ErrorCode::NoError;
            const bool decoded = decode_range(own.image, ranges, range, slot.buffer.get(), failed, code);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                slot.failed_hunk = failed;
                slot.code = code;
                slot.state = decoded ? Slot::State::Ready : Slot::State::Failed;
            }
            slot.changed.notify_all();
            if (!decoded) return;  // nothing after a failure is consumed
        }
    }

    DecodeResult consume_in_order() {
        std::vector<std::uint8_t> scratch;
        for (std::uint32_t range = 0; range < ranges.count; ++range) {
            Slot& slot = slot_of(range);
            {
                std::unique_lock<std::mutex> lock(mutex);
                slot.changed.wait(lock, [&] { return stop || slot.state != Slot::State::Empty; });
                if (failed()) return failure_result();
                if (slot.state == Slot::State::Failed) return hunk_failure(slot.failed_hunk, slot.code);
            }
            if (!consume({ranges.first(range), ranges.size(range), slot.buffer.get(), &scratch}))
                return stopped();
            {
                const std::lock_guard<std::mutex> lock(mutex);
                slot.state = Slot::State::Empty;
            }
            slot.changed.notify_all();
        }
        return {};
    }
};

DecodeResult decode_in_order(const DecodeRequest& request, const Ranges& ranges,
                             const RangeConsumer& consume) {
    InOrderCrew crew{request, consume, ranges};
    crew.slot_count = SLOTS_PER_WORKER * request.workers;
    crew.slots.reset(new (std::nothrow) Slot[crew.slot_count]);
    if (!crew.slots) return general_failure(no_memory(request.path));
    for (unsigned i = 0; i < crew.slot_count; ++i) {
        crew.slots[i].buffer = range_buffer(ranges);
        if (!crew.slots[i].buffer) return general_failure(no_memory(request.path));
    }
    std::vector<std::thread> threads =
        start_threads(crew, 0, request.workers, [&crew](unsigned index) { crew.work(index); });
    // A worker may be failing already; consume_in_order reads the failure under the mutex.
    // Memory that runs out in the consumer is such a failure too, reported once the workers
    // are done.
    std::optional<DecodeResult> result;
    crew.guarded([&crew, &result] { result = crew.consume_in_order(); });
    {
        const std::lock_guard<std::mutex> lock(crew.mutex);
        crew.stop = true;
    }
    crew.wake_all();
    join(threads);
    return result ? std::move(*result) : crew.failure_result();
}

}  // namespace

DecodeResult decode_hunks(const DecodeRequest& request, const RangeConsumer& consume) {
    // A worker of the in-order delivery holds SLOTS_PER_WORKER ranges, so they are as much
    // smaller.
    const bool in_order = request.delivery == Delivery::InHunkOrder;
    const Ranges ranges = ranges_of(request.hunks, request.image.header().hunk_size,
                                    in_order ? RANGE_BYTES / SLOTS_PER_WORKER : RANGE_BYTES);
    DecodeRequest fitted = request;
    // More workers than ranges would only open images that decode nothing, and more than
    // the buffer budget holds only take memory.
    const std::uint64_t worker_bytes = std::uint64_t(in_order ? SLOTS_PER_WORKER : 1) *
                                       ranges.per_range * ranges.hunk_size;
    const std::uint64_t affordable = WORKERS_BUFFER_BYTES / worker_bytes;
    const auto most = static_cast<unsigned>(std::min<std::uint64_t>(ranges.count, affordable));
    fitted.workers = std::clamp(request.workers, 1u, std::max(most, 1u));
    if (in_order) return decode_in_order(fitted, ranges, consume);
    if (fitted.workers == 1) return decode_on_caller(fitted, ranges, consume);
    return decode_as_decoded(fitted, ranges, consume);
}

std::optional<Failure> decode_failure(const std::string& path, const DecodeResult& decoded) {
    switch (decoded.outcome) {
        case DecodeResult::Outcome::Done:
            return std::nullopt;
        case DecodeResult::Outcome::HunkFailed:
            return Failure{path, "hunk " + std::to_string(decoded.hunk) + ": " +
                                     error_message(decoded.code)};
        case DecodeResult::Outcome::Failed:
            return decoded.failure;
        case DecodeResult::Outcome::Stopped:
            break;
    }
    return Failure{path, "stopped"};
}

unsigned worker_count(unsigned requested) {
    if (requested != 0) return requested;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::uint64_t bytes_within(const HunkRange& range, std::uint32_t hunk_size, std::uint64_t limit) {
    const std::uint64_t offset = std::uint64_t(range.first) * hunk_size;
    if (offset >= limit) return 0;
    return std::min<std::uint64_t>(std::uint64_t(range.count) * hunk_size, limit - offset);
}

std::optional<std::uint32_t> hunks_covering(const chd::ImageHeader& header, std::uint64_t bytes) {
    // Rounded up without adding to `bytes`, which comes from the header and may be near 2^64.
    const std::uint64_t hunks = bytes / header.hunk_size + (bytes % header.hunk_size != 0);
    if (hunks > header.hunk_count) return std::nullopt;
    return static_cast<std::uint32_t>(hunks);
}

}  // namespace cli
