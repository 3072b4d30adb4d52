// SPDX-License-Identifier: BSD-3-Clause
// Metadata lookup on chains written byte by byte, and the geometry record of versions 1-2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "support/memory_source.h"

using namespace chd;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testimg::MemorySource;

struct Entry {
    std::uint32_t tag;
    std::string data;
    std::uint64_t next;  // file offset of the next entry (0: last)
};

// A minimal valid version 3 image (one stored 16-byte hunk) whose metadata entries lie at
// offset 1000 + 100 × i, chained as given.
Bytes v3_image(const std::vector<Entry>& entries, std::size_t size = 0) {
    Bytes b(std::max<std::size_t>(size, 1000 + 100 * entries.size()), 0);
    std::memcpy(b.data(), "MComprHD", 8);
    put_be(&b[8], 120, 4);
    put_be(&b[12], 3, 4);
    put_be(&b[24], 1, 4);                         // one hunk
    put_be(&b[28], 16, 8);                        // logical size
    put_be(&b[36], entries.empty() ? 0 : 1000, 8);  // metadata
    put_be(&b[76], 16, 4);                        // hunk size
    put_be(&b[120], 200, 8);                      // map entry: stored at 200, length 16
    put_be(&b[120 + 12], 16, 2);
    b[120 + 15] = 2;
    std::memcpy(&b[136], "EndOfListCookie", 16);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = &b[1000 + 100 * i];
        put_be(e, entries[i].tag, 4);
        e[4] = std::uint8_t(0x40 + i);
        put_be(e + 5, entries[i].data.size(), 3);
        put_be(e + 8, entries[i].next, 8);
        std::memcpy(e + 16, entries[i].data.data(), entries[i].data.size());
    }
    return b;
}

std::uint64_t at(std::size_t i) { return 1000 + 100 * i; }

struct Opened : testimg::MemoryImage {
    explicit Opened(Bytes bytes) : MemoryImage(std::move(bytes)) { EXPECT_EQ(result, ErrorCode::NoError); }
};

struct Found {
    ErrorCode result;
    std::string data;
    std::uint32_t length = 0, tag = 0;
    std::uint8_t flags = 0;
};

Found lookup(ChdImage* image, std::uint32_t tag, std::uint32_t index, std::uint32_t buffer_length = 64) {
    char buffer[64] = {};
    Found f{ErrorCode::NoError, {}};
    f.result = image_metadata(image, tag, index, buffer, buffer_length, &f.length, &f.tag, &f.flags);
    f.data.assign(buffer, std::min<std::size_t>(buffer_length, sizeof buffer));
    f.data.resize(std::strlen(f.data.c_str()));
    return f;
}

}  // namespace

TEST(Metadata, ChainByTagAndIndex) {
    Opened img(v3_image({{TAG_CHT2, "first", at(1)}, {TAG_CHCD, "second", at(2)}, {TAG_CHT2, "third", 0}}));
    ASSERT_NE(img.image, nullptr);
    struct Case {
        std::uint32_t tag, index;
        ErrorCode result;
        const char* data;
        std::uint8_t flags;
    } cases[] = {
        {TAG_CHT2, 0, ErrorCode::NoError, "first", 0x40},
        {TAG_CHT2, 1, ErrorCode::NoError, "third", 0x42},
        {METADATA_ANY_TAG, 1, ErrorCode::NoError, "second", 0x41},
        {TAG_CHT2, 2, ErrorCode::MetadataNotFound, "", 0},
        {TAG_GDDD, 0, ErrorCode::MetadataNotFound, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const Found f = lookup(img.image, c.tag, c.index);
        EXPECT_EQ(f.result, c.result);
        if (c.result != ErrorCode::NoError) {
            EXPECT_EQ(f.length, 0u) << "places stay unwritten on failure";
            continue;
        }
        EXPECT_EQ(f.data, c.data);
        EXPECT_EQ(f.length, std::strlen(c.data));
        EXPECT_EQ(f.flags, c.flags);
    }
}

TEST(Metadata, CopiesAtMostTheBufferAndReportsTheFullLength) {
    Opened img(v3_image({{TAG_CHTR, "0123456789ABCDEF", 0}}));
    const Found f = lookup(img.image, TAG_CHTR, 0, 10);
    EXPECT_EQ(f.result, ErrorCode::NoError);
    EXPECT_EQ(f.data, "0123456789");
    EXPECT_EQ(f.length, 16u);
    EXPECT_EQ(f.tag, TAG_CHTR);
}

TEST(Metadata, EmptyEntryIsFound) {
    Opened img(v3_image({{TAG_CHCD, "", 0}}));
    const Found f = lookup(img.image, TAG_CHCD, 0);
    EXPECT_EQ(f.result, ErrorCode::NoError);
    EXPECT_EQ(f.length, 0u);
}

TEST(Metadata, LoopingChainEndsWithInvalidData) {
    Opened img(v3_image({{TAG_CHCD, "a", at(1)}, {TAG_CHCD, "b", at(0)}}));
    MemorySource& source = img.source;
    const int reads_before = source.read_calls;
    EXPECT_EQ(lookup(img.image, TAG_CHT2, 0).result, ErrorCode::InvalidData);
    EXPECT_EQ(source.read_calls - reads_before, 65536) << "one header read per entry examined";
}

// The walk examines 65536 entries, and the last of them may still be the one sought: in a
// loop of two entries, any tag at index 65535 is entry 65536 (the second of the pair), index
// 65536 lies beyond the limit.
TEST(Metadata, TheLastEntryWithinTheLimitIsFound) {
    Opened img(v3_image({{TAG_CHCD, "a", at(1)}, {TAG_CHTR, "b", at(0)}}));
    struct Case {
        std::uint32_t tag;
        std::uint32_t index;
        ErrorCode result;
        std::string data;
    };
    const Case cases[] = {
        {METADATA_ANY_TAG, 65535, ErrorCode::NoError, "b"},
        {METADATA_ANY_TAG, 65536, ErrorCode::InvalidData, ""},
        {TAG_CHTR, 32767, ErrorCode::NoError, "b"},
        {TAG_CHCD, 32767, ErrorCode::NoError, "a"},
        {TAG_CHTR, 32768, ErrorCode::InvalidData, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + " " + std::to_string(c.index));
        const Found found = lookup(img.image, c.tag, c.index);
        EXPECT_EQ(found.result, c.result);
        EXPECT_EQ(found.data, c.data);
    }
}

TEST(Metadata, DataPastTheEndOfTheFileIsAReadError) {
    Bytes bytes = v3_image({{TAG_CHTR, "abc", 0}});
    put_be(&bytes[1000 + 5], 200, 3);  // claims 200 bytes; the file ends 14 bytes after
    bytes.resize(1030);
    Opened img(bytes);
    EXPECT_EQ(lookup(img.image, TAG_CHTR, 0).result, ErrorCode::ReadError);
}

TEST(Metadata, UnreadableEntryHeaderEndsTheWalk) {
    Opened img(v3_image({{TAG_CHCD, "a", 5000000}}));
    EXPECT_EQ(lookup(img.image, TAG_CHT2, 0).result, ErrorCode::MetadataNotFound);
}

TEST(Metadata, NoChainMeansNotFound) {
    Opened img(v3_image({}));
    EXPECT_EQ(lookup(img.image, TAG_GDDD, 0).result, ErrorCode::MetadataNotFound);
    EXPECT_EQ(lookup(img.image, METADATA_ANY_TAG, 0).result, ErrorCode::MetadataNotFound);
}

namespace {

// Version 1: 100 cylinders, 16 heads, 63 sectors, 8 sectors per hunk (hunk 4096), one hunk.
Bytes v1_image() {
    Bytes b(200, 0);
    std::memcpy(b.data(), "MComprHD", 8);
    put_be(&b[8], 76, 4);
    put_be(&b[12], 1, 4);
    put_be(&b[24], 8, 4);
    put_be(&b[28], 1, 4);
    put_be(&b[32], 100, 4);
    put_be(&b[36], 16, 4);
    put_be(&b[40], 63, 4);
    put_be(&b[76], (std::uint64_t(4096) << 44) | 100, 8);  // length 4096 at 100: beyond the file
    std::memcpy(&b[84], "EndOfLis", 8);
    return b;
}

}  // namespace

TEST(Metadata, Version1MakesUpTheGeometryRecord) {
    MemorySource source;
    source.data = v1_image();
    ChdImage* image = nullptr;
    // The one hunk claims data past the end of this small file, which the map refuses; the
    // geometry record itself is answered from the header, so read it through a larger file.
    source.data.resize(4200);
    ASSERT_EQ(image_open_source(&testimg::memory_source_ops, &source, OpenMode::Read, nullptr, &image),
              ErrorCode::NoError);
    const char* text = "CYLS:100,HEADS:16,SECS:63,BPS:512";
    for (std::uint32_t tag : {TAG_GDDD, METADATA_ANY_TAG}) {
        const Found f = lookup(image, tag, 0);
        EXPECT_EQ(f.result, ErrorCode::NoError);
        EXPECT_EQ(f.data, text);
        EXPECT_EQ(f.length, 34u);
        EXPECT_EQ(f.tag, TAG_GDDD);
    }
    char small[16];
    std::memset(small, '#', sizeof small);
    std::uint32_t length = 0;
    ASSERT_EQ(image_metadata(image, TAG_GDDD, 0, small, 10, &length, nullptr, nullptr), ErrorCode::NoError);
    EXPECT_EQ(std::string(small, 10), "CYLS:100,H");
    EXPECT_EQ(small[10], '#') << "nothing is written past the buffer length";
    EXPECT_EQ(length, 34u);
    // Asking for the length alone: no buffer at all.
    length = 0;
    ASSERT_EQ(image_metadata(image, TAG_GDDD, 0, nullptr, 0, &length, nullptr, nullptr), ErrorCode::NoError);
    EXPECT_EQ(length, 34u);
    EXPECT_EQ(lookup(image, TAG_GDDD, 1).result, ErrorCode::MetadataNotFound);
    EXPECT_EQ(lookup(image, TAG_CHT2, 0).result, ErrorCode::MetadataNotFound);
    image_close(image);
}
