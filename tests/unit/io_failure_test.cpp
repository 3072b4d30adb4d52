// SPDX-License-Identifier: BSD-3-Clause
// Every call of an image's byte source made to fail, one at a time.
//
// The images of the table are read through a byte-source table of this program's own, over
// bytes in memory, which counts every size, seek and read of the image and of its parent in
// one sequence and can make the n-th of them fail: a size of -1, a seek that returns -1, or a
// read that stops halfway. A run reads the header alone, opens the image (and its parent),
// precaches it where the case says so, reads every hunk, looks up the first metadata entry
// and the one after the last, and closes it. The sweep makes call 1 of the run fail, then
// call 2, and so on, until a run ends without reaching the failing call. In every run:
//  * a call during which no source call failed gives what it gives without failures;
//  * a call during which one failed gives NoError with the right results, or a code the
//    container gives for that failure: InvalidFile for a size; ReadError for the header and
//    the map, or InvalidFile for the end marker of a version 1-4 map; ReadError for the
//    precache and the bytes of a hunk; ReadError for the data of a metadata entry or
//    MetadataNotFound for an entry header, and always MetadataNotFound after the last entry;
//  * the header-only read never closes the source, and leaves the header alone on failure;
//  * a failed open leaves the caller's place unwritten and has closed the source and the
//    parent; an image that opened has the header of a run without failures (versions 1 to 4
//    may take another unit size: the guess from the metadata then found nothing);
//  * after a failed hunk read the same hunk, and every later one, read right;
//  * each source is closed exactly once.
// What the failed paths leave on the heap is for valgrind's leak check (scripts/memcheck) and
// the sanitizer builds to find: this program keeps the C library's allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "chd/chd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/sweep_images.h"

using namespace chd;

namespace {

using namespace testimg;

// ---- The byte source -------------------------------------------------------------------------

// One sequence of numbered calls shared by an image's source and its parent's.
enum class Call { Size, Seek, Read };

struct CallCounter {
    long calls = 0;
    long failing = 0;  // 0: none; else the number of the call that fails
    bool reached = false;
    Call failed = Call::Size;  // which operation failed, once one has

    bool fail_now(Call call) {
        if (++calls != failing) return false;
        reached = true;
        failed = call;
        return true;
    }
};

struct FaultySource {
    const Bytes* data = nullptr;
    CallCounter* counter = nullptr;
    std::uint64_t position = 0;
    int close_calls = 0;
};

std::int64_t faulty_size(void* handle) {
    auto* s = static_cast<FaultySource*>(handle);
    if (s->counter->fail_now(Call::Size)) return -1;
    return std::int64_t(s->data->size());
}

std::uint64_t faulty_read(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                          void* handle) {
    auto* s = static_cast<FaultySource*>(handle);
    if (item_size == 0) return 0;
    const std::uint64_t size = s->data->size();
    const std::uint64_t available = s->position < size ? size - s->position : 0;
    std::uint64_t items = std::min(item_count, available / item_size);
    if (s->counter->fail_now(Call::Read))
        items /= 2;  // the read stops halfway, as a failing disk's does
    if (items != 0) std::memcpy(buffer, s->data->data() + s->position, items * item_size);
    s->position += items * item_size;
    return items;
}

std::int32_t faulty_close(void* handle) {
    ++static_cast<FaultySource*>(handle)->close_calls;
    return 0;
}

std::int32_t faulty_seek(void* handle, std::int64_t offset, std::int32_t origin) {
    auto* s = static_cast<FaultySource*>(handle);
    if (s->counter->fail_now(Call::Seek)) return -1;
    std::int64_t base = 0;
    if (origin == 1) base = std::int64_t(s->position);
    if (origin == 2) base = std::int64_t(s->data->size());
    if (base + offset < 0) return -1;
    s->position = std::uint64_t(base + offset);
    return 0;
}

const ByteSourceOps faulty_ops = {faulty_size, faulty_read, faulty_close, faulty_seek};

// The same source behind a caller's callbacks; the callbacks structure comes first.
struct FaultyCallbacks {
    SourceCallbacks callbacks;
    FaultySource* source;
};

FaultySource* of(SourceCallbacks* c) { return reinterpret_cast<FaultyCallbacks*>(c)->source; }

FaultyCallbacks faulty_callbacks(FaultySource* source) {
    FaultyCallbacks f{};
    f.source = source;
    f.callbacks.size = [](SourceCallbacks* c) { return faulty_size(of(c)); };
    f.callbacks.read = [](void* buffer, std::uint64_t size, std::uint64_t count,
                          SourceCallbacks* c) { return faulty_read(buffer, size, count, of(c)); };
    f.callbacks.close = [](SourceCallbacks* c) { return faulty_close(of(c)); };
    f.callbacks.seek = [](SourceCallbacks* c, std::int64_t offset, std::int32_t origin) {
        return faulty_seek(of(c), offset, origin);
    };
    return f;
}

// ---- The images ------------------------------------------------------------------------------

struct Case : SweepImage {
    bool callbacks = false;  // opened through image_open_callbacks
    bool precache = false;
};

Case case_of(SweepImage image) {
    Case c;
    static_cast<SweepImage&>(c) = std::move(image);
    return c;
}

std::vector<Case> sweep_cases() {
    std::vector<Case> cases;
    for (SweepImage& image : every_sweep_image()) cases.push_back(case_of(std::move(image)));
    Case callbacks = case_of(cd_sweep_image("cdlz", CODEC_CDLZ));
    callbacks.name += ", through callbacks";
    callbacks.callbacks = true;
    cases.push_back(callbacks);
    for (Case precached : {case_of(v5_sweep_image("zstd", CODEC_ZSTD)),
                           case_of(v5_sweep_image("uncompressed", CODEC_NONE)),
                           case_of(cd_sweep_image("cdfl", CODEC_CDFL)),
                           case_of(disk_sweep_image(4, CODEC_ZLIB))}) {
        precached.name += ", precached";
        precached.precache = true;
        cases.push_back(precached);
    }
    return cases;
}

// ---- One run ---------------------------------------------------------------------------------

struct MetadataRead {
    ErrorCode result = ErrorCode::NoError;
    std::uint32_t length = 0;
    std::uint32_t tag = 0;
    std::uint8_t flags = 0;
    std::uint8_t bytes[64] = {};

    bool operator==(const MetadataRead& o) const {
        return result == o.result && length == o.length && tag == o.tag && flags == o.flags &&
               std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
    }
};

// What a run gives; the reference run's is what every other one is held to.
struct Outcome {
    bool reached = false;
    std::string problem;  // the first thing found wrong; empty: none
    ImageHeader header{};
    MetadataRead first;         // metadata entry 0 of any tag
    MetadataRead past;          // the entry after the last one
    std::uint32_t entries = 0;  // counted by a run without failures
};

bool same_header(const ImageHeader& a, const ImageHeader& b, bool unit_size_may_differ) {
    ImageHeader x = a, y = b;
    x.raw_map = y.raw_map = nullptr;
    if (unit_size_may_differ) {  // and the unit count that follows from it
        x.unit_size = y.unit_size;
        x.unit_count = y.unit_count;
    }
    return std::memcmp(&x, &y, sizeof x) == 0;
}

class ImageRun {
public:
    ImageRun(const Case& c, const Outcome* reference) : c_(c), reference_(reference) {
        source_ = {&c.image, &counter_, 0, 0};
        parent_source_ = {&c.parent, &counter_, 0, 0};
        callbacks_ = faulty_callbacks(&source_);
        buffer_.resize(c.hunks.empty() ? 1 : c.hunks[0].size());
    }

    Outcome go(long n) {
        counter_.failing = n;
        steps();
        outcome_.reached = counter_.reached;
        return outcome_;
    }

private:
    void note(const std::string& what) {
        if (outcome_.problem.empty()) outcome_.problem = what;
    }

    // Runs `call`; tells whether a source call failed inside it.
    template <class Call>
    ErrorCode watched(Call call, bool& failed_inside) {
        const bool before = counter_.reached;
        const ErrorCode result = call();
        failed_inside = !before && counter_.reached;
        return result;
    }

    // A failure result is right only when a source call failed inside and it is allowed.
    bool judge(const std::string& call, ErrorCode result, bool failed_inside,
               std::initializer_list<ErrorCode> allowed) {
        if (result == ErrorCode::NoError) return true;
        if (!failed_inside) {
            note(call + " failed with code " + std::to_string(int(result)) +
                 " although no source call failed");
            return false;
        }
        for (ErrorCode code : allowed)
            if (result == code) return false;
        note(call + " gave code " + std::to_string(int(result)) +
             ", which a failing source call does not give there");
        return false;
    }

    ChdImage* open(bool parent, ChdImage* given_parent) {
        const std::string call = parent ? "the open of the parent" : "the open";
        FaultySource& source = parent ? parent_source_ : source_;
        ChdImage* const untouched = reinterpret_cast<ChdImage*>(&buffer_);
        ChdImage* image = untouched;
        bool failed_inside = false;
        const ErrorCode result = watched(
            [&] {
                if (!parent && c_.callbacks)
                    return image_open_callbacks(&callbacks_.callbacks, OpenMode::Read, given_parent,
                                                &image);
                return image_open_source(&faulty_ops, &source, OpenMode::Read, given_parent,
                                         &image);
            },
            failed_inside);
        if (result == ErrorCode::NoError) {
            if (image == untouched || image_header(image) == nullptr) {
                note(call + " succeeded without giving an image");
                return nullptr;
            }
            return image;
        }
        // A size that fails is a file without one; a seek or read, of the header or the map,
        // cannot be read, except at the end marker of a version 1-4 map, which is then absent.
        if (failed_inside && counter_.failed == Call::Size)
            judge(call, result, failed_inside, {ErrorCode::InvalidFile});
        else
            judge(call, result, failed_inside, {ErrorCode::InvalidFile, ErrorCode::ReadError});
        if (image != untouched) note(call + " wrote the caller's place although it failed");
        if (source.close_calls != 1) note(call + " failed without closing its source once");
        if (given_parent != nullptr && parent_source_.close_calls != 1)
            note(call + " failed without closing the parent once");
        return nullptr;
    }

    void read_hunks(ChdImage* image) {
        for (std::uint32_t i = 0; i < c_.hunks.size(); ++i) {
            const std::string call = "the read of hunk " + std::to_string(i);
            bool failed_inside = false;
            std::memset(buffer_.data(), 0xEE, buffer_.size());
            ErrorCode result =
                watched([&] { return image_read_hunk(image, i, buffer_.data()); }, failed_inside);
            if (!judge(call, result, failed_inside, {ErrorCode::ReadError})) {
                if (!outcome_.problem.empty()) return;
                // The failure is spent: the same hunk must read now.
                std::memset(buffer_.data(), 0xEE, buffer_.size());
                result = image_read_hunk(image, i, buffer_.data());
                if (result != ErrorCode::NoError) {
                    note(call + " after a failed one gave code " + std::to_string(int(result)));
                    return;
                }
            }
            if (std::memcmp(buffer_.data(), c_.hunks[i].data(), c_.hunks[i].size()) != 0) {
                note(call + " gave wrong bytes");
                return;
            }
        }
    }

    MetadataRead metadata(ChdImage* image, std::uint32_t index, bool& failed_inside) {
        MetadataRead m;
        m.result = watched(
            [&] {
                return image_metadata(image, METADATA_ANY_TAG, index, m.bytes, sizeof m.bytes,
                                      &m.length, &m.tag, &m.flags);
            },
            failed_inside);
        return m;
    }

    void read_metadata(ChdImage* image) {
        bool failed_inside = false;
        outcome_.first = metadata(image, 0, failed_inside);
        // The run without failures counts the entries; the others look up the one after them.
        if (reference_ == nullptr) {
            std::uint8_t probe[1];
            while (outcome_.entries < 8 &&
                   image_metadata(image, METADATA_ANY_TAG, outcome_.entries, probe, 0, nullptr,
                                  nullptr, nullptr) == ErrorCode::NoError)
                ++outcome_.entries;
        }
        bool past_failed = false;
        outcome_.past = metadata(
            image, reference_ != nullptr ? reference_->entries : outcome_.entries, past_failed);
        if (reference_ == nullptr) return;
        if (!(outcome_.first == reference_->first) &&
            !(failed_inside && (outcome_.first.result == ErrorCode::MetadataNotFound ||
                                outcome_.first.result == ErrorCode::ReadError)))
            note("the lookup of metadata entry 0 gave code " +
                 std::to_string(int(outcome_.first.result)) +
                 ", not that of a run without failures");
        if (outcome_.past.result != ErrorCode::MetadataNotFound)
            note("the lookup of the entry after the last gave code " +
                 std::to_string(int(outcome_.past.result)));
    }

    // The header alone, read without opening: it never closes the source.
    void read_header_only() {
        ImageHeader header{};
        header.version = 0xEEEEEEEE;  // stays so unless the read succeeds
        bool failed_inside = false;
        const ErrorCode result = watched(
            [&] {
                if (c_.callbacks)
                    return image_read_header_callbacks(&callbacks_.callbacks, &header);
                return image_read_header_source(&faulty_ops, &source_, &header);
            },
            failed_inside);
        if (source_.close_calls != 0) note("the header-only read closed the source");
        if (result == ErrorCode::NoError) {
            if (reference_ != nullptr &&
                !same_header(header, reference_->header, failed_inside && header.version < 5))
                note("the header-only read gave another header than the open without failures");
            return;
        }
        if (failed_inside && counter_.failed == Call::Size)
            judge("the header-only read", result, failed_inside, {ErrorCode::InvalidFile});
        else
            judge("the header-only read", result, failed_inside, {ErrorCode::ReadError});
        if (header.version != 0xEEEEEEEE)
            note("the header-only read wrote the header although it failed");
    }

    void steps() {
        read_header_only();
        if (!outcome_.problem.empty()) return;
        ChdImage* parent = nullptr;
        if (!c_.parent.empty()) {
            parent = open(true, nullptr);
            if (parent == nullptr) return;
        }
        ChdImage* image = open(false, parent);
        if (image == nullptr) return;

        bool failed_in_open = counter_.reached;
        outcome_.header = *image_header(image);
        if (reference_ != nullptr && !same_header(outcome_.header, reference_->header,
                                                  failed_in_open && outcome_.header.version < 5))
            note("the open gave another header than without failures");

        if (c_.precache) {
            bool failed_inside = false;
            const ErrorCode result = watched([&] { return image_precache(image); }, failed_inside);
            if (!judge("the precache", result, failed_inside, {ErrorCode::ReadError}) &&
                outcome_.problem.empty()) {
                const ErrorCode again = image_precache(image);
                if (again != ErrorCode::NoError)
                    note("the precache after a failed one gave code " + std::to_string(int(again)));
            }
        }
        if (outcome_.problem.empty()) read_hunks(image);
        read_metadata(image);

        image_close(image);
        if (source_.close_calls != 1) note("the close did not close the source exactly once");
        if (!c_.parent.empty() && parent_source_.close_calls != 1)
            note("the close did not close the parent's source exactly once");
    }

    const Case& c_;
    const Outcome* reference_;
    CallCounter counter_;
    FaultySource source_;
    FaultySource parent_source_;
    FaultyCallbacks callbacks_{};
    Bytes buffer_;
    Outcome outcome_;
};

// More source calls than any run of these small images makes.
constexpr long MAX_RUN_CALLS = 2000;

}  // namespace

TEST(IoFailure, EverySourceCallOfAnImageLifeFailsCleanly) {
    for (const Case& c : sweep_cases()) {
        SCOPED_TRACE(c.name);
        // The first run warms up what the libraries set up once per process.
        (void)ImageRun(c, nullptr).go(0);
        const Outcome reference = ImageRun(c, nullptr).go(0);
        ASSERT_EQ(reference.problem, "") << "without failures";
        ASSERT_EQ(reference.first.result, ErrorCode::NoError) << "the image has no metadata";
        const Outcome second = ImageRun(c, &reference).go(0);
        ASSERT_EQ(second.problem, "") << "without failures";
        ASSERT_FALSE(second.reached);

        long n = 1;
        for (; n <= MAX_RUN_CALLS; ++n) {
            const Outcome outcome = ImageRun(c, &reference).go(n);
            if (!outcome.problem.empty()) {
                ADD_FAILURE() << c.name << ", source call " << n << " failing: " << outcome.problem;
                break;
            }
            if (!outcome.reached) break;
        }
        EXPECT_LE(n, MAX_RUN_CALLS) << "the runs never stopped reaching the failure";
        EXPECT_GT(n, 1) << "the image's life made no source call";
    }
}
