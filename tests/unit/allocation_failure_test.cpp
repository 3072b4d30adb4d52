// SPDX-License-Identifier: BSD-3-Clause
// Every heap allocation of an image's life made to fail, one at a time.
//
// This program replaces the C library's allocator (malloc, calloc, realloc, free and the aligned
// forms), as glibc allows, with a thin layer over glibc's own that counts the blocks alive and
// can make the n-th allocation from a chosen point fail with ENOMEM. operator new draws on
// malloc, so new (std::nothrow) fails too, and so do the allocations that zlib, libdeflate, the
// LZMA SDK, zstd and libFLAC make, some of them only while decoding.
//
// For each image of the table, a run opens it (and its parent), reads its header, precaches it
// where the case says so, reads every hunk and one metadata entry, and closes it. The sweep
// makes allocation 1 of the run fail, then allocation 2, and so on, until a run ends without
// reaching the failing allocation. In every run:
//  * a call during which no allocation failed gives what it gives without failures;
//  * a call during which one failed gives NoError with the right bytes, or one of the codes
//    that such a failure may give, and the open leaves the caller's place unwritten;
//  * a hunk read that failed so gives the right bytes when it is asked again, and so do all
//    later hunks: the codec states a failure interrupted are still sound;
//  * the byte sources are closed as the library's interface says, and after the close every
//    block and descriptor the run took is given back.
//
// The sanitizers bring their own allocators, so the sanitizer builds leave this program out.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "chd/chd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/memory_source.h"
#include "support/sweep_images.h"
#include "support/temp_file.h"

// ---- The allocator ---------------------------------------------------------------------------

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Constant-initialised, so usable by the first allocation of the process.
std::atomic<long> live_blocks{0};
std::atomic<long> allocation_calls{0};
std::atomic<long> failing_call{0};  // 0: none; else the number of the call that fails
std::atomic<bool> failure_reached{false};

// Called once per allocation request; true when this one is to fail.
bool fail_this_call() {
    const long call = allocation_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (call != failing_call.load(std::memory_order_relaxed)) return false;
    failing_call.store(0, std::memory_order_relaxed);
    failure_reached.store(true, std::memory_order_relaxed);
    errno = ENOMEM;
    return true;
}

void* counted(void* block) {
    if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* aligned_block(std::size_t alignment, std::size_t size) {
    if (fail_this_call()) return nullptr;
    return counted(__libc_memalign(alignment, size));
}

// The n-th allocation from now on fails (n >= 1); 0 disarms.
void arm(long n) {
    failure_reached.store(false, std::memory_order_relaxed);
    failing_call.store(n == 0 ? 0 : allocation_calls.load(std::memory_order_relaxed) + n,
                       std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    if (fail_this_call()) return nullptr;
    return counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    if (fail_this_call()) return nullptr;
    return counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (fail_this_call()) return nullptr;
    return __libc_realloc(block, size);  // the block stays one block, moved or not
}

void free(void* block) noexcept {
    if (block == nullptr) return;
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return aligned_block(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return aligned_block(alignment, size);
}

int posix_memalign(void** place, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = aligned_block(alignment, size);
    if (block == nullptr) return ENOMEM;
    *place = block;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    return aligned_block(std::size_t(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) noexcept {
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    return aligned_block(page, (size + page - 1) / page * page);
}

}  // extern "C"

// ---- The images ------------------------------------------------------------------------------

using namespace chd;

namespace {

using namespace testimg;

enum class Access { Source, Callbacks, Path };

struct Case : SweepImage {
    Access access = Access::Source;
    bool precache = false;
};

Case case_of(SweepImage image) {
    Case c;
    static_cast<SweepImage&>(c) = std::move(image);
    return c;
}

// The LZMA and Zstandard set-ups report every failure, exhausted memory too, as
// DecompressionError; so do the CD codecs built on them.
bool setup_says_decompression(const SweepImage& image) {
    return std::any_of(image.compressors.begin(), image.compressors.end(), [](std::uint32_t codec) {
        return codec == CODEC_LZMA || codec == CODEC_ZSTD || codec == CODEC_CDLZ ||
               codec == CODEC_CDZS;
    });
}

std::vector<Case> sweep_cases() {
    std::vector<Case> cases;
    for (SweepImage& image : every_sweep_image()) cases.push_back(case_of(std::move(image)));

    Case callbacks = case_of(cd_sweep_image("cdlz", CODEC_CDLZ));
    callbacks.name += ", through callbacks";
    callbacks.access = Access::Callbacks;
    cases.push_back(callbacks);
    Case path = case_of(disk_sweep_image(4, CODEC_ZLIB));
    path.name += ", from a path";
    path.access = Access::Path;
    cases.push_back(path);
    for (Case precached : {case_of(v5_sweep_image("zstd", CODEC_ZSTD)),
                           case_of(cd_sweep_image("cdfl", CODEC_CDFL)),
                           case_of(v5_sweep_image("uncompressed", CODEC_NONE))}) {
        precached.name += ", precached";
        precached.precache = true;
        cases.push_back(precached);
    }
    return cases;
}

// ---- One run ---------------------------------------------------------------------------------

// The metadata entry 0 of an image as one run read it.
struct MetadataRead {
    ErrorCode result = ErrorCode::NoError;
    std::uint32_t length = 0;
    std::uint32_t tag = 0;
    std::uint8_t bytes[64] = {};
};

// The first thing a run found wrong. Filled while the failure may still be armed, so it holds
// nothing that allocates; the message is made afterwards.
struct Problem {
    const char* call = nullptr;
    const char* what = nullptr;
    long hunk = -1;
    ErrorCode code = ErrorCode::NoError;
};

struct Outcome {
    bool reached = false;  // the failing allocation was requested
    Problem problem;
    MetadataRead metadata;
};

class ImageRun {
public:
    ImageRun(const Case& c, const std::string& path, const MetadataRead* expected_metadata)
        : c_(c), path_(path), expected_metadata_(expected_metadata) {
        source_.data = c.image;
        parent_source_.data = c.parent;
        callbacks_ = memory_callbacks(&source_);
        buffer_.resize(c.hunks.empty() ? 1 : c.hunks[0].size());
    }

    // With n = 0 nothing fails: the reference run.
    Outcome go(long n) {
        const long live_before = live_blocks.load();
        const int descriptors_before = open_descriptors();
        arm(n);
        steps();
        outcome_.reached = failure_reached.load();
        arm(0);
        if (live_blocks.load() != live_before)
            note("the run", "left heap blocks behind (or released some it did not take)");
        if (open_descriptors() != descriptors_before) note("the run", "left a descriptor open");
        return outcome_;
    }

private:
    void note(const char* call, const char* what, long hunk = -1,
              ErrorCode code = ErrorCode::NoError) {
        if (outcome_.problem.what == nullptr) outcome_.problem = Problem{call, what, hunk, code};
    }

    // Runs `call`, and tells whether the armed allocation failed inside it.
    template <class Call>
    ErrorCode watched(Call call, bool& failed_inside) {
        const bool before = failure_reached.load();
        const ErrorCode result = call();
        failed_inside = !before && failure_reached.load();
        return result;
    }

    // A code from a call in which an allocation failed: among `allowed`, or a defect.
    bool judge(const char* call, ErrorCode result, bool failed_inside,
               std::initializer_list<ErrorCode> allowed, long hunk = -1) {
        if (result == ErrorCode::NoError) return true;
        if (!failed_inside) {
            note(call, "failed although no allocation failed", hunk, result);
            return false;
        }
        for (ErrorCode code : allowed)
            if (result == code) return false;
        note(call, "gave a code that exhausted memory does not explain", hunk, result);
        return false;
    }

    // Opens an image; on failure checks that the place is untouched and the source was closed
    // exactly when the record existed.
    ChdImage* open(bool parent, ChdImage* given_parent, bool& closed_parent) {
        const char* call = parent ? "open of the parent" : "open";
        MemorySource& source = parent ? parent_source_ : source_;
        ChdImage* const untouched = reinterpret_cast<ChdImage*>(&buffer_);  // no image
        ChdImage* image = untouched;
        const long first_call = allocation_calls.load() + 1;
        const long failing = failing_call.load();
        bool failed_inside = false;
        const ErrorCode result = watched(
            [&] {
                if (parent || c_.access == Access::Source)
                    return image_open_source(&memory_source_ops, &source, OpenMode::Read,
                                             given_parent, &image);
                if (c_.access == Access::Callbacks)
                    return image_open_callbacks(&callbacks_, OpenMode::Read, given_parent, &image);
                return image_open_path(path_.c_str(), OpenMode::Read, given_parent, &image);
            },
            failed_inside);
        closed_parent = false;
        if (result == ErrorCode::NoError) {
            if (image == untouched || image_header(image) == nullptr)
                note(call, "succeeded without giving an image");
            return image;
        }
        // A stream the path open cannot get counts as a file it cannot open.
        const bool from_path = !parent && c_.access == Access::Path;
        const ErrorCode setup = setup_says_decompression(c_) && !parent
                                    ? ErrorCode::DecompressionError
                                    : ErrorCode::OutOfMemory;
        judge(call, result, failed_inside,
              {ErrorCode::OutOfMemory, setup, from_path ? ErrorCode::FileNotFound : setup});
        if (image != untouched) note(call, "wrote the caller's place although it failed");
        if (!from_path) {
            // The record is the first allocation of an open from memory: until it exists the
            // open takes nothing over.
            const bool record_exists = failing != first_call;
            if (source.close_calls != (record_exists ? 1 : 0))
                note(call, "did not close the source exactly when the record existed");
            closed_parent = record_exists;
            if (given_parent != nullptr &&
                parent_source_.close_calls != (record_exists ? 1 : 0))
                note(call, "did not close the parent exactly when the record existed");
        }
        return nullptr;
    }

    void read_hunks(ChdImage* image) {
        for (std::uint32_t i = 0; i < c_.hunks.size(); ++i) {
            const Bytes& expected = c_.hunks[i];
            bool failed_inside = false;
            std::memset(buffer_.data(), 0xEE, buffer_.size());
            const ErrorCode result =
                watched([&] { return image_read_hunk(image, i, buffer_.data()); }, failed_inside);
            if (!judge("hunk read", result, failed_inside,
                       {ErrorCode::OutOfMemory, ErrorCode::DecompressionError}, i)) {
                if (outcome_.problem.what != nullptr) return;
                // The failure is spent: the same hunk must read now.
                std::memset(buffer_.data(), 0xEE, buffer_.size());
                const ErrorCode again = image_read_hunk(image, i, buffer_.data());
                if (again != ErrorCode::NoError) {
                    note("hunk read after a failed one", "failed", i, again);
                    return;
                }
            }
            if (std::memcmp(buffer_.data(), expected.data(), expected.size()) != 0) {
                note(result == ErrorCode::NoError ? "hunk read" : "hunk read after a failed one",
                     "gave wrong bytes", i);
                return;
            }
        }
    }

    void read_metadata(ChdImage* image) {
        MetadataRead& m = outcome_.metadata;
        bool failed_inside = false;
        m.result = watched(
            [&] {
                return image_metadata(image, METADATA_ANY_TAG, 0, m.bytes, sizeof m.bytes,
                                      &m.length, &m.tag, nullptr);
            },
            failed_inside);
        if (expected_metadata_ == nullptr) return;
        const MetadataRead& e = *expected_metadata_;
        if (m.result != e.result || m.length != e.length || m.tag != e.tag ||
            std::memcmp(m.bytes, e.bytes, sizeof m.bytes) != 0)
            note("metadata read", "gave another result than without failures", -1, m.result);
    }

    void steps() {
        if (c_.access == Access::Path) {
            ImageHeader header{};
            bool failed_inside = false;
            const ErrorCode result =
                watched([&] { return image_read_header_path(path_.c_str(), &header); },
                        failed_inside);
            if (judge("header read from the path", result, failed_inside,
                      {ErrorCode::FileNotFound, ErrorCode::OutOfMemory}) &&
                header.hunk_count != c_.hunks.size())
                note("header read from the path", "gave the wrong hunk count");
        }

        ChdImage* parent = nullptr;
        if (!c_.parent.empty()) {
            bool unused = false;
            parent = open(true, nullptr, unused);
            if (parent == nullptr) return;
        }
        bool closed_parent = false;
        ChdImage* image = open(false, parent, closed_parent);
        if (image == nullptr) {
            if (parent != nullptr && !closed_parent) image_close(parent);
            return;
        }

        const ImageHeader* header = image_header(image);
        if (header == nullptr || header->hunk_count != c_.hunks.size())
            note("header", "is missing or gives the wrong hunk count");

        if (c_.precache) {
            bool failed_inside = false;
            const ErrorCode result = watched([&] { return image_precache(image); }, failed_inside);
            if (!judge("precache", result, failed_inside, {ErrorCode::OutOfMemory}) &&
                outcome_.problem.what == nullptr) {
                const ErrorCode again = image_precache(image);
                if (again != ErrorCode::NoError) note("precache after a failed one", "failed", -1, again);
            }
        }
        if (outcome_.problem.what == nullptr) read_hunks(image);
        read_metadata(image);

        image_close(image);
        if (c_.access != Access::Path && source_.close_calls != 1)
            note("close", "did not close the source exactly once");
        if (!c_.parent.empty() && parent_source_.close_calls != 1)
            note("close", "did not close the parent's source exactly once");
    }

    const Case& c_;
    const std::string& path_;
    const MetadataRead* expected_metadata_;
    MemorySource source_;
    MemorySource parent_source_;
    SourceCallbacks callbacks_{};
    Bytes buffer_;
    Outcome outcome_;
};

std::string describe(const Problem& p) {
    std::string text = std::string(p.call) + " " + p.what;
    if (p.hunk >= 0) text += " (hunk " + std::to_string(p.hunk) + ")";
    if (p.code != ErrorCode::NoError) text += ": code " + std::to_string(int(p.code));
    return text;
}

// valgrind puts its own allocator in place of the one this program defines.
bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
#endif
}

// More allocations than any run of these small images makes.
constexpr long MAX_RUN_ALLOCATIONS = 5000;

}  // namespace

TEST(AllocationFailure, EveryAllocationOfAnImageLifeFailsCleanly) {
    if (under_valgrind())
        GTEST_SKIP() << "valgrind replaces this program's allocator, so no allocation can be made "
                        "to fail; valgrind's own leak check covers the normal paths";
    const long calls_before = allocation_calls.load();
    const std::vector<Case> cases = sweep_cases();
    ASSERT_GT(allocation_calls.load(), calls_before) << "the allocator of this program is not in use";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFile file(c.image);
        // The first run warms up what the libraries set up once per process, and gives the
        // metadata the image reads as; without failures everything must work.
        const Outcome reference = ImageRun(c, file.path, nullptr).go(0);
        ASSERT_EQ(reference.problem.what, nullptr) << "without failures: " << describe(reference.problem);
        const Outcome second = ImageRun(c, file.path, &reference.metadata).go(0);
        ASSERT_EQ(second.problem.what, nullptr) << "without failures: " << describe(second.problem);

        long n = 1;
        for (; n <= MAX_RUN_ALLOCATIONS; ++n) {
            const Outcome outcome = ImageRun(c, file.path, &reference.metadata).go(n);
            if (outcome.problem.what != nullptr) {
                ADD_FAILURE() << c.name << ", allocation " << n << " failing: "
                              << describe(outcome.problem);
                break;
            }
            if (!outcome.reached) break;
        }
        EXPECT_LE(n, MAX_RUN_ALLOCATIONS) << "the runs never stopped reaching the failure";
        EXPECT_GT(n, 1) << "the image's life allocated nothing";
    }
}
