// SPDX-License-Identifier: BSD-3-Clause
// The image builder against the format: fixed bytes where the format fixes them (header
// fields of every version, map entries, end markers, metadata entry headers), and round trips
// of every hunk kind of every version through the library's public interface.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/memory_source.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;
using testimg::Hunk;
using testimg::HunkForm;
using testimg::ImageRecipe;
using testimg::data_hunk;
using testimg::reference_hunk;

// Takes ints so that literals such as 0xB8 need no cast. The cast keeps the low eight bits of a
// value, so callers pass 0 to 255.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

// The length is explicit because map markers differ in whether they hold the terminator:
// "EndOfListCookie" has 15 letters, so asking for 16 takes its zero byte too, while 8 gives just
// "EndOfLis".
Bytes text_of(const char* text, std::size_t length) {
    return Bytes(text, text + length);
}

// A range that runs past the end gives an empty result instead of a shortened one, so comparing it
// with a non-empty expectation fails cleanly.
Bytes slice(const Bytes& bytes, std::uint64_t offset, std::size_t length) {
    // The offset is tested first because the subtraction is unsigned: with an offset beyond the
    // size it would wrap to a huge number and let the range through.
    if (offset > bytes.size() || length > bytes.size() - offset) return {};
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Gives consecutive byte values from `first`, so digest<16>(0x10) is 10 11 ... 1F. A field that is
// shifted, reversed or cut short then no longer matches.
template <std::size_t N>
std::array<std::uint8_t, N> digest(std::uint8_t first) {
    std::array<std::uint8_t, N> d{};
    for (std::size_t i = 0; i < N; ++i) d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

// Overload for digests. A braced list cannot deduce N, so calls such as bytes_of({0, 0}) still go
// to the initializer_list version.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& d) {
    return Bytes(d.begin(), d.end());
}

// Noise that no codec shrinks, from a fixed linear congruential sequence.
Bytes noise(std::size_t length, std::uint32_t seed) {
    Bytes bytes(length);
    for (std::uint8_t& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is the modulus of the sequence. The top
        // byte is used because the low bits of such a generator repeat after short periods, and a
        // codec could exploit that.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// Most significant byte first: 0x11223344 becomes 11 22 33 44. It is written apart from the
// library's own byte order helpers, so the expected bytes don't depend on them.
Bytes be32_of(std::uint32_t v) {
    return bytes_of({int(v >> 24), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)});
}

// zlib's CRC-32 over the whole buffer from the starting value 0, an independent reference for the
// values in version 3 and 4 map entries.
std::uint32_t crc32_of(const Bytes& bytes) {
    return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The size of `expected` also decides how many image bytes are compared, so a field's width is
// stated by the list of its bytes.
struct FieldCheck {
    std::uint64_t offset;
    Bytes expected;
};

// Uses EXPECT, so one run reports all the wrong fields of an image, with the trace naming the
// offset of each.
void expect_fields(const Bytes& image, const std::vector<FieldCheck>& checks) {
    for (const FieldCheck& check : checks) {
        SCOPED_TRACE("offset " + std::to_string(check.offset));
        EXPECT_EQ(slice(image, check.offset, check.expected.size()), check.expected);
    }
}

// ---- Fixed bytes -----------------------------------------------------------------------

TEST(ImageBuilderBytes, HeaderFieldsOfEveryVersion) {
    const Bytes magic = text_of("MComprHD", 8);
    // The five digests cover separate ranges, 10-1F, 30-3F, 50-63, 70-83 and 90-A3, so two digests
    // written to each other's place would be noticed.
    const auto md5 = digest<16>(0x10), parent_md5 = digest<16>(0x30);
    const auto sha1 = digest<20>(0x50), parent_sha1 = digest<20>(0x70), raw_sha1 = digest<20>(0x90);
    const Bytes page(4096, 0x5A);
    const Bytes big_page(8192, 0x5A);

    // Pairs a recipe with the bytes it must produce. The cases are collected first and built in
    // one loop at the end of the test.
    struct Case {
        const char* name;
        ImageRecipe recipe;
        std::vector<FieldCheck> checks;
    };
    std::vector<Case> cases;

    {  // version 1: 8 sectors of 512 bytes per hunk
        ImageRecipe s;
        s.version = 1;
        s.hunk_size = 4096;
        s.compressors = {1, 0, 0, 0};
        s.flags = 2;
        // This geometry describes 100 × 16 × 63 = 100800 sectors, far more than the 16 sectors in
        // the two hunks. The test thus shows that explicit geometry is written as given and not
        // recomputed.
        s.cylinders = 100, s.heads = 16, s.sectors_per_track = 63;
        s.md5 = md5, s.parent_md5 = parent_md5;
        s.hunks = {data_hunk(page, HunkForm::Stored), data_hunk(page, HunkForm::Stored)};
        // The last field checked, the parent MD5 at 60, ends at 76 = 0x4C, which is the header
        // length expected at offset 8.
        cases.push_back({"v1", s,
                         {{0, magic},
                          {8, bytes_of({0, 0, 0, 0x4C})},
                          {12, bytes_of({0, 0, 0, 1})},
                          {16, bytes_of({0, 0, 0, 2})},
                          {20, bytes_of({0, 0, 0, 1})},
                          {24, bytes_of({0, 0, 0, 8})},
                          {28, bytes_of({0, 0, 0, 2})},
                          {32, bytes_of({0, 0, 0, 100})},
                          {36, bytes_of({0, 0, 0, 16})},
                          {40, bytes_of({0, 0, 0, 63})},
                          {44, bytes_of(md5)},
                          {60, bytes_of(parent_md5)}}});
    }
    {  // version 2: 2048-byte sectors, geometry derived from the hunks
        // 8192 / 2048 gives 4 sectors per hunk. With no geometry in the recipe, the builder is
        // expected to write 3 cylinders, 1 head and 4 sectors per track, which is 12 sectors for
        // three hunks. The sector length at 76 makes this header four bytes longer than version
        // 1's.
        ImageRecipe s;
        s.version = 2;
        s.hunk_size = 8192;
        s.bytes_per_sector = 2048;
        s.compressors = {2, 0, 0, 0};
        s.hunks = {data_hunk(big_page, HunkForm::Stored), data_hunk(big_page, HunkForm::Stored),
                   data_hunk(big_page, HunkForm::Stored)};
        cases.push_back({"v2", s,
                         {{8, bytes_of({0, 0, 0, 0x50})},
                          {12, bytes_of({0, 0, 0, 2})},
                          {20, bytes_of({0, 0, 0, 2})},
                          {24, bytes_of({0, 0, 0, 4})},
                          {28, bytes_of({0, 0, 0, 3})},
                          {32, bytes_of({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 4})},
                          {76, bytes_of({0, 0, 8, 0})}}});
    }
    // Versions 3 and 4: two stored hunks after the map and its end marker, then one metadata
    // entry. Version 3: 120 + 2 × 16 + 16 = 168, metadata at 168 + 8192 = 0x20A8.
    // Version 4: 108 + 48 = 156, metadata at 0x209C.
    for (std::uint32_t version : {3u, 4u}) {
        ImageRecipe s;
        s.version = version;
        s.hunk_size = 4096;
        // Differs from the 8192 bytes the hunks hold, so the field must come from the recipe. Its
        // five distinct bytes also prove the order and the 8-byte width of the field at 28.
        s.logical_size = 0x0102030405;
        s.compressors = {CODEC_ZLIB, 0, 0, 0};
        s.flags = 1;
        s.md5 = md5, s.parent_md5 = parent_md5;
        s.sha1 = sha1, s.parent_sha1 = parent_sha1, s.raw_sha1 = raw_sha1;
        s.hunks = {data_hunk(page, HunkForm::Stored), data_hunk(page, HunkForm::Stored)};
        // With an entry present, the metadata offset at 36 has a value that depends on the lengths
        // of the header, map, marker and hunks before it.
        s.metadata = {{TAG_CHCD, 0, Bytes(4, 0)}};
        // These fields sit at the same offsets in both versions; the branches below add those that
        // move.
        std::vector<FieldCheck> checks = {
            {12, bytes_of({0, 0, 0, static_cast<int>(version)})},
            {16, bytes_of({0, 0, 0, 1})},
            {20, bytes_of({'z', 'l', 'i', 'b'})},
            {24, bytes_of({0, 0, 0, 2})},
            {28, bytes_of({0, 0, 0, 1, 2, 3, 4, 5})},
        };
        // Version 3 has the two MD5 digests at 44 to 75, which push the hunk size to 76. In
        // version 4 the hunk size follows the metadata offset directly. Each branch's last digest
        // ends at the header length: 100 + 20 = 120 here, 88 + 20 = 108 there.
        if (version == 3) {
            checks.push_back({8, bytes_of({0, 0, 0, 120})});
            checks.push_back({36, bytes_of({0, 0, 0, 0, 0, 0, 0x20, 0xA8})});
            checks.push_back({44, bytes_of(md5)});
            checks.push_back({60, bytes_of(parent_md5)});
            checks.push_back({76, bytes_of({0, 0, 0x10, 0})});
            checks.push_back({80, bytes_of(sha1)});
            checks.push_back({100, bytes_of(parent_sha1)});
        } else {
            checks.push_back({8, bytes_of({0, 0, 0, 108})});
            checks.push_back({36, bytes_of({0, 0, 0, 0, 0, 0, 0x20, 0x9C})});
            checks.push_back({44, bytes_of({0, 0, 0x10, 0})});
            checks.push_back({48, bytes_of(sha1)});
            checks.push_back({68, bytes_of(parent_sha1)});
            checks.push_back({88, bytes_of(raw_sha1)});
        }
        cases.push_back({version == 3 ? "v3" : "v4", s, checks});
    }
    {  // version 5 without codecs: map at 124 (2 × 4 bytes), metadata at 132, hunks at 4096, 8192
        // Plain map entries count in hunk-sized blocks, so 1 and 2 mean offsets 4096 and 8192. The
        // metadata entry takes 16 + 4 bytes from 132 and ends at 152, so the first block boundary
        // after it is 4096. The logical size is left out of the recipe and comes out as 2 × 4096 =
        // 0x2000.
        ImageRecipe s;
        s.version = 5;
        s.hunk_size = 4096;
        s.unit_size = 512;
        s.sha1 = sha1, s.parent_sha1 = parent_sha1, s.raw_sha1 = raw_sha1;
        s.hunks = {data_hunk(page, HunkForm::Stored), data_hunk(page, HunkForm::Stored)};
        s.metadata = {{TAG_CHCD, 0, Bytes(4, 0)}};
        cases.push_back({"v5 plain", s,
                         {{8, bytes_of({0, 0, 0, 124})},
                          {12, bytes_of({0, 0, 0, 5})},
                          {16, Bytes(16, 0)},
                          {32, bytes_of({0, 0, 0, 0, 0, 0, 0x20, 0})},
                          {40, bytes_of({0, 0, 0, 0, 0, 0, 0, 124})},
                          {48, bytes_of({0, 0, 0, 0, 0, 0, 0, 132})},
                          {56, bytes_of({0, 0, 0x10, 0})},
                          {60, bytes_of({0, 0, 2, 0})},
                          {64, bytes_of(raw_sha1)},
                          {84, bytes_of(sha1)},
                          {104, bytes_of(parent_sha1)},
                          {124, bytes_of({0, 0, 0, 1, 0, 0, 0, 2})},
                          {4096, page},
                          {8192, page}}});
    }
    {  // version 5 with codecs: stored hunks from 124, metadata at 124 + 8192 = 0x207C
        ImageRecipe s;
        s.version = 5;
        s.hunk_size = 4096;
        s.unit_size = 512;
        // The gap in slot 2 shows that codecs are written by position: four zero bytes stay
        // between lzma and cdzs, and nothing moves up. With codecs the hunks need no block
        // alignment, so the first follows the 124-byte header at once.
        s.compressors = {CODEC_ZLIB, CODEC_LZMA, 0, CODEC_CDZS};
        s.hunks = {data_hunk(page, HunkForm::Stored), data_hunk(page, HunkForm::Stored)};
        s.metadata = {{TAG_CHCD, 0, Bytes(4, 0)}};
        cases.push_back({"v5 codecs", s,
                         {{16, bytes_of({'z', 'l', 'i', 'b', 'l', 'z', 'm', 'a', 0, 0, 0, 0,
                                         'c', 'd', 'z', 's'})},
                          {48, bytes_of({0, 0, 0, 0, 0, 0, 0x20, 0x7C})},
                          {124, page},
                          {0x207C, bytes_of({'C', 'H', 'C', 'D'})}}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testimg::BuiltImage image = testimg::build_image(c.recipe);
        expect_fields(image.bytes, c.checks);
        // All five versions keep the header length at offset 8, so one check ties the reported
        // layout to the file for every case.
        EXPECT_EQ(image.layout.header_length, get_be32(image.bytes.data() + 8));
    }
}

TEST(ImageBuilderBytes, VersionOneMapEntriesHoldLengthAboveOffset) {
    // One hunk of 4096 bytes: map at 76, end marker at 84, data at 92 (0x5C). Stored: length
    // 4096 in the top 20 bits gives 01 00 00 00; a 1000-byte compressed payload gives 00 3E 80.
    const Bytes page = testimg::mixed_sample(4096, 1);
    // An entry is 64 bits wide, 20 for the length and 44 for the offset. Thus 4096 << 44 is 2^56,
    // a 1 in the top byte, and 1000 = 0x3E8 shifted likewise starts 00 3E 80.
    ImageRecipe recipe;
    recipe.version = 1;
    recipe.hunk_size = 4096;
    recipe.compressors = {1, 0, 0, 0};
    recipe.hunks = {data_hunk(page, HunkForm::Stored)};
    testimg::BuiltImage stored = testimg::build_image(recipe);
    EXPECT_EQ(slice(stored.bytes, 76, 8), bytes_of({0x01, 0, 0, 0, 0, 0, 0, 0x5C}));
    // The marker is as long as one map entry, 8 bytes here, so the text is cut after "EndOfLis";
    // the 16-byte entries of version 3 leave room for all of it.
    EXPECT_EQ(slice(stored.bytes, 84, 8), text_of("EndOfLis", 8));
    EXPECT_EQ(stored.layout.end_marker_offset, 84u);
    EXPECT_EQ(slice(stored.bytes, 92, 4096), page);
    EXPECT_EQ(stored.bytes.size(), 92u + 4096u);

    recipe.hunks[0].form = HunkForm::Compressed;
    // The payload stands in for a codec's output. It need not decompress, because this image is
    // examined as bytes and never opened; what counts is that its own length, not the hunk size,
    // reaches the map.
    recipe.hunks[0].payload = Bytes(1000, 0xEE);
    testimg::BuiltImage compressed = testimg::build_image(recipe);
    EXPECT_EQ(slice(compressed.bytes, 76, 8), bytes_of({0x00, 0x3E, 0x80, 0, 0, 0, 0, 0x5C}));
    EXPECT_EQ(compressed.layout.hunk_offset, std::vector<std::uint64_t>{92});
    EXPECT_EQ(compressed.layout.hunk_length, std::vector<std::uint32_t>{1000});
}

TEST(ImageBuilderBytes, VersionThreeMapEntriesAndEndMarker) {
    // Three entries at 120, the 16-byte end marker at 168, the first hunk's data at 184 (0xB8).
    ImageRecipe recipe;
    recipe.version = 3;
    // Larger than 64 KiB so that a payload length can need more than 16 bits and exercise the
    // split length field of an entry.
    recipe.hunk_size = 0x20000;
    recipe.compressors = {CODEC_ZLIB, 0, 0, 0};
    // The data and the payload differ in content and length, so the expected CRC-32 and length
    // show which of the two each was taken from.
    Hunk compressed = data_hunk(Bytes(0x20000, 0), HunkForm::Compressed);
    compressed.payload = Bytes(0x12345, 0xC3);
    recipe.hunks = {compressed, reference_hunk(HunkForm::Pattern, 0x0102030405060708),
                  reference_hunk(HunkForm::CopyHunk, 0)};
    const testimg::BuiltImage image = testimg::build_image(recipe);
    // Every entry carries the CRC-32 of the bytes its hunk reads as: the data (not the
    // payload), the repeated pattern, the copied hunk's data.
    const std::uint32_t crc = crc32_of(Bytes(0x20000, 0));
    Bytes pattern(0x20000);
    // The value 0x0102030405060708 repeated from its most significant byte: index 0 gives 1, index
    // 7 gives 8, index 8 gives 1 again.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 8 + 1);
    const std::uint32_t pattern_crc = crc32_of(pattern);
    // Joins 8 bytes of offset, 4 of CRC-32 and 4 of length and type into one 16-byte entry. The
    // arguments are copies, so `offset` can be extended in place and returned.
    auto entry = [](Bytes offset, Bytes crc_bytes, Bytes tail) {
        offset.insert(offset.end(), crc_bytes.begin(), crc_bytes.end());
        offset.insert(offset.end(), tail.begin(), tail.end());
        return offset;
    };
    // The length 0x12345 is split: its low 16 bits as 23 45, then its high byte 01, then the type
    // byte, 1 for compressed. Pattern (3) and copy (4) entries have length 0 and put their value
    // or hunk number in the offset field, so just one hunk's data follows the marker.
    expect_fields(image.bytes,
                  {{120, entry(bytes_of({0, 0, 0, 0, 0, 0, 0, 0xB8}), be32_of(crc),
                               bytes_of({0x23, 0x45, 0x01, 0x01}))},
                   {136, entry(bytes_of({1, 2, 3, 4, 5, 6, 7, 8}), be32_of(pattern_crc),
                               bytes_of({0, 0, 0, 3}))},
                   {152, entry(bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), be32_of(crc), bytes_of({0, 0, 0, 4}))},
                   {168, text_of("EndOfListCookie", 16)},
                   {184, Bytes(0x12345, 0xC3)}});
    EXPECT_EQ(image.layout.map_offset, 120u);
    // Three entries of 16 bytes. The marker is not counted in the map length, although it follows
    // the map directly.
    EXPECT_EQ(image.layout.map_length, 48u);
    EXPECT_EQ(image.layout.end_marker_offset, 168u);
}

TEST(ImageBuilderBytes, VersionFourCrcOverridesFlagsAndParentReferences) {
    // Entries at 108, 16 bytes each: the CRC-32 at +8, the type and flags byte at +15.
    const Bytes data = testimg::mixed_sample(4096, 51);
    const Bytes parent_data = testimg::mixed_sample(4096, 52);
    ImageRecipe recipe;
    recipe.version = 4;
    recipe.hunk_size = 4096;
    recipe.compressors = {CODEC_ZLIB, 0, 0, 0};
    Hunk overridden = data_hunk(data, HunkForm::Stored);
    overridden.crc32 = 0x11223344;
    Hunk unchecked = data_hunk(data, HunkForm::Stored);
    // The flag 0x10 joins the type, giving 0x12 for a stored hunk, but the CRC-32 field is still
    // filled from the data.
    unchecked.no_crc = true;
    // No parent data is given, so the builder cannot compute a CRC-32 for this entry; the explicit
    // value is what makes it acceptable.
    Hunk parent_by_crc = reference_hunk(HunkForm::FromParent, 3);
    parent_by_crc.crc32 = 0xA1B2C3D4;
    // The copies at 3 and 5 point at a parent reference and at an overridden hunk. Their CRC-32
    // must follow the bytes that would be read, so entry 3 needs the parent data handed to entry
    // 2, and entry 5 ignores 0x11223344.
    recipe.hunks = {overridden,
                    unchecked,
                    reference_hunk(HunkForm::FromParent, 5, parent_data),
                    reference_hunk(HunkForm::CopyHunk, 2),
                    parent_by_crc,
                    reference_hunk(HunkForm::CopyHunk, 0)};
    const Bytes image = testimg::build_image(recipe).bytes;
    // Keeps the two fields apart because the length bytes at +12 to +14 lie between them and are
    // not under test here.
    auto crc_and_flags = [](std::uint32_t crc, int flags) {
        return std::vector<Bytes>{be32_of(crc), bytes_of({flags})};
    };
    const std::vector<Bytes> expected[] = {
        crc_and_flags(0x11223344, 0x02),
        crc_and_flags(crc32_of(data), 0x12),          // NoCrc | Stored
        crc_and_flags(crc32_of(parent_data), 0x05),
        crc_and_flags(crc32_of(parent_data), 0x04),   // a copy of the parent reference
        crc_and_flags(0xA1B2C3D4, 0x05),
        crc_and_flags(crc32_of(data), 0x04),          // the copied hunk's data, not its override
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Entry 5, for instance, starts at 108 + 80 = 188, with its CRC-32 at 196 and its flags
        // byte at 203.
        const std::uint64_t entry = 108 + 16 * i;
        expect_fields(image, {{entry + 8, expected[i][0]}, {entry + 15, expected[i][1]}});
    }
}

TEST(ImageBuilderBytes, MetadataEntriesAreChainedInOrder) {
    // After a v3 header (120), one map entry (16) and the marker (16), one 4096-byte hunk:
    // the first entry at 4248 (0x1098), its 5 data bytes, the second at 4269 (0x10AD).
    ImageRecipe recipe;
    recipe.version = 3;
    recipe.hunk_size = 4096;
    recipe.hunks = {data_hunk(Bytes(4096, 1), HunkForm::Stored)};
    // The second entry has no data, which checks that an empty entry still gets a full header and
    // ends the file.
    recipe.metadata = {{TAG_CHT2, 0x01, bytes_of({'a', 'b', 'c', 'd', 0})},
                     {TAG_CHCD, 0x00, {}}};
    const testimg::BuiltImage image = testimg::build_image(recipe);
    // An entry header is 16 bytes: tag, one flags byte, a 3-byte length and the 8-byte offset of
    // the next entry. There is no padding, so 0x1098 + 16 + 5 = 0x10AD even though that is odd. A
    // next offset of 0 ends the chain.
    expect_fields(image.bytes,
                  {{36, bytes_of({0, 0, 0, 0, 0, 0, 0x10, 0x98})},
                   {0x1098, bytes_of({'C', 'H', 'T', '2', 0x01, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x10,
                                      0xAD, 'a', 'b', 'c', 'd', 0})},
                   {0x10AD, bytes_of({'C', 'H', 'C', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}});
    EXPECT_EQ(image.layout.metadata_offset, (std::vector<std::uint64_t>{0x1098, 0x10AD}));
    EXPECT_EQ(image.bytes.size(), 0x10ADu + 16u);
}

TEST(ImageBuilderBytes, TrackTextsScanWithTheConverterFormats) {
    const Bytes cht2 = testimg::cht2_text(1, "MODE1_RAW", 1234, 5, 6, "RW_RAW");
    // An ASSERT because sscanf reads up to the terminator; without one it would run past the end
    // of the buffer.
    ASSERT_EQ(cht2.back(), 0);
    int track = 0, frames = 0, pregap = 0, postgap = 0;
    // Each buffer has room for the 63 characters the format admits plus the terminator.
    char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
    // The result counts conversions, so 8 means that every keyword was found in this order,
    // including PGTYPE and PGSUB, whose values are not compared below.
    EXPECT_EQ(std::sscanf(reinterpret_cast<const char*>(cht2.data()),
                          "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s "
                          "PGSUB:%63s POSTGAP:%d",
                          &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap),
              8);
    EXPECT_EQ(track, 1);
    EXPECT_STREQ(type, "MODE1_RAW");
    EXPECT_STREQ(subtype, "RW_RAW");
    EXPECT_EQ(frames, 1234);
    EXPECT_EQ(pregap, 5);
    EXPECT_EQ(postgap, 6);

    const Bytes chtr = testimg::chtr_text(2, "MODE2_RAW", 77);
    ASSERT_EQ(chtr.back(), 0);
    // Compared as a whole string: with no subtype passed, the text must say NONE, and it has no
    // pregap or postgap fields.
    EXPECT_STREQ(reinterpret_cast<const char*>(chtr.data()),
                 "TRACK:2 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:77");
}

TEST(ImageBuilderBytes, FormsAVersionCannotExpressAreRefused) {
    struct Case {
        const char* name;
        std::uint32_t version;
        std::uint32_t compressor;
        Hunk hunk;
    };
    Hunk with_crc32 = data_hunk(Bytes(4096, 0));
    // Zero is a valid CRC-32, so setting it must count as an override like any other value; the
    // version 5 row below depends on that.
    with_crc32.crc32 = 0;
    Hunk with_no_crc = data_hunk(Bytes(4096, 0));
    with_no_crc.no_crc = true;
    // The row for a version 3 parent reference lacks both sources of a CRC-32. The version 4 test
    // above gives one or the other, and there the same kind of hunk is accepted.
    const Case cases[] = {
        {"pattern in v1", 1, 1, reference_hunk(HunkForm::Pattern, 7)},
        {"copy in v2", 2, 1, reference_hunk(HunkForm::CopyHunk, 0)},
        {"zero in v3", 3, CODEC_ZLIB, reference_hunk(HunkForm::Zero, 0)},
        {"compressed without codecs", 5, 0, data_hunk(Bytes(4096, 0), HunkForm::Compressed)},
        {"pattern in v5", 5, CODEC_ZLIB, reference_hunk(HunkForm::Pattern, 7)},
        {"short data", 4, CODEC_ZLIB, data_hunk(Bytes(4095, 0))},
        {"parent reference in v3 without its data or CRC-32", 3, CODEC_ZLIB,
         reference_hunk(HunkForm::FromParent, 0)},
        {"a CRC-32 in v5", 5, CODEC_ZLIB, with_crc32},
        {"NoCrc in v2", 2, 1, with_no_crc},
        {"NoCrc in v5 without codecs", 5, 0, with_no_crc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageRecipe recipe;
        recipe.version = c.version;
        recipe.hunk_size = 4096;
        recipe.compressors = {c.compressor, 0, 0, 0};
        // The first hunk is a full stored one, so a refusal is due to the second. It also gives
        // the version 2 copy row a hunk 0 to point at, leaving the version as the reason to
        // refuse.
        recipe.hunks = {data_hunk(Bytes(4096, 0), HunkForm::Stored), c.hunk};
        // The exception type is part of the check: a refused recipe is reported as a bad argument
        // before an image is returned.
        EXPECT_THROW(testimg::build_image(recipe), std::invalid_argument);
    }
}

// ---- Round trips through the library -----------------------------------------------------

struct OpenedImage {
    testimg::MemorySource source;
    SourceCallbacks callbacks{};
    // Null after a failed open, and also after the image has been handed to a child.
    ChdImage* image = nullptr;
    ~OpenedImage() { image_close(image); }
};

// Opens the bytes through the callback source; a given parent passes to the new image.
std::unique_ptr<OpenedImage> open_image(const Bytes& bytes, OpenedImage* parent = nullptr) {
    // Allocated on the heap because the callbacks are given the address of `source` and the open
    // call the address of `callbacks`; returning the pointer leaves both addresses unchanged.
    auto opened = std::make_unique<OpenedImage>();
    opened->source.data = bytes;
    opened->callbacks = testimg::memory_callbacks(&opened->source);
    const ErrorCode result = image_open_callbacks(
        &opened->callbacks, OpenMode::Read, parent != nullptr ? parent->image : nullptr,
        &opened->image);
    // A failure is recorded but the object is still returned, so callers must check `image` before
    // using it directly.
    EXPECT_EQ(result, ErrorCode::NoError) << error_text(static_cast<std::uint32_t>(result));
    // After success the child closes the parent's image, so it is cleared here to avoid closing it
    // twice; after a failure the parent keeps it. The parent's bytes and callbacks stay in its own
    // object, which must therefore outlive the child. Declaring the parent first ensures this, as
    // locals are destroyed in reverse order.
    if (parent != nullptr && result == ErrorCode::NoError) parent->image = nullptr;
    return opened;
}

// An ASSERT leaves just this function, not the test that called it. Callers that go on to use the
// image therefore test it for null again.
void expect_hunks(const OpenedImage& opened, const std::vector<Bytes>& expected) {
    ASSERT_NE(opened.image, nullptr);
    const ImageHeader* header = image_header(opened.image);
    // Checked before reading, so the loop over `expected` covers exactly the hunks the image has.
    ASSERT_EQ(header->hunk_count, expected.size());
    Bytes buffer(header->hunk_size);
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("hunk " + std::to_string(i));
        ASSERT_EQ(image_read_hunk(opened.image, i, buffer.data()), ErrorCode::NoError);
        EXPECT_EQ(buffer, expected[i]);
    }
}

// Byte i comes from the value's byte i % 8, counted from the most significant: the shift is 56 for
// i = 0, 0 for i = 7 and 56 again for i = 8.
Bytes pattern_of(std::uint64_t value, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * (i % 8)));
    return bytes;
}

TEST(ImageBuilderRoundTrip, EveryHunkKindOfVersionsOneToFour) {
    constexpr std::uint32_t hunk = 4096;
    const Bytes text = testimg::mixed_sample(hunk, 7);
    const Bytes other = testimg::license_sample(hunk);
    struct Case {
        std::uint32_t version;
        std::uint32_t compressor;
        bool references;  // versions 3 and 4 also have pattern and copy entries
    };
    const Case cases[] = {
        {1, 1, false}, {2, 2, false}, {3, CODEC_ZLIB, true}, {4, CODEC_LZMA, true},
        {3, CODEC_ZSTD, true}, {4, CODEC_CDZL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " codec " +
                     std::to_string(c.compressor));
        // The CD codec works on whole frames of 2448 bytes, and 4096 is not a multiple of that, so
        // its case uses two frames, 4896 bytes.
        const std::uint32_t hunk_size = c.compressor == CODEC_CDZL ? 2 * CD_FRAME_BYTES : hunk;
        const Bytes rough = noise(hunk_size, 3);
        // Repeats a sample until the hunk is full. At 4096 bytes it changes nothing; at 4896 the
        // first 800 bytes follow again. The noise is already made at the hunk size, so it never
        // repeats and stays incompressible.
        auto fit = [&](const Bytes& b) {
            Bytes r(hunk_size);
            for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i % b.size()];
            return r;
        };
        ImageRecipe recipe;
        recipe.version = c.version;
        recipe.hunk_size = hunk_size;
        recipe.bytes_per_sector = c.version == 2 ? 2048 : 512;
        recipe.compressors = {c.compressor, 0, 0, 0};
        // The first two hunks let the builder choose the form and the next two force it, with the
        // same data stored and compressed.
        recipe.hunks = {data_hunk(fit(text)), data_hunk(fit(rough)),
                      data_hunk(fit(other), HunkForm::Stored),
                      data_hunk(fit(other), HunkForm::Compressed)};
        std::vector<Bytes> expected = {fit(text), fit(rough), fit(other), fit(other)};
        if (c.references) {
            recipe.hunks.push_back(reference_hunk(HunkForm::Pattern, 0x0102030405060708));
            recipe.hunks.push_back(reference_hunk(HunkForm::CopyHunk, 0));
            // Hunk 5 is itself a copy of hunk 0, so the reader has to follow two references to
            // reach the text.
            recipe.hunks.push_back(reference_hunk(HunkForm::CopyHunk, 5));
            expected.push_back(pattern_of(0x0102030405060708, hunk_size));
            expected.push_back(fit(text));
            expected.push_back(fit(text));
            // Even with no data, the tag marks the image as a CD, which is what changes the unit
            // size checked below. The hunk size stays as it is.
            recipe.metadata = {{TAG_CHCD, 0, {}}};
        }
        const testimg::BuiltImage image = testimg::build_image(recipe);
        // Auto compressed the text and stored the noise.
        EXPECT_LT(image.layout.hunk_length[0], hunk_size);
        EXPECT_EQ(image.layout.hunk_length[1], hunk_size);
        // Hunk 3 has the same data as the stored hunk 2, so a smaller length shows that the forced
        // form was obeyed.
        EXPECT_LT(image.layout.hunk_length[3], hunk_size);

        auto opened = open_image(image.bytes);
        expect_hunks(*opened, expected);
        // A failed open has already been reported; this moves on to the next case instead of
        // asking for the header of a null image.
        if (opened->image == nullptr) continue;
        const ImageHeader* header = image_header(opened->image);
        // The recipe gives no logical size, so this checks the one derived from the hunks.
        // Reference hunks count in full: 7 × 4096 = 28672 for versions 3 and 4 at the smaller hunk
        // size.
        EXPECT_EQ(header->logical_size, std::uint64_t{hunk_size} * expected.size());
        // Versions 1 and 2 give the sector length, a CD metadata entry gives 2448.
        const std::uint32_t unit = c.version == 2 ? 2048 : c.references ? CD_FRAME_BYTES : 512;
        EXPECT_EQ(header->unit_size, unit);
    }
}

TEST(ImageBuilderRoundTrip, VersionFiveWithoutCodecs) {
    constexpr std::uint32_t hunk = 2048;
    const Bytes a = testimg::mixed_sample(hunk, 11), b = noise(hunk, 12);
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = hunk;
    recipe.unit_size = 512;
    // Slot 0 empty means the plain map, which names no codec, even though slot 1 holds one:
    // the compressible first hunk is stored all the same.
    recipe.compressors = {0, CODEC_ZLIB, 0, 0};
    // The plain map has nothing but block numbers, so a copy repeats the number of its target,
    // while zero and parent hunks both become 0. With no parent open, both then read as zeros.
    recipe.hunks = {data_hunk(a), reference_hunk(HunkForm::Zero, 0), data_hunk(b, HunkForm::Stored),
                  reference_hunk(HunkForm::CopyHunk, 2), reference_hunk(HunkForm::FromParent, 0)};
    recipe.metadata = {{TAG_CHT2, 1, testimg::cht2_text(1, "MODE1", 3)}};
    const testimg::BuiltImage image = testimg::build_image(recipe);
    // Five entries of 4 bytes: block 1 for `a`, 0 for zero, block 2 for `b`, 2 again for the copy,
    // and 0 for the parent reference.
    EXPECT_EQ(slice(image.bytes, image.layout.map_offset, 20),
              bytes_of({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(slice(image.bytes, hunk, hunk), a);

    auto opened = open_image(image.bytes);
    expect_hunks(*opened, {a, Bytes(hunk, 0), b, b, Bytes(hunk, 0)});
    char text[512] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(image_metadata(opened->image, TAG_CHT2, 0, text, sizeof text - 1, &length, nullptr,
                             nullptr),
              ErrorCode::NoError);
    // The returned length must match the stored entry in full, including the terminator that the
    // track text ends with.
    EXPECT_EQ(Bytes(text, text + length), recipe.metadata[0].data);
}

TEST(ImageBuilderRoundTrip, VersionFiveWithCodecsEverySlotAndReference) {
    constexpr std::uint32_t hunk = 8192;
    const Bytes text = testimg::mixed_sample(hunk, 21);
    const Bytes prose = testimg::license_sample(hunk);
    const Bytes rough = noise(hunk, 22);
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = hunk;
    recipe.unit_size = 512;
    recipe.compressors = {CODEC_ZLIB, CODEC_LZMA, CODEC_ZSTD, CODEC_HUFF};
    // The last argument picks the codec slot. Without it the choice might always fall on the
    // smallest result, and some of the four codecs would go untested.
    recipe.hunks = {data_hunk(text, HunkForm::Compressed, 0),
                  data_hunk(text, HunkForm::Compressed, 1),
                  data_hunk(prose, HunkForm::Compressed, 2),
                  data_hunk(prose, HunkForm::Compressed, 3),
                  data_hunk(rough),  // nothing shrinks it: stored
                  data_hunk(prose),
                  data_hunk(text, HunkForm::Stored),
                  reference_hunk(HunkForm::CopyHunk, 2),
                  reference_hunk(HunkForm::CopyHunk, 2),
                  reference_hunk(HunkForm::CopyHunk, 3),
                  reference_hunk(HunkForm::CopyHunk, 9)};
    // The copies at 7 to 10 target 2, 2, 3 and 9: the same hunk twice, the next one, then a hunk
    // that is itself a copy. Hunk 10 is found through 9 and 3, so all four read as the prose.
    const std::vector<Bytes> expected = {text, text, prose, prose, rough, prose,
                                         text, prose, prose, prose, prose};
    // The option may change how the map is encoded but not what is read, so both runs share one
    // list of expected hunks.
    for (bool shortcuts : {true, false}) {
        SCOPED_TRACE(shortcuts ? "with shortcuts" : "without shortcuts");
        recipe.map_shortcuts = shortcuts;
        const testimg::BuiltImage image = testimg::build_image(recipe);
        const testimg::Layout& layout = image.layout;
        // The map header names the length of the bit-packed map and the first hunk's offset.
        EXPECT_EQ(get_be32(image.bytes.data() + layout.map_offset), layout.map_length);
        // The 48-bit offset comes right after the 4-byte map length, inside a map header of 16
        // bytes.
        EXPECT_EQ(get_be48(image.bytes.data() + layout.map_offset + 4), layout.hunk_offset[0]);
        // With codecs the map comes after the hunks, as its length is known only once they are
        // coded. There is no metadata here, so header and packed map end the file.
        EXPECT_EQ(layout.map_offset + 16 + layout.map_length, image.bytes.size());
        EXPECT_EQ(layout.hunk_length[4], hunk);
        auto opened = open_image(image.bytes);
        expect_hunks(*opened, expected);
    }
}

TEST(ImageBuilderRoundTrip, VersionFiveFlacHunks) {
    // A slow stereo sweep: FLAC codes it well in either sample order.
    constexpr std::uint32_t hunk = 4 * 2048;
    Bytes audio(hunk);
    for (std::size_t i = 0; i < hunk / 2; ++i) {
        // Rises by 37 a sample and falls back below 4000 about every 108 samples. The values stay
        // under 32768, so they are positive as signed 16-bit audio.
        const auto sample = static_cast<std::uint16_t>((i * 37) % 4000);
        // High byte first. Consecutive samples alternate between the two channels, which makes one
        // stereo frame 4 bytes, the unit size used below.
        audio[2 * i] = static_cast<std::uint8_t>(sample >> 8);
        audio[2 * i + 1] = static_cast<std::uint8_t>(sample);
    }
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = hunk;
    recipe.unit_size = 4;
    recipe.compressors = {CODEC_FLAC, 0, 0, 0};
    // The first hunk forces the codec and the second leaves the choice open. The length check on
    // hunk 1 then proves that FLAC is also picked when nothing demands it.
    recipe.hunks = {data_hunk(audio, HunkForm::Compressed), data_hunk(audio)};
    const testimg::BuiltImage image = testimg::build_image(recipe);
    EXPECT_LT(image.layout.hunk_length[1], hunk);
    auto opened = open_image(image.bytes);
    expect_hunks(*opened, {audio, audio});
}

// CD frames of every kind the converter meets, in hunks of 3 frames with a short last hunk.
Bytes cd_frames(std::uint32_t count) {
    Bytes frames;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The kinds repeat every three frames, so in hunks of 3 a full hunk contains one of each,
        // and a codec has to cope with data and audio side by side.
        const testimg::SectorMode mode = i % 3 == 0   ? testimg::SectorMode::Mode1
                                         : i % 3 == 1 ? testimg::SectorMode::Mode2Form1
                                                      : testimg::SectorMode::Audio;
        // The index seeds the user data and is also passed on for the frame itself, so frames of
        // the same kind are built from different input.
        const Bytes user = testimg::mixed_sample(CD_SECTOR_BYTES, i);
        const Bytes frame = testimg::cd_frame(mode, i, user.data());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

TEST(ImageBuilderRoundTrip, CdImagesOfEveryVersionAndCdCodec) {
    // Ten frames at 3 per hunk make 4 hunks, the last holding one real frame and two frames of
    // padding.
    constexpr std::uint32_t frame_count = 10, per_hunk = 3;
    const Bytes frames = cd_frames(frame_count);
    struct Case {
        std::uint32_t version;
        std::array<std::uint32_t, 4> compressors;
    };
    const Case cases[] = {
        {5, {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, CODEC_CDZS}},
        {5, {CODEC_CDZS, 0, 0, 0}},
        {4, {CODEC_CDLZ, 0, 0, 0}},
        {3, {CODEC_CDFL, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        ImageRecipe recipe = testimg::cd_image_recipe(frames, "MODE1_RAW", c.compressors, per_hunk,
                                                c.version);
        // Must hold before going on, because the loops below index hunks 0 to 3.
        ASSERT_EQ(recipe.hunks.size(), 4u);
        // Each slot of the first case codes one hunk, whether or not it is the smallest.
        if (c.compressors[1] != 0)
            for (int slot = 0; slot < 4; ++slot) {
                // Four codecs for four hunks, so hunk n is coded by slot n. The cases with a
                // single codec keep the forms chosen by cd_image_recipe.
                recipe.hunks[static_cast<std::size_t>(slot)].form = HunkForm::Compressed;
                recipe.hunks[static_cast<std::size_t>(slot)].slot = slot;
            }
        const testimg::BuiltImage image = testimg::build_image(recipe);
        auto opened = open_image(image.bytes);
        std::vector<Bytes> expected;
        for (std::uint32_t h = 0; h < 4; ++h) {
            // Starts as zeros, which is what the unused frames of the last hunk must read as.
            Bytes hunk(per_hunk * CD_FRAME_BYTES, 0);
            const std::size_t start = std::size_t{h} * per_hunk * CD_FRAME_BYTES;
            // For hunk 3 the start is 9 × 2448 = 22032 of 24480 bytes, so 2448 bytes are copied
            // and the other 4896 stay zero.
            const std::size_t length = std::min(hunk.size(), frames.size() - start);
            std::memcpy(hunk.data(), frames.data() + start, length);
            expected.push_back(hunk);
        }
        expect_hunks(*opened, expected);
        if (opened->image == nullptr) continue;
        const ImageHeader* header = image_header(opened->image);
        EXPECT_EQ(header->unit_size, CD_FRAME_BYTES);
        // The padding counts: 12 frames, not 10. The true number of frames is recorded in the
        // track metadata checked next.
        EXPECT_EQ(header->logical_size, 4u * per_hunk * CD_FRAME_BYTES);
        char text[512] = {};
        // One byte of the zeroed buffer is held back, so the text is terminated for strstr
        // whatever length is returned.
        ASSERT_EQ(image_metadata(opened->image, TAG_CHT2, 0, text, sizeof text - 1, nullptr,
                                 nullptr, nullptr),
                  ErrorCode::NoError);
        // The spaces on both sides make this an exact match: FRAMES:100 or another field ending in
        // the same letters would not pass.
        EXPECT_NE(std::strstr(text, " FRAMES:10 "), nullptr) << text;
    }
}

TEST(ImageBuilderRoundTrip, ReferencesIntoAParent) {
    constexpr std::uint32_t hunk = 4096;
    const Bytes p0 = testimg::mixed_sample(hunk, 31), p1 = testimg::mixed_sample(hunk, 32);
    const Bytes own = testimg::license_sample(hunk);
    const auto parent_md5 = digest<16>(0xA0);
    const auto parent_sha1 = digest<20>(0xB0);

    // Version 3: entry type 5 names the parent's hunk.
    {
        ImageRecipe parent;
        parent.version = 3;
        parent.hunk_size = hunk;
        parent.compressors = {CODEC_ZLIB, 0, 0, 0};
        parent.md5 = parent_md5;
        parent.hunks = {data_hunk(p0), data_hunk(p1)};
        // Starting from a copy keeps the hunk size and codec equal. The child then drops the
        // parent's own digest and names it as its parent's, which links the two images.
        ImageRecipe child = parent;
        child.md5 = {};
        child.parent_md5 = parent_md5;
        // Version 3 states in its flags that a parent is needed; the version 5 child below sets
        // just the parent's SHA-1.
        child.flags = HeaderFlag::HasParent;
        // The parent's data is passed along so that the builder can work out the entry's CRC-32;
        // the bytes themselves are read from the parent.
        child.hunks = {reference_hunk(HunkForm::FromParent, 1, p1), data_hunk(own)};
        auto opened_parent = open_image(testimg::build_image(parent).bytes);
        auto opened_child = open_image(testimg::build_image(child).bytes, opened_parent.get());
        expect_hunks(*opened_child, {p1, own});
    }
    // Version 5: parent units of 1024 bytes, four per hunk; unit 4 is parent hunk 1 whole,
    // unit 2 straddles hunks 0 and 1. Without codecs, entry 0 takes the parent's same hunk.
    {
        ImageRecipe parent;
        parent.version = 5;
        parent.hunk_size = hunk;
        parent.unit_size = 1024;
        parent.compressors = {CODEC_ZSTD, 0, 0, 0};
        parent.sha1 = parent_sha1;
        // The third hunk equals the child's own text, so that the plain child's last hunk, taken
        // from the same position in the parent, has a known result.
        parent.hunks = {data_hunk(p0), data_hunk(p1), data_hunk(own)};
        ImageRecipe child = parent;
        child.sha1 = {};
        child.parent_sha1 = parent_sha1;
        // With codecs a parent reference counts in units: 4 × 1024 = 4096 is where hunk 1 begins,
        // and 2 × 1024 = 2048 covers bytes 2048 to 6143.
        child.hunks = {reference_hunk(HunkForm::FromParent, 4), data_hunk(own),
                       reference_hunk(HunkForm::FromParent, 2)};
        // The second half of parent hunk 0 followed by the first half of hunk 1.
        Bytes straddle(p0.begin() + 2048, p0.end());
        straddle.insert(straddle.end(), p1.begin(), p1.begin() + 2048);

        ImageRecipe plain_child = child;
        plain_child.compressors = {};
        // A plain entry of 0 can't say where in the parent to look, so the hunk's own index
        // decides: entry 0 reads parent hunk 0 and entry 2 reads parent hunk 2. Even the hunk
        // given as Zero reads the parent's bytes once a parent is open.
        plain_child.hunks = {reference_hunk(HunkForm::Zero, 0),
                             data_hunk(own, HunkForm::Stored),
                             reference_hunk(HunkForm::FromParent, 0)};

        for (bool plain : {false, true}) {
            SCOPED_TRACE(plain ? "without codecs" : "with codecs");
            // Opened again in each round, because the previous child took over the parent image
            // and closed it.
            auto opened_parent = open_image(testimg::build_image(parent).bytes);
            auto opened_child =
                open_image(testimg::build_image(plain ? plain_child : child).bytes,
                           opened_parent.get());
            expect_hunks(*opened_child, plain ? std::vector<Bytes>{p0, own, own}
                                              : std::vector<Bytes>{p1, own, straddle});
        }
    }
}

TEST(ImageBuilderRoundTrip, OverridesReachTheFile) {
    // A payload replaces the hunk's bytes and a CRC override replaces the map's CRC: both are
    // what the reader then sees, so each damaged hunk fails and the others still read.
    constexpr std::uint32_t hunk = 4096;
    const Bytes text = testimg::mixed_sample(hunk, 41);
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = hunk;
    recipe.unit_size = 512;
    recipe.compressors = {CODEC_ZLIB, 0, 0, 0};
    Hunk bad_payload = data_hunk(text, HunkForm::Compressed);
    // The bit is flipped after encoding, so the stream has its normal length and is damaged
    // somewhere in the middle.
    bad_payload.payload = testimg::encode_deflate(text.data(), text.size());
    (*bad_payload.payload)[bad_payload.payload->size() / 2] ^= 0x01;
    // The form is left to the builder and the data is intact, so this hunk decompresses correctly
    // and the CRC is the one thing wrong with it.
    Hunk bad_crc = data_hunk(text);
    // Flipping the top bit of the real CRC-16 guarantees a different value, which a fixed constant
    // would not.
    bad_crc.crc = static_cast<std::uint16_t>(crc16_ccitt(text.data(), hunk) ^ 0x8000);
    recipe.hunks = {data_hunk(text), bad_payload, bad_crc};
    const testimg::BuiltImage image = testimg::build_image(recipe);
    // Shows that the payload is written byte for byte and not encoded afresh from the hunk's data.
    EXPECT_EQ(slice(image.bytes, image.layout.hunk_offset[1], image.layout.hunk_length[1]),
              *bad_payload.payload);

    auto opened = open_image(image.bytes);
    ASSERT_NE(opened->image, nullptr);
    Bytes buffer(hunk);
    EXPECT_EQ(image_read_hunk(opened->image, 0, buffer.data()), ErrorCode::NoError);
    // No exact error is expected: a flipped bit can break the stream itself or yield wrong bytes
    // that fail the CRC. The altered CRC of hunk 2 has one possible outcome, so that error is
    // named.
    EXPECT_NE(image_read_hunk(opened->image, 1, buffer.data()), ErrorCode::NoError);
    EXPECT_EQ(image_read_hunk(opened->image, 2, buffer.data()), ErrorCode::DecompressionError);
}

TEST(ImageBuilderRoundTrip, ThreadsDoNotChangeTheImage) {
    // Forty frames at 4 per hunk give 10 hunks, more than the 4 jobs, so threads have to take
    // further hunks as they finish.
    const Bytes frames = cd_frames(40);
    ImageRecipe recipe = testimg::cd_image_recipe(frames, "MODE1_RAW",
                                            {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, 0}, 4);
    const Bytes serial = testimg::build_image(recipe).bytes;
    recipe.jobs = 4;
    // Comparing the whole files covers hunk order, offsets, the codec chosen for each hunk and the
    // packed map, any of which could change if results were used in the order they finish.
    EXPECT_EQ(testimg::build_image(recipe).bytes, serial);
}

}  // namespace
