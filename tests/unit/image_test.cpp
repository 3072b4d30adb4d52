// SPDX-License-Identifier: BSD-3-Clause
// Opening and closing images: argument checks, ownership of the byte source and the parent
// after every kind of failure, modes, parent digests, precache, and the
// stream tables' seeks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/memory_source.h"
#include "support/sample_data.h"
#include "support/temp_file.h"

using namespace chd;

namespace {

using namespace testimg;

constexpr std::uint32_t HUNK = 4096;

ImageRecipe small_recipe(std::uint32_t version, std::uint32_t hunks = 2) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = HUNK;
    recipe.unit_size = 512;
    if (version <= 2) {
        recipe.cylinders = hunks;
        recipe.heads = 1;
        recipe.sectors_per_track = HUNK / 512;
        recipe.sectors_per_hunk = HUNK / 512;
    }
    for (std::uint32_t i = 0; i < hunks; ++i) {
        Hunk hunk;
        hunk.data = mixed_sample(HUNK, i + 1);
        hunk.form = HunkForm::Stored;
        recipe.hunks.push_back(hunk);
    }
    return recipe;
}

struct Source {
    MemorySource memory;
    explicit Source(const ImageRecipe& recipe) { memory.data = build_image(recipe).bytes; }
    explicit Source(Bytes bytes) { memory.data = std::move(bytes); }
    ErrorCode open(ChdImage** image, ChdImage* parent = nullptr, OpenMode mode = OpenMode::Read) {
        return image_open_source(&memory_source_ops, &memory, mode, parent, image);
    }
};

}  // namespace

TEST(ImageOpen, NullArgumentsTouchNothing) {
    Source source(small_recipe(5));
    ChdImage* image = reinterpret_cast<ChdImage*>(0x1);
    EXPECT_EQ(image_open_source(nullptr, &source.memory, OpenMode::Read, nullptr, &image),
              ErrorCode::InvalidParameter);
    EXPECT_EQ(image, reinterpret_cast<ChdImage*>(0x1));
    EXPECT_EQ(image_open_callbacks(nullptr, OpenMode::Read, nullptr, &image), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_open_stream(nullptr, OpenMode::Read, nullptr, &image), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_open_path(nullptr, OpenMode::Read, nullptr, &image), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_open_path("/tmp/x", OpenMode::ReadWrite, nullptr, &image), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_open_path("/nonexistent/dir/x.chd", OpenMode::Read, nullptr, &image),
              ErrorCode::FileNotFound);
    EXPECT_EQ(source.memory.size_calls + source.memory.close_calls, 0);

    // A parent that is not an open image is refused before anything is taken.
    ChdImage* closed = nullptr;
    Source other(small_recipe(5));
    ASSERT_EQ(other.open(&closed), ErrorCode::NoError);
    image_close(closed);
    std::uint32_t not_an_image[64] = {};
    EXPECT_EQ(source.open(&image, reinterpret_cast<ChdImage*>(not_an_image)), ErrorCode::InvalidParameter);
    EXPECT_EQ(source.memory.close_calls, 0);
}

TEST(ImageOpen, FailuresAfterTheRecordExistsCloseTheSourceOnce) {
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode expected;
    };
    Bytes bad_magic = build_image(small_recipe(5)).bytes;
    bad_magic[0] = 'X';
    Bytes bad_marker = build_image(small_recipe(3)).bytes;
    const Layout layout = build_image(small_recipe(3)).layout;
    bad_marker[layout.end_marker_offset + 15] = 'x';
    const Case cases[] = {
        {"empty file", {}, ErrorCode::InvalidFile},
        {"bad magic", bad_magic, ErrorCode::InvalidData},
        {"bad end marker", bad_marker, ErrorCode::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source source(c.bytes);
        ChdImage* image = nullptr;
        EXPECT_EQ(source.open(&image), c.expected);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(source.memory.size_calls, 1);
        EXPECT_EQ(source.memory.close_calls, 1);
    }
}

TEST(ImageOpen, CallbacksWhoseSeekFailsGiveReadError) {
    Source source(small_recipe(5));
    source.memory.fail_seek_at = 0;
    SourceCallbacks callbacks = memory_callbacks(&source.memory);
    ChdImage* image = nullptr;
    EXPECT_EQ(image_open_callbacks(&callbacks, OpenMode::Read, nullptr, &image), ErrorCode::ReadError);
    EXPECT_EQ(source.memory.size_calls, 1);
    EXPECT_EQ(source.memory.close_calls, 1);
}

TEST(ImageOpen, EveryFailingReadOrSeekIsRefusedCleanly) {
    // Make each seek and each read of a successful open fail in turn: every one of them must
    // end in a refusal that closed the source once (the leak checkers watch the rest).
    for (std::uint32_t version : {1u, 3u, 4u, 5u}) {
        const Bytes bytes = build_image(small_recipe(version)).bytes;
        Source probe(bytes);
        ChdImage* image = nullptr;
        ASSERT_EQ(probe.open(&image), ErrorCode::NoError);
        image_close(image);
        for (int n = 0; n < probe.memory.seek_calls; ++n) {
            for (bool seek : {true, false}) {
                SCOPED_TRACE(testing::Message() << "version " << version << (seek ? " seek " : " read ") << n);
                Source source(bytes);
                (seek ? source.memory.fail_seek_at : source.memory.fail_read_at) = n;
                ChdImage* failed = nullptr;
                const ErrorCode result = source.open(&failed);
                if (result == ErrorCode::NoError) {
                    // Only a metadata lookup of the unit size guess may swallow a failure.
                    image_close(failed);
                } else {
                    EXPECT_EQ(failed, nullptr);
                }
                EXPECT_EQ(source.memory.close_calls, 1);
            }
        }
    }
}

TEST(ImageOpen, ModeTwoNeverOpens) {
    ChdImage* image = nullptr;
    Source v5(small_recipe(5));
    EXPECT_EQ(v5.open(&image, nullptr, OpenMode::ReadWrite), ErrorCode::FileNotWriteable);
    ImageRecipe writeable = small_recipe(4);
    writeable.flags = HeaderFlag::Writeable;
    Source v4w(writeable);
    EXPECT_EQ(v4w.open(&image, nullptr, OpenMode::ReadWrite), ErrorCode::UnsupportedVersion);
    Source v4(small_recipe(4));
    EXPECT_EQ(v4.open(&image, nullptr, OpenMode::ReadWrite), ErrorCode::FileNotWriteable);
    EXPECT_EQ(v4.memory.close_calls, 1);
    // Any other mode value reads.
    Source other(small_recipe(4));
    ASSERT_EQ(other.open(&image, nullptr, OpenMode(7)), ErrorCode::NoError);
    image_close(image);
}

TEST(ImageOpen, ParentRules) {
    ImageRecipe child3 = small_recipe(3);
    child3.flags = HeaderFlag::HasParent;
    child3.parent_md5[0] = 0x11;
    ChdImage* image = nullptr;
    Source needs(child3);
    EXPECT_EQ(needs.open(&image), ErrorCode::RequiresParent);
    EXPECT_EQ(needs.memory.close_calls, 1);

    ImageRecipe child5 = small_recipe(5);
    child5.parent_sha1[0] = 0x22;
    Source needs5(child5);
    EXPECT_EQ(needs5.open(&image), ErrorCode::RequiresParent);

    // A parent whose digest differs: refused, and the parent is closed with the child.
    ImageRecipe parent_recipe = small_recipe(3);
    parent_recipe.md5[0] = 0x99;
    Source parent_source(parent_recipe);
    ChdImage* parent = nullptr;
    ASSERT_EQ(parent_source.open(&parent), ErrorCode::NoError);
    Source mismatched(child3);
    EXPECT_EQ(mismatched.open(&image, parent), ErrorCode::InvalidParent);
    EXPECT_EQ(parent_source.memory.close_calls, 1) << "the parent was closed by the failed open";

    // Matching digests, and a parent given to an image that needs none: both open, and
    // closing the child closes the parent.
    for (bool child_needs_parent : {true, false}) {
        ImageRecipe p = small_recipe(3);
        p.md5[0] = 0x11;
        Source ps(p);
        ASSERT_EQ(ps.open(&parent), ErrorCode::NoError);
        Source cs(child_needs_parent ? child3 : small_recipe(3));
        ASSERT_EQ(cs.open(&image, parent), ErrorCode::NoError);
        image_close(image);
        EXPECT_EQ(ps.memory.close_calls, 1);
        EXPECT_EQ(cs.memory.close_calls, 1);
    }
}

// The codecs the header names are looked up and prepared at open, after the hunk map. Version
// 5 takes every slot: a type that no codec carries fails the open, and so do the legacy
// numbers 1 and 2, which mean Deflate only in versions 1 to 4; 0 is an empty slot; a codec
// named by several slots is prepared once and serves all of them. A codec that cannot serve
// the hunk size fails the open with CodecError. Images that open read every hunk, each
// compressed with the slot its index names (modulo the slots given).
TEST(ImageOpen, CompressorSlotsOfTheHeader) {
    constexpr std::uint32_t CD_HUNK = 2 * 2448;
    const std::uint32_t unknown = make_tag('X', 'Y', 'Z', 'W');
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint32_t hunk_size;
        std::array<std::uint32_t, 4> compressors;
        std::vector<int> hunk_slots;  // per hunk: the slot it is compressed with, -1 stored
        bool damage_map;              // the bit-packed map's CRC changed
        ErrorCode expected;
    };
    const Case cases[] = {
        {"v5 zlib", 5, CD_HUNK, {CODEC_ZLIB, 0, 0, 0}, {0, -1}, false, ErrorCode::NoError},
        {"v5 legacy 1 in slot 0", 5, CD_HUNK, {CODEC_LEGACY_ZLIB, 0, 0, 0}, {-1}, false,
         ErrorCode::UnsupportedFormat},
        {"v5 legacy 1 in slot 1", 5, CD_HUNK, {CODEC_ZLIB, CODEC_LEGACY_ZLIB, 0, 0}, {0}, false,
         ErrorCode::UnsupportedFormat},
        {"v5 legacy 2 in slot 3", 5, CD_HUNK, {CODEC_ZLIB, 0, 0, CODEC_LEGACY_ZLIB_PLUS}, {0},
         false, ErrorCode::UnsupportedFormat},
        {"v5 unknown tag in slot 3, after three codecs were prepared", 5, CD_HUNK,
         {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, unknown}, {0}, false, ErrorCode::UnsupportedFormat},
        {"v5 unknown tag, map damaged: the map is refused first", 5, CD_HUNK,
         {CODEC_ZLIB, unknown, 0, 0}, {0}, true, ErrorCode::DecompressionError},
        {"v5 one codec in two slots", 5, CD_HUNK, {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, CODEC_CDZL},
         {0, 1, 3, -1}, false, ErrorCode::NoError},
        {"v5 cdzl, hunk of partial frames", 5, CD_HUNK + 1, {CODEC_CDZL, 0, 0, 0}, {-1}, false,
         ErrorCode::CodecError},
        {"v5 cdlz, hunk of partial frames", 5, 4096, {CODEC_CDLZ, 0, 0, 0}, {-1}, false,
         ErrorCode::CodecError},
        {"v5 flac, hunk not of whole sample pairs", 5, 4098, {CODEC_FLAC, 0, 0, 0}, {-1}, false,
         ErrorCode::CodecError},
        {"v4 no codec", 4, CD_HUNK, {0, 0, 0, 0}, {-1, -1}, false, ErrorCode::NoError},
        {"v4 legacy 2", 4, CD_HUNK, {CODEC_LEGACY_ZLIB_PLUS, 0, 0, 0}, {0, -1}, false,
         ErrorCode::NoError},
        {"v4 cdzs, hunk of partial frames", 4, 4096, {CODEC_CDZS, 0, 0, 0}, {-1}, false,
         ErrorCode::CodecError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageRecipe recipe;
        recipe.version = c.version;
        recipe.hunk_size = c.hunk_size;
        recipe.unit_size = c.version == 5 ? 2448 : 0;
        recipe.compressors = c.compressors;
        if (c.version < 5) recipe.metadata.push_back({TAG_CHCD, 0, {}});
        for (std::size_t i = 0; i < c.hunk_slots.size(); ++i) {
            const int slot = c.hunk_slots[i];
            recipe.hunks.push_back(data_hunk(mixed_sample(c.hunk_size, std::uint32_t(i) + 1),
                                             slot < 0 ? HunkForm::Stored : HunkForm::Compressed,
                                             slot < 0 ? 0 : slot));
        }
        BuiltImage built = build_image(recipe);
        if (c.damage_map) built.bytes[built.layout.map_offset + 10] ^= 0x01;
        Source source(built.bytes);
        ChdImage* image = nullptr;
        EXPECT_EQ(source.open(&image), c.expected);
        EXPECT_EQ(source.memory.close_calls, c.expected == ErrorCode::NoError ? 0 : 1);
        if (image == nullptr) continue;
        for (std::uint32_t i = 0; i < recipe.hunks.size(); ++i) {
            Bytes out(c.hunk_size);
            EXPECT_EQ(image_read_hunk(image, i, out.data()), ErrorCode::NoError) << "hunk " << i;
            EXPECT_TRUE(out == recipe.hunks[i].data) << "hunk " << i;
        }
        image_close(image);
    }
}

TEST(ImageOpen, HeaderPointerAndClose) {
    ChdImage* image = nullptr;
    EXPECT_EQ(image_header(nullptr), nullptr);
    image_close(nullptr);
    Source source(small_recipe(5));
    ASSERT_EQ(source.open(&image), ErrorCode::NoError);
    const ImageHeader* header = image_header(image);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header, image_header(image));
    EXPECT_EQ(header->hunk_size, HUNK);
    EXPECT_EQ(image_source_callbacks(image), nullptr);
    image_close(image);
    EXPECT_EQ(source.memory.close_calls, 1);
}

TEST(ImageOpen, SourceCallbacksComeBack) {
    Source source(small_recipe(5));
    SourceCallbacks callbacks = memory_callbacks(&source.memory);
    ChdImage* image = nullptr;
    ASSERT_EQ(image_open_callbacks(&callbacks, OpenMode::Read, nullptr, &image), ErrorCode::NoError);
    EXPECT_EQ(image_source_callbacks(image), &callbacks);
    image_close(image);
    EXPECT_EQ(source.memory.close_calls, 1);
}

TEST(ImageOpen, StreamStaysOpenAndPathStreamIsClosed) {
    TempFile file(build_image(small_recipe(4)).bytes);
    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    std::fseek(stream, 100, SEEK_SET);
    ChdImage* image = nullptr;
    ASSERT_EQ(image_open_stream(stream, OpenMode::Read, nullptr, &image), ErrorCode::NoError);
    image_close(image);
    EXPECT_EQ(std::fseek(stream, 0, SEEK_SET), 0) << "the caller's stream is still usable";
    char magic[8];
    EXPECT_EQ(std::fread(magic, 1, 8, stream), 8u);
    std::fclose(stream);

    const int before = open_descriptors();
    ASSERT_EQ(image_open_path(file.path.c_str(), OpenMode::Read, nullptr, &image), ErrorCode::NoError);
    EXPECT_EQ(open_descriptors(), before + 1);
    image_close(image);
    EXPECT_EQ(open_descriptors(), before);

    Bytes broken = build_image(small_recipe(4)).bytes;
    broken[12] = 9;  // version 9
    TempFile bad(broken);
    EXPECT_EQ(image_open_path(bad.path.c_str(), OpenMode::Read, nullptr, &image), ErrorCode::UnsupportedVersion);
    EXPECT_EQ(open_descriptors(), before) << "a failed path open leaves no stream open";
}

// image_open_path opens its file before anything else of the open happens, the test of the
// parent included: a path that cannot be opened is FileNotFound whatever the parent is, and a
// parent that is no image is refused only once the file is open, which is then closed again.
TEST(ImageOpen, PathIsOpenedBeforeTheParentIsLookedAt) {
    TempFile file(build_image(small_recipe(4)).bytes);
    std::uint32_t not_an_image[64] = {};
    struct Case {
        const char* what;
        const char* path;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"a path that does not exist", "/nonexistent/dir/x.chd", ErrorCode::FileNotFound},
        {"an image that opens", file.path.c_str(), ErrorCode::InvalidParameter},
    };
    const int before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChdImage* image = reinterpret_cast<ChdImage*>(0x1);
        EXPECT_EQ(image_open_path(c.path, OpenMode::Read, reinterpret_cast<ChdImage*>(not_an_image),
                                  &image),
                  c.expected);
        EXPECT_EQ(image, reinterpret_cast<ChdImage*>(0x1)) << "the place is not written";
        EXPECT_EQ(open_descriptors(), before) << "no stream is left open";
    }
}

TEST(ImageOpen, PathOfAFifoWithoutWriterIsRefusedWithoutWaiting) {
    // A FIFO has no size, so neither path entry point can read an image from it; the open of
    // one that no one writes to must not wait for a writer to come.
    char dir[] = "/tmp/chd_fifo_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/image.chd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<ErrorCode()> call;
    };
    const Case cases[] = {
        {"image_open_path",
         [&] {
             ChdImage* image = nullptr;
             const ErrorCode result = image_open_path(fifo.c_str(), OpenMode::Read, nullptr, &image);
             if (result == ErrorCode::NoError) image_close(image);
             return result;
         }},
        {"image_read_header_path",
         [&] {
             ImageHeader header{};
             return image_read_header_path(fifo.c_str(), &header);
         }},
    };
    const int before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::future<ErrorCode> result = std::async(std::launch::async, c.call);
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "still waiting for a writer after 10 s";
            // Let the waiting open through, so that the test can end.
            const int writer = open(fifo.c_str(), O_WRONLY);
            result.wait();
            if (writer >= 0) close(writer);
        }
        EXPECT_EQ(result.get(), ErrorCode::InvalidFile);
        EXPECT_EQ(open_descriptors(), before) << "no descriptor is left open";
    }
    std::remove(fifo.c_str());
    rmdir(dir);
}

TEST(ImagePrecache, ReadsTheFileOnceAndHunksStillRead) {
    Source source(small_recipe(3));
    ChdImage* image = nullptr;
    ASSERT_EQ(source.open(&image), ErrorCode::NoError);
    ASSERT_EQ(image_precache(image), ErrorCode::NoError);
    const int reads = source.memory.read_calls;
    EXPECT_EQ(image_precache(image), ErrorCode::NoError);
    Bytes hunk(HUNK);
    ASSERT_EQ(image_read_hunk(image, 1, hunk.data()), ErrorCode::NoError);
    EXPECT_EQ(hunk, mixed_sample(HUNK, 2));
    EXPECT_EQ(source.memory.read_calls, reads) << "no file access after precache";
    image_close(image);
}

// The file in memory serves the hunks of every map form but one: a version 5 image without
// codecs reads its hunks through the byte source all the same.
TEST(ImagePrecache, WhichImagesStillReadHunksThroughTheSource) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint32_t slot0;
        bool reads_source;
    };
    const Case cases[] = {
        {"version 1", 1, 0, false},
        {"version 4", 4, 0, false},
        {"version 5 with codecs", 5, CODEC_ZLIB, false},
        {"version 5 without codecs", 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageRecipe recipe = small_recipe(c.version);
        recipe.compressors[0] = c.slot0;
        Source source(recipe);
        ChdImage* image = nullptr;
        ASSERT_EQ(source.open(&image), ErrorCode::NoError);
        ASSERT_EQ(image_precache(image), ErrorCode::NoError);
        const int reads = source.memory.read_calls;
        Bytes hunk(HUNK);
        ASSERT_EQ(image_read_hunk(image, 1, hunk.data()), ErrorCode::NoError);
        EXPECT_EQ(hunk, mixed_sample(HUNK, 2));
        EXPECT_EQ(source.memory.read_calls > reads, c.reads_source);
        image_close(image);
    }
}

TEST(ImagePrecache, FailedReadLeavesTheImageUsable) {
    Source source(small_recipe(3));
    ChdImage* image = nullptr;
    ASSERT_EQ(source.open(&image), ErrorCode::NoError);
    source.memory.fail_read_at = source.memory.read_calls;
    EXPECT_EQ(image_precache(image), ErrorCode::ReadError);
    Bytes hunk(HUNK);
    ASSERT_EQ(image_read_hunk(image, 0, hunk.data()), ErrorCode::NoError);
    EXPECT_EQ(hunk, mixed_sample(HUNK, 1));
    image_close(image);
}

// The stream tables' seek leaves the C library's seek out when it would change nothing; every
// read must still start at the offset asked for.
TEST(StreamSource, EverySeekPositionsTheNextRead) {
    const Bytes bytes = mixed_sample(300, 7);
    TempFile file(bytes);
    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    char buffer[16];  // smaller than the reads, so they cross refills
    ASSERT_EQ(std::setvbuf(stream, buffer, _IOFBF, sizeof buffer), 0);
    const ByteSourceOps& ops = stream_ops_keep_open;
    ASSERT_EQ(ops.size(stream), 300);
    struct Step {
        std::int64_t offset;
        std::uint64_t length;
    };
    // Onwards from where the last read ended, back, forward past the buffer, to the end.
    for (const Step step : {Step{0, 40}, Step{40, 25}, Step{65, 1}, Step{10, 30}, Step{200, 50},
                            Step{250, 50}, Step{0, 300}}) {
        Bytes got(step.length);
        ASSERT_EQ(ops.seek(stream, step.offset, SEEK_SET), 0);
        ASSERT_EQ(ops.read(got.data(), 1, step.length, stream), step.length) << step.offset;
        EXPECT_EQ(got, Bytes(bytes.begin() + step.offset, bytes.begin() + step.offset +
                                                              std::int64_t(step.length)))
            << "read at " << step.offset;
    }
    std::fclose(stream);
}

// The size of both stream tables is the file's length, taken from wherever the stream stands,
// which it leaves where it was; an empty file has size 0.
TEST(StreamSource, SizeIsTheLengthAndLeavesThePosition) {
    const TempFile file(mixed_sample(300, 8));
    const TempFile empty(Bytes{});
    struct Case {
        const char* what;
        const ByteSourceOps* ops;
        const TempFile* file;
        long position;
        std::int64_t size;
    };
    const Case cases[] = {
        {"keep-open table, at the start", &stream_ops_keep_open, &file, 0, 300},
        {"keep-open table, in the middle", &stream_ops_keep_open, &file, 123, 300},
        {"owning table, in the middle", &stream_ops_owning, &file, 299, 300},
        {"keep-open table, an empty file", &stream_ops_keep_open, &empty, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* stream = std::fopen(c.file->path.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::fseek(stream, c.position, SEEK_SET), 0);
        EXPECT_EQ(c.ops->size(stream), c.size);
        EXPECT_EQ(std::ftell(stream), c.position);
        std::fclose(stream);
    }
}

TEST(StreamSource, SeekAfterTheEndWasReachedReadsWhatWasAppended) {
    TempFile file(mixed_sample(100, 3));
    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    const ByteSourceOps& ops = stream_ops_keep_open;
    Bytes got(150);
    ASSERT_EQ(ops.seek(stream, 0, SEEK_SET), 0);
    ASSERT_EQ(ops.read(got.data(), 1, 150, stream), 100u) << "a short read at the end";

    const Bytes more = mixed_sample(50, 4);
    std::FILE* append = std::fopen(file.path.c_str(), "ab");
    ASSERT_NE(append, nullptr);
    ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), append), more.size());
    std::fclose(append);

    // The stream stands at 100, but at its end: the seek must clear the end-of-file indicator.
    ASSERT_EQ(ops.seek(stream, 100, SEEK_SET), 0);
    EXPECT_FALSE(std::feof(stream));
    ASSERT_EQ(ops.read(got.data(), 1, 50, stream), 50u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 50), more);
    std::fclose(stream);
}

TEST(StreamSource, PushedBackCharactersDoNotReachTheImage) {
    const Bytes bytes = build_image(small_recipe(5)).bytes;
    TempFile file(bytes);
    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fgetc(stream), bytes[0]);
    ASSERT_NE(std::ungetc('X', stream), EOF);  // the stream stands at 0, 'X' pushed back
    ChdImage* image = nullptr;
    ASSERT_EQ(image_open_stream(stream, OpenMode::Read, nullptr, &image), ErrorCode::NoError);
    Bytes hunk(HUNK);
    ASSERT_EQ(image_read_hunk(image, 0, hunk.data()), ErrorCode::NoError);
    EXPECT_EQ(hunk, mixed_sample(HUNK, 1));
    image_close(image);
    std::fclose(stream);
}
