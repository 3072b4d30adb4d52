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

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/sample_data.h"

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

struct Case {
    std::string name;
    Bytes image;
    std::vector<Bytes> hunks;  // what each hunk reads as
    Bytes parent;              // empty: none
    bool callbacks = false;    // opened through image_open_callbacks
    bool precache = false;
};

constexpr std::uint32_t HUNK = 4096;
constexpr std::uint32_t CD_FRAMES_PER_HUNK = 4;

// 16-bit stereo samples of a tone, little-endian.
Bytes audio_sample(std::size_t length, double pitch) {
    Bytes bytes(length);
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        const auto value = std::uint16_t(std::int16_t(8000.0 * std::sin(double(i / 4) * pitch)));
        bytes[i] = bytes[i + 2] = std::uint8_t(value & 0xFF);
        bytes[i + 1] = bytes[i + 3] = std::uint8_t(value >> 8);
    }
    return bytes;
}

std::vector<Bytes> data_of(const ImageRecipe& recipe) {
    std::vector<Bytes> hunks;
    for (const Hunk& hunk : recipe.hunks) hunks.push_back(hunk.data);
    return hunks;
}

Case case_of(std::string name, const ImageRecipe& recipe) {
    return Case{std::move(name), build_image(recipe).bytes, data_of(recipe), {}, false, false};
}

// Three hunks compressed with `codec`, and two metadata entries.
Case v5_case(const char* name, std::uint32_t codec) {
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = HUNK;
    recipe.unit_size = 512;
    recipe.compressors = {codec, 0, 0, 0};
    recipe.metadata.push_back({make_tag('T', 'E', 'S', 'T'), 0x01, mixed_sample(40, 1)});
    recipe.metadata.push_back({make_tag('M', 'O', 'R', 'E'), 0x00, mixed_sample(24, 2)});
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Bytes data =
            codec == CODEC_FLAC ? audio_sample(HUNK, 0.01 + 0.02 * i) : mixed_sample(HUNK, 10 + i);
        recipe.hunks.push_back(
            data_hunk(data, codec == CODEC_NONE ? HunkForm::Stored : HunkForm::Compressed));
    }
    return case_of(std::string("v5 ") + name, recipe);
}

// A CD of three hunks of four frames with subcode, compressed with `codec`.
Case cd_case(const char* name, std::uint32_t codec) {
    Bytes frames;
    for (std::uint32_t lba = 0; lba < 3 * CD_FRAMES_PER_HUNK; ++lba) {
        const bool audio = codec == CODEC_CDFL;
        const Bytes user =
            audio ? audio_sample(2352, 0.003 * (lba + 1)) : mixed_sample(2048, 30 + lba);
        const Bytes frame =
            cd_frame(audio ? SectorMode::Audio : SectorMode::Mode1, lba, user.data());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ImageRecipe recipe = cd_image_recipe(frames, codec == CODEC_CDFL ? "AUDIO" : "MODE1_RAW",
                                         {codec, 0, 0, 0}, CD_FRAMES_PER_HUNK);
    for (Hunk& hunk : recipe.hunks) hunk.form = HunkForm::Compressed;
    return case_of(std::string("v5 ") + name, recipe);
}

// A hard disk of four hunks: compressed, stored, and in versions 3 and 4 a copy and a pattern.
Case disk_case(std::uint32_t version, std::uint32_t codec) {
    Bytes data;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const Bytes hunk = mixed_sample(HUNK, 50 + i);
        data.insert(data.end(), hunk.begin(), hunk.end());
    }
    ImageRecipe recipe =
        hard_disk_image_recipe(data, DiskGeometry{4, 1, 8, 512}, {codec, 0, 0, 0}, 8, version);
    recipe.hunks[0].form = HunkForm::Compressed;
    recipe.hunks[1].form = HunkForm::Stored;
    recipe.hunks[2].form = HunkForm::Compressed;
    if (version >= 3) {
        recipe.hunks[2] = reference_hunk(HunkForm::CopyHunk, 0, recipe.hunks[0].data);
        Hunk pattern;
        pattern.form = HunkForm::Pattern;
        pattern.reference = 0x0102030405060708;
        for (std::uint32_t i = 0; i < HUNK; ++i) pattern.data.push_back(std::uint8_t(1 + i % 8));
        recipe.hunks[3] = pattern;
    }
    return case_of("v" + std::to_string(version) + " hard disk", recipe);
}

// A version 5 child of a Deflate parent: a parent hunk whole, a hunk of its own, units that
// straddle two parent hunks, another parent hunk.
Case child_case() {
    ImageRecipe parent;
    parent.version = 5;
    parent.hunk_size = HUNK;
    parent.unit_size = 512;
    parent.compressors = {CODEC_ZLIB, 0, 0, 0};
    parent.sha1[0] = 0x5A;
    for (std::uint32_t i = 0; i < 3; ++i)
        parent.hunks.push_back(data_hunk(mixed_sample(HUNK, 60 + i)));
    const std::vector<Bytes> p = data_of(parent);

    ImageRecipe child = parent;
    child.sha1 = {};
    child.parent_sha1 = parent.sha1;
    child.metadata.push_back({make_tag('T', 'E', 'S', 'T'), 0x01, mixed_sample(30, 71)});
    const Bytes own = mixed_sample(HUNK, 70);
    child.hunks = {reference_hunk(HunkForm::FromParent, 8), data_hunk(own, HunkForm::Compressed),
                   reference_hunk(HunkForm::FromParent, 4),
                   reference_hunk(HunkForm::FromParent, 16)};
    Bytes straddle(p[0].begin() + HUNK / 2, p[0].end());
    straddle.insert(straddle.end(), p[1].begin(), p[1].begin() + HUNK / 2);
    return Case{"v5 child with its parent",
                build_image(child).bytes,
                {p[1], own, straddle, p[2]},
                build_image(parent).bytes,
                false,
                false};
}

std::vector<Case> sweep_cases() {
    std::vector<Case> cases = {
        v5_case("zlib", CODEC_ZLIB),
        v5_case("lzma", CODEC_LZMA),
        v5_case("huff", CODEC_HUFF),
        v5_case("flac", CODEC_FLAC),
        v5_case("zstd", CODEC_ZSTD),
        v5_case("uncompressed", CODEC_NONE),
        cd_case("cdzl", CODEC_CDZL),
        cd_case("cdlz", CODEC_CDLZ),
        cd_case("cdzs", CODEC_CDZS),
        cd_case("cdfl", CODEC_CDFL),
        child_case(),
        disk_case(1, CODEC_LEGACY_ZLIB),
        disk_case(2, CODEC_LEGACY_ZLIB),
        disk_case(3, CODEC_LEGACY_ZLIB_PLUS),
        disk_case(4, CODEC_ZLIB),
    };
    Case callbacks = cd_case("cdlz", CODEC_CDLZ);
    callbacks.name += ", through callbacks";
    callbacks.callbacks = true;
    cases.push_back(callbacks);
    for (Case precached : {v5_case("zstd", CODEC_ZSTD), v5_case("uncompressed", CODEC_NONE),
                           cd_case("cdfl", CODEC_CDFL), disk_case(4, CODEC_ZLIB)}) {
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
