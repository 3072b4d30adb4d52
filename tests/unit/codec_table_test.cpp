// SPDX-License-Identifier: BSD-3-Clause
// The codec table: its twelve rows in their fixed order, with their types and names, which
// rows share the Deflate operations, and the lookup by type.
#include <gtest/gtest.h>

#include <string>

#include "codecs/codec.h"

using namespace chd;

namespace {

// The four-character tag as a number, first character in the most significant byte, written
// out here rather than taken from the constants under test.
constexpr std::uint32_t tag(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

struct Row {
    std::uint32_t type;
    const char* name;
    bool has_operations;
};

constexpr Row ROWS[] = {
    {0, "none", false},
    {1, "zlib", true},
    {2, "zlib+", true},
    {tag("zlib"), "zlib (Deflate)", true},
    {tag("lzma"), "lzma (LZMA)", true},
    {tag("huff"), "Huffman", true},
    {tag("flac"), "flac (FLAC)", true},
    {tag("zstd"), "ZStandard", true},
    {tag("cdzl"), "cdzl (CD Deflate)", true},
    {tag("cdlz"), "cdlz (CD LZMA)", true},
    {tag("cdfl"), "cdfl (CD FLAC)", true},
    {tag("cdzs"), "cdzs (CD ZStandard)", true},
};

}  // namespace

TEST(CodecTable, RowsInTheirOrder) {
    static_assert(CODEC_TABLE_ROWS == sizeof ROWS / sizeof ROWS[0]);
    for (int i = 0; i < CODEC_TABLE_ROWS; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const CodecDescriptor& row = codec_table[i];
        EXPECT_EQ(row.type, ROWS[i].type);
        EXPECT_EQ(std::string(row.name), ROWS[i].name);
        EXPECT_FALSE(row.lossy);
        EXPECT_EQ(row.config, nullptr);
        EXPECT_EQ(row.init != nullptr, ROWS[i].has_operations);
        EXPECT_EQ(row.free != nullptr, ROWS[i].has_operations);
        EXPECT_EQ(row.decompress != nullptr, ROWS[i].has_operations);
        EXPECT_EQ(row.state_size != 0, ROWS[i].has_operations);
    }
}

// The legacy numbers 1 and 2 and the tag "zlib" are one codec: the same three operations on
// the same state. Every other codec has operations of its own.
TEST(CodecTable, DeflateRowsShareTheirOperations) {
    for (int i : {1, 2}) {
        EXPECT_EQ(codec_table[i].init, codec_table[3].init) << i;
        EXPECT_EQ(codec_table[i].free, codec_table[3].free) << i;
        EXPECT_EQ(codec_table[i].decompress, codec_table[3].decompress) << i;
        EXPECT_EQ(codec_table[i].state_size, codec_table[3].state_size) << i;
    }
    for (int i = 3; i < CODEC_TABLE_ROWS; ++i)
        for (int j = i + 1; j < CODEC_TABLE_ROWS; ++j)
            EXPECT_NE(codec_table[i].decompress, codec_table[j].decompress) << i << ", " << j;
}

TEST(CodecTable, LookupByType) {
    for (int i = 0; i < CODEC_TABLE_ROWS; ++i)
        EXPECT_EQ(find_codec(ROWS[i].type), &codec_table[i]) << ROWS[i].name;
    for (std::uint32_t type : {3u, tag("ZLIB"), tag("cdzz"), tag("zli "), 0xFFFFFFFFu})
        EXPECT_EQ(find_codec(type), nullptr) << type;
}
