// SPDX-License-Identifier: BSD-3-Clause
// The version 1-4 hunk map: entry decoding from exact bytes, batches, the end marker and the
// end-of-file check, on maps written byte by byte here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "chd/image.h"
#include "support/memory_source.h"

using namespace chd;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testimg::MemorySource;

constexpr std::size_t V1_HEADER = 76;
constexpr std::size_t V3_HEADER = 120;

// Version 1 header for `hunks` hunks of 4096 bytes (8 sectors), then the given map bytes,
// then padding up to `file_size`.
Bytes v1_image(std::uint32_t hunks, const Bytes& map, std::size_t file_size) {
    Bytes b(V1_HEADER, 0);
    std::memcpy(b.data(), "MComprHD", 8);
    put_be(&b[8], V1_HEADER, 4);
    put_be(&b[12], 1, 4);
    put_be(&b[24], 8, 4);
    put_be(&b[28], hunks, 4);
    put_be(&b[32], 1, 4);
    put_be(&b[36], 1, 4);
    put_be(&b[40], 8, 4);
    b.insert(b.end(), map.begin(), map.end());
    if (b.size() < file_size) b.resize(file_size, 0);
    return b;
}

Bytes v3_image(std::uint32_t hunks, const Bytes& map, std::size_t file_size) {
    Bytes b(V3_HEADER, 0);
    std::memcpy(b.data(), "MComprHD", 8);
    put_be(&b[8], V3_HEADER, 4);
    put_be(&b[12], 3, 4);
    put_be(&b[24], hunks, 4);
    put_be(&b[28], std::uint64_t(hunks) * 4096, 8);
    put_be(&b[76], 4096, 4);
    b.insert(b.end(), map.begin(), map.end());
    if (b.size() < file_size) b.resize(file_size, 0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes V1_MARKER = {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's'};
const Bytes V3_MARKER = {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's', 't', 'C', 'o', 'o', 'k', 'i', 'e', 0};

Bytes v3_entry(std::uint64_t offset, std::uint32_t crc, std::uint32_t length, std::uint8_t flags) {
    Bytes e(16);
    put_be(&e[0], offset, 8);
    put_be(&e[8], crc, 4);
    put_be(&e[12], length & 0xFFFF, 2);
    e[14] = std::uint8_t(length >> 16);
    e[15] = flags;
    return e;
}

using Opened = testimg::MemoryImage;

}  // namespace

TEST(MapV1V4, EntriesDecodeFromExactBytes) {
    Opened v1(v1_image(2, cat({{0x01, 0, 0, 0, 0, 0x01, 0x23, 0x45}, {0x00, 0x3E, 0x80, 0, 0, 0x01, 0x23, 0x45}, V1_MARKER}), 0x20000));
    ASSERT_EQ(v1.result, ErrorCode::NoError);
    const HunkMapEntry& stored = v1.image->hunk_map[0];
    EXPECT_EQ(stored.length, 4096u);
    EXPECT_EQ(stored.offset, 0x12345u);
    EXPECT_EQ(stored.crc, 0u);
    EXPECT_EQ(stored.flags, 0x12);
    const HunkMapEntry& compressed = v1.image->hunk_map[1];
    EXPECT_EQ(compressed.length, 1000u);
    EXPECT_EQ(compressed.flags, 0x11);

    const Bytes entry = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x12, 0x34, 0x23, 0x45, 0x01, 0x01};
    Opened v3(v3_image(1, cat({entry, V3_MARKER}), 0x20000));
    ASSERT_EQ(v3.result, ErrorCode::NoError);
    const HunkMapEntry& e = v3.image->hunk_map[0];
    EXPECT_EQ(e.offset, 0x1000u);
    EXPECT_EQ(e.crc, 0x1234u);
    EXPECT_EQ(e.length, 0x12345u);
    EXPECT_EQ(e.flags, 1);
}

TEST(MapV1V4, BatchesOf512AndTheMarkerRightAfterTheLastEntry) {
    Bytes map;
    for (std::uint32_t i = 0; i < 513; ++i) {
        const Bytes e = v3_entry(i, 0, 0, 3);  // pattern entries count for nothing
        map.insert(map.end(), e.begin(), e.end());
    }
    const Bytes ok = cat({map, V3_MARKER});
    Opened img(v3_image(513, ok, 0));
    ASSERT_EQ(img.result, ErrorCode::NoError);
    EXPECT_EQ(img.image->hunk_map[511].offset, 511u);
    EXPECT_EQ(img.image->hunk_map[512].offset, 512u);
}

TEST(MapV1V4, EndMarkerRules) {
    struct Case {
        const char* what;
        Bytes image;
        ErrorCode expected;
    } cases[] = {
        {"v2-style 8-byte marker followed by anything",
         v1_image(1, cat({{0x01, 0, 0, 0, 0, 0, 0, 0x60}, V1_MARKER, {'x', 'y'}}), 0x2000), ErrorCode::NoError},
        {"v3 marker without its zero byte", v3_image(1, cat({v3_entry(0, 0, 0, 3), Bytes(V3_MARKER.begin(), V3_MARKER.end() - 1), {'!'}}), 0),
         ErrorCode::InvalidFile},
        {"file ends right after the last entry", v3_image(1, v3_entry(0, 0, 0, 3), 0), ErrorCode::InvalidFile},
        {"v1 marker with one character changed", v1_image(1, cat({{0x01, 0, 0, 0, 0, 0, 0, 0x60}, {'E', 'n', 'd', 'O', 'f', 'L', 'i', 'x'}}), 0x2000),
         ErrorCode::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened img(c.image);
        EXPECT_EQ(img.result, c.expected);
    }
}

TEST(MapV1V4, DataMustEndWithinTheFile) {
    const std::size_t data_at = V3_HEADER + 2 * 16 + 16;
    for (int over : {0, 1}) {
        SCOPED_TRACE(over);
        // Compressed entry of 100 bytes ending exactly at the file's end (or one past it), and a
        // copy entry whose offset lies far beyond the file, which does not count.
        const Bytes map = cat({v3_entry(data_at, 0, 100, 1), v3_entry(0xFFFFFFFFFFFFull, 0, 0, 4), V3_MARKER});
        Bytes bytes = v3_image(2, map, data_at + 100);
        if (over) bytes.pop_back();
        Opened img(bytes);
        EXPECT_EQ(img.result, over ? ErrorCode::InvalidFile : ErrorCode::NoError);
    }
    // An offset so large that offset + length wraps around counts as beyond the end.
    Opened wrap(v3_image(1, cat({v3_entry(0xFFFFFFFFFFFFFFF0ull, 0, 0x20, 2), V3_MARKER}), 0));
    EXPECT_EQ(wrap.result, ErrorCode::InvalidFile);
}

TEST(MapV1V4, HunkCountLargerThanTheFileHoldsIsRefusedBeforeAllocating) {
    // 4,000,000 hunks claimed by a file of 1 MB: the entries cannot all be there.
    Opened img(v3_image(4000000, V3_MARKER, 1 << 20));
    EXPECT_EQ(img.result, ErrorCode::ReadError);
}
