// SPDX-License-Identifier: BSD-3-Clause
// Header reading: the five layouts, the derived fields and every validation rule, on headers
// written byte by byte here (independently of the image builder).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "codecs/codec.h"
#include "support/memory_source.h"

using namespace chd;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testimg::MemorySource;

// Builds CHD headers as raw bytes, reads them back through the library and compares the resulting
// ImageHeader or error code with expected values. A test takes a valid header of one version from
// a vN_header helper, changes fields by byte offset, and passes it to read, which serves the bytes
// from memory. The first tests cover where fields lie and how sizes, counts and the unit size are
// derived; Refusals and LimitsThatPass then probe both sides of the validation limits. The
// HeaderEntryPoints tests cover null arguments and the callback, stream and path variants. The
// table here is indexed by version number, and its slot 0 is filler.
const std::uint32_t HEADER_LENGTHS[] = {0, 76, 80, 120, 108, 124};

// A header of `version` with every field zero, then filled in by the test.
struct RawHeader {
    Bytes bytes;
    // The version indexes HEADER_LENGTHS, so it must be at most 5; a test that wants version 6
    // patches offset 12 afterwards. The buffer is never shorter than the version's header, so
    // truncated files are made by slicing the bytes instead.
    explicit RawHeader(std::uint32_t version, std::size_t file_size = 4096) {
        bytes.assign(std::max<std::size_t>(file_size, HEADER_LENGTHS[version]), 0);
        std::memcpy(bytes.data(), "MComprHD", 8);
        put(8, HEADER_LENGTHS[version], 4);
        put(12, version, 4);
    }
    // Does no bounds check, so offset plus width must lie within bytes. Returning the object
    // itself lets calls be chained.
    RawHeader& put(std::size_t offset, std::uint64_t value, int width) {
        put_be(bytes.data() + offset, value, width);
        return *this;
    }
};

// A valid version 1 header: 100 cylinders, 16 heads, 63 sectors, 8 sectors per hunk.
RawHeader v1_header() {
    RawHeader h(1);
    // In order: sectors per hunk, hunk count, cylinders, heads, sectors per track. Ten hunks of
    // 4096 bytes are far less than the 51,609,600 bytes of the geometry, and the reader still
    // accepts the header: it takes the count as stored.
    h.put(24, 8, 4).put(28, 10, 4).put(32, 100, 4).put(36, 16, 4).put(40, 63, 4);
    return h;
}

RawHeader v3_header() {  // hunk_size 4096, 4 hunks, logical size 16384
    RawHeader h(3);
    // Hunk count, logical size and hunk size. The metadata offset at 36 stays zero, so there is no
    // metadata to take a unit size from.
    h.put(24, 4, 4).put(28, 16384, 8).put(76, 4096, 4);
    return h;
}

RawHeader v4_header() {
    RawHeader h(4);
    // Same values as version 3, but the hunk size sits at 44, where version 3 keeps its MD5.
    h.put(24, 4, 4).put(28, 16384, 8).put(44, 4096, 4);
    return h;
}

RawHeader v5_header() {  // no codecs, hunk 4096, unit 512
    RawHeader h(5);
    // This layout stores no hunk count; the reader derives it, here 16384 / 4096 = 4. The map
    // offset of 124 puts the map directly behind the header.
    h.put(32, 16384, 8).put(40, 124, 8).put(56, 4096, 4).put(60, 512, 4);
    return h;
}

// Copies the bytes into a source that lives only for this call. On failure the header keeps what
// the caller put there, which Refusals relies on.
ErrorCode read(const Bytes& bytes, ImageHeader& header) {
    MemorySource source;
    source.data = bytes;
    return image_read_header_source(&testimg::memory_source_ops, &source, &header);
}

ErrorCode read(const RawHeader& raw, ImageHeader& header) { return read(raw.bytes, header); }

// A version 4 image with one metadata entry of `tag` holding `text`.
RawHeader v4_with_metadata(std::uint32_t tag, const std::string& text) {
    RawHeader h = v4_header();
    // Beyond the 108-byte header and well inside the 4096-byte file; the text may be up to 3079
    // characters before it would overrun the buffer.
    const std::size_t at = 1000;
    h.put(36, at, 8);
    // The entry is a 4-byte tag, one flag byte, a 3-byte data length and the 8-byte offset of the
    // next entry, where zero ends the chain. The length counts the terminating zero, so empty text
    // gives 1 and "CYLS:100,HEADS:16" gives 18.
    h.put(at, tag, 4).put(at + 4, 1, 1).put(at + 5, text.size() + 1, 3).put(at + 8, 0, 8);
    std::memcpy(h.bytes.data() + at + 16, text.c_str(), text.size() + 1);
    return h;
}

}  // namespace

TEST(Header, Version1GeometryGivesSizes) {
    ImageHeader h{};
    ASSERT_EQ(read(v1_header(), h), ErrorCode::NoError);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.header_length, 76u);
    // Version 1 has no sector length field, so 512 is fixed: 8 sectors make a hunk of 4096 bytes.
    EXPECT_EQ(h.hunk_size, 8u * 512);
    EXPECT_EQ(h.hunk_count, 10u);
    EXPECT_EQ(h.unit_size, 512u);
    EXPECT_EQ(h.logical_size, 100ull * 16 * 63 * 512);
    EXPECT_EQ(h.unit_count, 100ull * 16 * 63);
    // Version 1 has no metadata offset field either; the reader reports zero.
    EXPECT_EQ(h.metadata_offset, 0u);
    EXPECT_EQ(h.cylinders, 100u);
    EXPECT_EQ(h.heads, 16u);
    EXPECT_EQ(h.sectors_per_track, 63u);
    EXPECT_EQ(h.sectors_per_hunk, 8u);
}

// The unit count is the logical size divided by the unit size, rounded up, also for logical
// sizes within a unit of 2^64, where adding the unit size before dividing would wrap.
TEST(Header, UnitCountIsRoundedUpOverTheWholeRange) {
    struct Case {
        std::uint64_t logical_size;
        std::uint32_t unit_size;
        std::uint64_t unit_count;
    };
    const Case cases[] = {
        {16384, 512, 32},
        {16385, 512, 33},
        {UINT64_MAX - 510, 512, std::uint64_t(1) << 55},  // 2^55 - 1 whole units and 1 byte
        {UINT64_MAX, 512, std::uint64_t(1) << 55},
        {UINT64_MAX, 2448, UINT64_MAX / 2448 + 1},
        {UINT64_MAX, 0xFFFFFFFF, UINT64_MAX / 0xFFFFFFFF},  // a whole number of units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logical_size) + " / " + std::to_string(c.unit_size));
        RawHeader raw = v5_header();
        // Unit sizes such as 2448, which does not divide the 4096-byte hunk, or 0xFFFFFFFF, which
        // exceeds it, are accepted when only the header is read.
        raw.put(32, c.logical_size, 8).put(60, c.unit_size, 4);
        ImageHeader h{};
        ASSERT_EQ(read(raw, h), ErrorCode::NoError);
        EXPECT_EQ(h.logical_size, c.logical_size);
        // With UINT64_MAX and 512, adding 511 first would wrap to 510 and give 0 units instead of
        // 2^55.
        EXPECT_EQ(h.unit_count, c.unit_count);
    }
}

TEST(Header, Version2UsesItsSectorLength) {
    RawHeader raw(2);
    // Offset 76 holds the sector length that version 1 lacks. Four sectors of 2048 bytes make a
    // hunk of 8192, and 10 * 2 * 32 sectors make 1,310,720 bytes.
    raw.put(24, 4, 4).put(28, 10, 4).put(32, 10, 4).put(36, 2, 4).put(40, 32, 4).put(76, 2048, 4);
    ImageHeader h{};
    ASSERT_EQ(read(raw, h), ErrorCode::NoError);
    EXPECT_EQ(h.unit_size, 2048u);
    EXPECT_EQ(h.hunk_size, 4u * 2048);
    EXPECT_EQ(h.logical_size, 10ull * 2 * 32 * 2048);
}

TEST(Header, FieldsOfEachLayoutLandInTheirPlace) {
    RawHeader v3 = v3_header();
    // The metadata offset needs more than 32 bits, so a reader that took only half the field would
    // be noticed. It also points outside the file, which does not make the header invalid.
    v3.put(16, 0, 4).put(20, 1, 4).put(36, 0x123456789Aull, 8);
    // Each digest gets its own marker in its first byte, so two swapped digests cannot pass
    // unnoticed.
    v3.bytes[44] = 0xA1;   // md5
    v3.bytes[60] = 0xA2;   // parent md5
    v3.bytes[80] = 0xA3;   // sha1
    v3.bytes[100] = 0xA4;  // parent sha1
    ImageHeader h{};
    ASSERT_EQ(read(v3, h), ErrorCode::NoError);
    EXPECT_EQ(h.compressors[0], 1u);
    EXPECT_EQ(h.logical_size, 16384u);
    EXPECT_EQ(h.metadata_offset, 0x123456789Aull);
    EXPECT_EQ(h.md5[0], 0xA1);
    EXPECT_EQ(h.parent_md5[0], 0xA2);
    EXPECT_EQ(h.sha1[0], 0xA3);
    EXPECT_EQ(h.parent_sha1[0], 0xA4);

    RawHeader v4 = v4_header();
    // Version 4 stores SHA-1, parent SHA-1 and raw SHA-1 in this order; version 5 below stores the
    // raw one first, then SHA-1, then the parent's.
    v4.bytes[48] = 0xB1;
    v4.bytes[68] = 0xB2;
    v4.bytes[88] = 0xB3;
    ASSERT_EQ(read(v4, h), ErrorCode::NoError);
    EXPECT_EQ(h.hunk_size, 4096u);
    EXPECT_EQ(h.sha1[0], 0xB1);
    EXPECT_EQ(h.parent_sha1[0], 0xB2);
    EXPECT_EQ(h.raw_sha1[0], 0xB3);

    RawHeader v5 = v5_header();
    // Codec slot n lies at 16 + 4 * n, so these are slots 0 and 3.
    v5.put(16, make_tag('c', 'd', 'l', 'z'), 4).put(28, make_tag('c', 'd', 'f', 'l'), 4);
    v5.put(48, 777, 8);
    v5.bytes[64] = 0xC1;
    v5.bytes[84] = 0xC2;
    v5.bytes[104] = 0xC3;
    ASSERT_EQ(read(v5, h), ErrorCode::NoError);
    EXPECT_EQ(h.compressors[0], make_tag('c', 'd', 'l', 'z'));
    EXPECT_EQ(h.compressors[3], make_tag('c', 'd', 'f', 'l'));
    EXPECT_EQ(h.map_offset, 124u);
    EXPECT_EQ(h.metadata_offset, 777u);
    EXPECT_EQ(h.raw_sha1[0], 0xC1);
    EXPECT_EQ(h.sha1[0], 0xC2);
    EXPECT_EQ(h.parent_sha1[0], 0xC3);
    EXPECT_EQ(h.hunk_count, 4u);
    EXPECT_EQ(h.map_entry_count, 4u);
    EXPECT_EQ(h.map_entry_size, 12u);
    EXPECT_EQ(h.unit_count, 32u);
    // A header-only read does not load the map, even though the map's offset and entry size are
    // filled in.
    EXPECT_EQ(h.raw_map, nullptr);
}

// The fields that the layouts above leave unchecked: flags, compressor and both MD5 digests of
// versions 1 and 2; flags, compressor, metadata offset and the last digest bytes of version 4;
// compressor slots 1 and 2 of version 5.
TEST(Header, RemainingFieldsOfEachLayoutLandInTheirPlace) {
    for (std::uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        RawHeader raw(version);
        raw.put(16, 2, 4);  // flags: Writeable
        raw.put(20, 2, 4);  // compressor: legacy number 2
        raw.put(24, 4, 4).put(28, 10, 4).put(32, 10, 4).put(36, 2, 4).put(40, 32, 4);
        // A version 1 header ends at byte 76, so this field exists only in version 2.
        if (version == 2) raw.put(76, 1024, 4);
        // Marking both ends of a 16-byte digest, 44 to 59 here, shows that the whole range is
        // copied and not just its start.
        raw.bytes[44] = 0xD1;  // md5, first and last byte
        raw.bytes[59] = 0xD2;
        raw.bytes[60] = 0xD3;  // parent md5, first and last byte
        raw.bytes[75] = 0xD4;
        ImageHeader h{};
        ASSERT_EQ(read(raw, h), ErrorCode::NoError);
        EXPECT_EQ(h.flags, 2u);
        EXPECT_EQ(h.compressors[0], 2u);
        EXPECT_EQ(h.md5[0], 0xD1);
        EXPECT_EQ(h.md5[15], 0xD2);
        EXPECT_EQ(h.parent_md5[0], 0xD3);
        EXPECT_EQ(h.parent_md5[15], 0xD4);
        EXPECT_EQ(h.hunk_size, 4u * (version == 1 ? 512 : 1024));
    }

    RawHeader v4 = v4_header();
    v4.put(16, 3, 4);                       // flags: HasParent and Writeable
    v4.put(20, 1, 4);                       // compressor: legacy number 1
    v4.put(36, 0x0102030405060708ull, 8);  // metadata offset far beyond the file
    v4.bytes[67] = 0xE1;                   // last byte of sha1
    // Besides checking the copy, this makes the parent SHA-1 nonzero while the parent flag is set;
    // Refusals shows a version 3 header with that flag and no digests being turned down.
    v4.bytes[87] = 0xE2;                   // last byte of parent sha1
    v4.bytes[107] = 0xE3;                  // last byte of raw sha1
    ImageHeader h{};
    ASSERT_EQ(read(v4, h), ErrorCode::NoError);
    EXPECT_EQ(h.flags, 3u);
    EXPECT_EQ(h.compressors[0], 1u);
    EXPECT_EQ(h.metadata_offset, 0x0102030405060708ull);
    EXPECT_EQ(h.sha1[19], 0xE1);
    EXPECT_EQ(h.parent_sha1[19], 0xE2);
    EXPECT_EQ(h.raw_sha1[19], 0xE3);
    EXPECT_EQ(h.unit_size, 4096u) << "no metadata to be found: the hunk size";

    RawHeader v5 = v5_header();
    // Neither value is a known codec, yet the read succeeds: version 5 slots are reported as
    // stored, unlike the version 3 compressor.
    v5.put(20, 0x11223344, 4).put(24, 0x55667788, 4);
    ASSERT_EQ(read(v5, h), ErrorCode::NoError);
    EXPECT_EQ(h.compressors[0], 0u);
    EXPECT_EQ(h.compressors[1], 0x11223344u);
    EXPECT_EQ(h.compressors[2], 0x55667788u);
    EXPECT_EQ(h.compressors[3], 0u);
}

// Four-character tags stand in the file as their characters, the first one first.
TEST(Header, CodecTagsAreTheirCharactersInFileOrder) {
    struct Case {
        const char* characters;
        std::uint32_t codec;
    } cases[] = {
        {"zlib", CODEC_ZLIB}, {"lzma", CODEC_LZMA}, {"huff", CODEC_HUFF},
        {"flac", CODEC_FLAC}, {"zstd", CODEC_ZSTD}, {"cdzl", CODEC_CDZL},
        {"cdlz", CODEC_CDLZ}, {"cdfl", CODEC_CDFL}, {"cdzs", CODEC_CDZS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        RawHeader v5 = v5_header();
        // Copying the characters directly avoids put and make_tag, so a shared byte order mistake
        // cannot hide. The first character becomes the highest byte: "zlib" reads as 0x7A6C6962.
        std::memcpy(v5.bytes.data() + 16, c.characters, 4);
        ImageHeader h{};
        ASSERT_EQ(read(v5, h), ErrorCode::NoError);
        EXPECT_EQ(h.compressors[0], c.codec);
        EXPECT_EQ(h.map_entry_size, 12u);

        // Version 3 accepts only the known codecs, so the tag must be recognised.
        RawHeader v3 = v3_header();
        std::memcpy(v3.bytes.data() + 20, c.characters, 4);
        ASSERT_EQ(read(v3, h), ErrorCode::NoError);
        EXPECT_EQ(h.compressors[0], c.codec);
    }
    RawHeader reversed = v3_header();
    // This would be "zlib" to a reader that took the bytes in the opposite order; read properly it
    // is an unknown codec and is refused.
    std::memcpy(reversed.bytes.data() + 20, "bilz", 4);
    ImageHeader h{};
    EXPECT_EQ(read(reversed, h), ErrorCode::InvalidData);
}

TEST(Header, MetadataTagsAreTheirCharactersInFileOrder) {
    struct Case {
        const char* characters;
        std::string text;
        std::uint32_t unit_size;
    } cases[] = {
        {"GDDD", "CYLS:100,HEADS:16,SECS:63,BPS:512", 512},
        {"CHCD", "", 2448},
        {"CHTR", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:1", 2448},
        {"CHT2",
         "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:1 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0",
         2448},
        {"CHGT", "", 2448},
        {"CHGD", "", 2448},
        {"2THC", "", 4096},  // the characters reversed name no tag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        // The zero tag is only a placeholder; the next line writes the characters over it at
        // offset 1000, where the helper puts the entry.
        RawHeader raw = v4_with_metadata(0, c.text);
        std::memcpy(raw.bytes.data() + 1000, c.characters, 4);
        ImageHeader h{};
        ASSERT_EQ(read(raw, h), ErrorCode::NoError);
        EXPECT_EQ(h.unit_size, c.unit_size);
    }
}

TEST(Header, Version5MapEntrySizeFollowsSlotZero) {
    ImageHeader h{};
    ASSERT_EQ(read(v5_header(), h), ErrorCode::NoError);
    // Without codecs the map is used with its plain 4-byte entries.
    EXPECT_EQ(h.map_entry_size, 4u);
    // A codec in slot 0 means the bit-packed map, expanded into 12-byte entries; the other
    // slots do not matter.
    for (const std::array<std::uint32_t, 4>& slots :
         {std::array<std::uint32_t, 4>{CODEC_CDLZ, 0, 0, 0},
          std::array<std::uint32_t, 4>{CODEC_ZLIB, CODEC_HUFF, 0, 0}}) {
        RawHeader raw = v5_header();
        for (std::size_t slot = 0; slot < slots.size(); ++slot) raw.put(16 + 4 * slot, slots[slot], 4);
        ASSERT_EQ(read(raw, h), ErrorCode::NoError);
        EXPECT_EQ(h.map_entry_size, 12u);
    }
    RawHeader later_slot = v5_header();
    later_slot.put(20, CODEC_CDLZ, 4);  // slot 1 only
    ASSERT_EQ(read(later_slot, h), ErrorCode::NoError);
    EXPECT_EQ(h.map_entry_size, 4u);
}

// The unit size comes from the BPS value of a GDDD text that scans, otherwise 2448 if a CD tag is
// present, otherwise the hunk size. An expected 4096 is therefore the hunk size from v4_header.
// For CHCD and CHGD the tag alone decides, as their empty texts show.
TEST(Header, UnitSizeOfVersions3And4ComesFromMetadata) {
    struct Case {
        std::uint32_t tag;
        std::string text;
        std::uint32_t unit_size;
    } cases[] = {
        {TAG_CHT2, "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:1", 2448},
        {TAG_CHCD, "", 2448},
        {TAG_CHGD, "", 2448},
        {TAG_GDDD, "CYLS:100,HEADS:16,SECS:63,BPS:512", 512},
        {TAG_GDDD, "CYLS:100,HEADS:16", 4096},  // does not scan: no CD tag either
        {make_tag('X', 'Y', 'Z', 'W'), "", 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ImageHeader h{};
        ASSERT_EQ(read(v4_with_metadata(c.tag, c.text), h), ErrorCode::NoError);
        EXPECT_EQ(h.unit_size, c.unit_size);
    }
}

TEST(Header, GeometryTextFillingTheWholeBufferIsScannedWithinIt) {
    // 512 bytes of text without a terminating zero: the scan must stop at the buffer's end.
    std::string text = "CYLS:1,HEADS:1,SECS:1,BPS:2048";
    // The 30 characters of geometry are padded with spaces to 600, so the terminating zero falls
    // behind the first 512 bytes.
    text.resize(600, ' ');
    ImageHeader h{};
    ASSERT_EQ(read(v4_with_metadata(TAG_GDDD, text), h), ErrorCode::NoError);
    EXPECT_EQ(h.unit_size, 2048u);
}

// Each case damages a valid header in one respect and names the expected error. LimitsThatPass
// holds the accepted neighbours of several of these values, so a changed limit needs both tests
// updated.
TEST(Header, Refusals) {
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode expected;
    };
    std::vector<Case> cases;
    // Takes the header by value, so the change stays in this copy and the case owns its bytes.
    auto with = [](RawHeader raw, std::size_t offset, std::uint64_t value, int width) {
        raw.put(offset, value, width);
        return raw.bytes;
    };
    const Bytes v3 = v3_header().bytes;
    // Fifteen bytes cut the version field at 12 to 15. This is a ReadError, whereas a completely
    // empty source gives InvalidFile.
    cases.push_back({"shorter than 16 bytes", Bytes(v3.begin(), v3.begin() + 15), ErrorCode::ReadError});
    for (int i = 0; i < 8; ++i) {
        Bytes b = v3_header().bytes;
        // Flipping 0x20 only changes the case of a letter, so "mComprHD" must fail too: the
        // comparison is exact.
        b[std::size_t(i)] ^= 0x20;
        cases.push_back({"magic byte changed", b, ErrorCode::InvalidData});
    }
    cases.push_back({"version 0", with(v3_header(), 12, 0, 4), ErrorCode::UnsupportedVersion});
    cases.push_back({"version 6", with(v3_header(), 12, 6, 4), ErrorCode::UnsupportedVersion});
    // A length that matches version 5 must not rescue an unknown version.
    cases.push_back({"version 6, length 124", with(v5_header(), 12, 6, 4), ErrorCode::UnsupportedVersion});
    // 120 is the right length for version 3, so the length must fit the stated version and not
    // merely be a known one.
    cases.push_back({"v4 with length 120", with(v4_header(), 8, 120, 4), ErrorCode::InvalidData});
    // The first 16 bytes are there and valid, but version 3 needs 120, so the failure comes from
    // reading the rest.
    cases.push_back({"header cut short", Bytes(v3.begin(), v3.begin() + 100), ErrorCode::ReadError});
    cases.push_back({"v1 zero sectors per hunk", with(v1_header(), 24, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v2 hunk beyond 32 bits", [] {
                         RawHeader raw(2);
                         // 0x10000 sectors of 0x10000 bytes are 2^32, one more than a 32-bit hunk
                         // size can hold; truncated, it would become 0.
                         raw.put(24, 0x10000, 4).put(28, 1, 4).put(32, 1, 4).put(36, 1, 4).put(40, 1, 4).put(76, 0x10000, 4);
                         return raw.bytes;
                     }(),
                     ErrorCode::InvalidData});
    cases.push_back({"v1 zero cylinders", with(v1_header(), 32, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v1 zero heads", with(v1_header(), 36, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v1 zero sectors", with(v1_header(), 40, 0, 4), ErrorCode::InvalidData});
    // Only the flag values 1 and 2 are defined; their combination, 3, is accepted for version 4 in
    // an earlier test.
    cases.push_back({"v3 flags 4", with(v3_header(), 16, 4, 4), ErrorCode::InvalidData});
    // The legacy compressor numbers 1 and 2 are accepted elsewhere in these tests; 3 is neither
    // one of them nor a known tag.
    cases.push_back({"v3 unknown codec", with(v3_header(), 20, 3, 4), ErrorCode::InvalidData});
    cases.push_back({"v3 zero hunk size", with(v3_header(), 76, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v4 hunk size 16 MiB", with(v4_header(), 44, 0x1000000, 4), ErrorCode::InvalidData});
    cases.push_back({"v3 zero hunks", with(v3_header(), 24, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v3 parent flag without digests", with(v3_header(), 16, 1, 4), ErrorCode::InvalidData});
    cases.push_back({"v5 zero hunk size", with(v5_header(), 56, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v5 zero unit size", with(v5_header(), 60, 0, 4), ErrorCode::InvalidData});
    cases.push_back({"v5 hunk size 2^27", with(v5_header(), 56, 0x8000000, 4), ErrorCode::InvalidData});
    // 1048576 * 1048576 = 2^40. The hunk size alone is below the 16 MiB limit, so it is the
    // product that is refused.
    cases.push_back({"hunk bytes exactly 2^40", [] { RawHeader r = v4_header(); r.put(44, 1048576, 4).put(24, 1048576, 4); return r.bytes; }(), ErrorCode::InvalidData});
    cases.push_back({"100-byte file claiming 1000 hunks", [] {
                         // The file is exactly as long as the header, leaving no room for a map of
                         // any length.
                         RawHeader raw(4, 108);
                         raw.put(24, 1000, 4).put(28, 16384, 8).put(44, 16, 4);
                         return raw.bytes;
                     }(),
                     ErrorCode::InvalidData});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageHeader h{};
        // A marker that no read could produce, so any write to the version on a failing path shows
        // up below.
        h.version = 0xEEEE;
        EXPECT_EQ(read(c.bytes, h), c.expected);
        EXPECT_EQ(h.version, 0xEEEEu) << "the caller's place must stay untouched";
    }
}

TEST(Header, LimitsThatPass) {
    ImageHeader h{};
    RawHeader v5 = v5_header();
    // 2^27 - 1 is the largest hunk size version 5 accepts here. The logical size is set to the
    // same value, so the image is a single full hunk.
    v5.put(56, 0x7FFFFFF, 4).put(32, 0x7FFFFFF, 8);
    EXPECT_EQ(read(v5, h), ErrorCode::NoError);
    RawHeader v4 = v4_header();
    // One byte below the 16 MiB that Refusals expects to fail.
    v4.put(44, 0xFFFFFF, 4);
    EXPECT_EQ(read(v4, h), ErrorCode::NoError);
    RawHeader v3 = v3_header();
    // The parent MD5 at 60 stays zero, so one nonzero parent digest is enough to satisfy the flag.
    v3.put(16, 1, 4).bytes[100] = 1;  // parent flag with only the parent SHA-1 set
    EXPECT_EQ(read(v3, h), ErrorCode::NoError);
    EXPECT_EQ(h.flags, 1u);
}

TEST(HeaderEntryPoints, ArgumentsAndSizes) {
    ImageHeader h{};
    MemorySource source;
    source.data = v3_header().bytes;
    EXPECT_EQ(image_read_header_source(nullptr, &source, &h), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_source(&testimg::memory_source_ops, &source, nullptr),
              ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_callbacks(nullptr, &h), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_stream(nullptr, nullptr), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_stream(nullptr, &h), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_path(nullptr, &h), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_header_path("/nonexistent/dir/image.chd", &h), ErrorCode::FileNotFound);

    MemorySource empty;
    // No bytes at all is reported differently from a file that is merely too short.
    EXPECT_EQ(image_read_header_source(&testimg::memory_source_ops, &empty, &h), ErrorCode::InvalidFile);

    SourceCallbacks callbacks = testimg::memory_callbacks(&source);
    ASSERT_EQ(image_read_header_callbacks(&callbacks, &h), ErrorCode::NoError);
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(source.close_calls, 0) << "header-only reads never close the source";
}

TEST(HeaderEntryPoints, StreamAndPath) {
    // mkstemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/chd_header_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes bytes = v4_header().bytes;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);

    ImageHeader h{};
    EXPECT_EQ(image_read_header_path(path, &h), ErrorCode::NoError);
    EXPECT_EQ(h.version, 4u);
    // The file exists here, so the null place is what gets reported; with a missing file as well,
    // the open fails first.
    EXPECT_EQ(image_read_header_path(path, nullptr), ErrorCode::InvalidParameter);
    // The file is opened before the place is looked at.
    EXPECT_EQ(image_read_header_path("/nonexistent/dir/image.chd", nullptr), ErrorCode::FileNotFound);

    std::FILE* stream = std::fopen(path, "rb");
    ASSERT_NE(stream, nullptr);
    // Starts the stream away from the magic, so the read succeeds only if it goes to the start of
    // the file itself.
    std::fseek(stream, 50, SEEK_SET);
    EXPECT_EQ(image_read_header_stream(stream, &h), ErrorCode::NoError);
    // Passes if a byte is read or the end of the file is reached; an EOF caused by an error would
    // fail.
    EXPECT_EQ(std::fgetc(stream) != EOF || std::feof(stream), true) << "the stream stays open";
    std::fclose(stream);
    std::remove(path);
}
