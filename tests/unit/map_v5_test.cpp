// SPDX-License-Identifier: BSD-3-Clause
// The version 5 hunk map: CRC-16, a hand-written four-hunk map as exact bytes (and what any damage to
// it does), hand-written bit streams for the expansion rules, the bounds and read failures,
// and round trips of the map encoder through load_map_v5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chd/image.h"
#include "support/bit_writer.h"
#include "support/map_v5_writer.h"
#include "support/memory_source.h"

using namespace chd;

// Entries compare and print field by field (found by argument-dependent lookup, so they live
// in the namespace of V5MapEntry).
namespace chd {

bool operator==(const V5MapEntry& a, const V5MapEntry& b) {
    return a.type == b.type && a.length == b.length && a.offset == b.offset && a.crc == b.crc;
}

std::ostream& operator<<(std::ostream& out, const V5MapEntry& e) {
    return out << "{type " << int(e.type) << ", length " << e.length << ", offset " << e.offset
               << ", crc " << e.crc << "}";
}

}  // namespace chd

namespace {

using testimg::Bytes;

constexpr std::uint32_t CODEC_TAG = make_tag('z', 'l', 'i', 'b');
constexpr std::uint64_t MAP_OFFSET = 40;  // where the tests put the map in their files

struct ImageDeleter {
    void operator()(ChdImage* image) const {
        std::free(image->header.raw_map);
        std::free(image);
    }
};

// A file holding `map` at MAP_OFFSET, then `tail` more bytes.
Bytes file_with_map(const Bytes& map, std::size_t tail) {
    Bytes file(MAP_OFFSET, 0xEE);
    file.insert(file.end(), map.begin(), map.end());
    file.insert(file.end(), tail, 0xEE);
    return file;
}

struct MapImage {
    testimg::MemorySource source;
    std::unique_ptr<ChdImage, ImageDeleter> image;

    MapImage(Bytes file, std::uint32_t entry_count, std::uint32_t hunk_size,
             std::uint32_t unit_size, bool codecs, std::uint64_t map_offset = MAP_OFFSET)
        : image(static_cast<ChdImage*>(std::calloc(1, sizeof(ChdImage)))) {
        source.data = std::move(file);
        image->cookie = IMAGE_COOKIE;
        image->source = ByteSource{&testimg::memory_source_ops, &source};
        image->file_size = static_cast<std::int64_t>(source.data.size());
        ImageHeader& h = image->header;
        h.version = 5;
        h.compressors[0] = codecs ? CODEC_TAG : 0;
        h.hunk_size = hunk_size;
        h.unit_size = unit_size;
        h.hunk_count = h.map_entry_count = entry_count;
        h.map_entry_size = codecs ? V5_MAP_ENTRY_BYTES : V5_RAW_ENTRY_BYTES;
        h.map_offset = map_offset;
    }

    ErrorCode load() { return load_map_v5(image.get()); }

    std::vector<V5MapEntry> entries() const {
        std::vector<V5MapEntry> out;
        for (std::uint32_t i = 0; i < image->header.map_entry_count; ++i) {
            out.push_back(v5_entry_at(image->header.raw_map, i));
        }
        return out;
    }
};

// Loads a map with codecs from its encoded bytes (map header + bit-packed map).
struct Loaded {
    ErrorCode result;
    std::vector<V5MapEntry> entries;
};

Loaded load_encoded(const Bytes& map, std::uint32_t entry_count, std::uint32_t hunk_size,
                    std::uint32_t unit_size) {
    MapImage m(file_with_map(map, 0), entry_count, hunk_size, unit_size, true);
    const ErrorCode result = m.load();
    return {result, result == ErrorCode::NoError ? m.entries() : std::vector<V5MapEntry>{}};
}

Bytes crc_input(const std::vector<V5MapEntry>& entries) {
    Bytes expanded(entries.size() * V5_MAP_ENTRY_BYTES);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        v5_entry_store(expanded.data(), static_cast<std::uint32_t>(i), entries[i]);
    }
    return expanded;
}

std::uint16_t map_crc_of(const std::vector<V5MapEntry>& entries) {
    const Bytes expanded = crc_input(entries);
    return crc16_ccitt(expanded.data(), static_cast<std::uint32_t>(expanded.size()));
}

// ---- CRC-16 and the entry layout ---------------------------------------------------------

TEST(Crc16, StandardCheckValues) {
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
    const std::string digits = "123456789";
    EXPECT_EQ(crc16_ccitt(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x29B1);
    const std::string abc = "abc";
    EXPECT_EQ(crc16_ccitt(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), 0x514A);
}

TEST(V5MapEntry, StoresTwelveBigEndianBytes) {
    std::uint8_t raw[2 * V5_MAP_ENTRY_BYTES] = {};
    const V5MapEntry entry{0x04, 0x123456, 0xA1B2C3D4E5F6, 0x9ABC};
    v5_entry_store(raw, 1, entry);
    const std::uint8_t expected[] = {0x04, 0x12, 0x34, 0x56, 0xA1, 0xB2,
                                     0xC3, 0xD4, 0xE5, 0xF6, 0x9A, 0xBC};
    EXPECT_EQ(std::memcmp(raw + V5_MAP_ENTRY_BYTES, expected, sizeof expected), 0);
    EXPECT_EQ(v5_entry_at(raw, 1), entry);
    EXPECT_EQ(v5_entry_at(raw, 0), (V5MapEntry{0, 0, 0, 0}));
}

// ---- A hand-written four-hunk map ------------------------------------------------------

// Four hunks, hunk_size 4096, unit_size 2448: map header (14 bytes of bit-packed map,
// first_offset 0x1000, map CRC 0x806B, length_bits 8, self_bits 2, parent_bits 0), then the
// RLE lengths 1 1 | 1 0 0 | 2 2 | 1 0 7 (type 0 length 1, types 4 and 5 length 2), the type
// codes of 0, 0, 5, 4, and the fields 100 0x1234, 200 0x5678, copy of hunk 0, 0x9ABC.
const Bytes FOUR_HUNK_MAP_HEADER = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00,
                                  0x10, 0x00, 0x80, 0x6B, 0x08, 0x02, 0x00, 0x00};
const Bytes FOUR_HUNK_PACKED = {0x11, 0x10, 0x02, 0x21, 0x07, 0xD1, 0x90,
                              0x48, 0xD3, 0x21, 0x59, 0xE0, 0x9A, 0xBC};
const std::vector<V5MapEntry> FOUR_HUNK_ENTRIES = {
    {0x00, 0x000064, 0x000000001000, 0x1234},
    {0x00, 0x0000C8, 0x000000001064, 0x5678},
    {0x05, 0x000000, 0x000000000000, 0x0000},
    {0x04, 0x001000, 0x00000000112C, 0x9ABC},
};

Bytes four_hunk_map() {
    Bytes map = FOUR_HUNK_MAP_HEADER;
    map.insert(map.end(), FOUR_HUNK_PACKED.begin(), FOUR_HUNK_PACKED.end());
    return map;
}

TEST(LoadMapV5, ExpandsTheFourHunkMap) {
    EXPECT_EQ(map_crc_of(FOUR_HUNK_ENTRIES), 0x806B);
    const Loaded loaded = load_encoded(four_hunk_map(), 4, 4096, 2448);
    ASSERT_EQ(loaded.result, ErrorCode::NoError);
    EXPECT_EQ(loaded.entries, FOUR_HUNK_ENTRIES);
}

TEST(MapV5Writer, ReproducesTheFourHunkMap) {
    testimg::V5MapInput input;
    input.entries = FOUR_HUNK_ENTRIES;
    input.hunk_size = 4096;
    input.unit_size = 2448;
    input.shortcuts = false;   // the map spells out its copy
    input.min_self_bits = 2;   // and gives the copy a 2-bit field
    EXPECT_EQ(testimg::encode_map_v5(input), four_hunk_map());
}

// Every single-bit change of the bit-packed map. The map uses all 112 of its bits, and
// every change but one is refused: bit 11 turns the RLE triple 1 0 0 (a run of three zero
// lengths) into 0 0 0 (three single zero lengths), the same code in the same number of bits.
// A byte appended as padding (compressed_length 15) holds only ignored bits, and changing those
// gives the identical map too.
TEST(LoadMapV5, EveryBitOfTheFourHunkMapMatters) {
    constexpr std::size_t EQUIVALENT_RLE_BIT = 11;
    Bytes padded = four_hunk_map();
    padded[3] = 0x0F;
    padded.push_back(0x00);
    const std::size_t packed_bits = 8 * FOUR_HUNK_PACKED.size();
    for (std::size_t bit = 0; bit < 8 * (FOUR_HUNK_PACKED.size() + 1); ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes damaged = padded;
        damaged[V5_MAP_HEADER_BYTES + bit / 8] ^= std::uint8_t(0x80u >> (bit % 8));
        const Loaded loaded = load_encoded(damaged, 4, 4096, 2448);
        if (bit < packed_bits && bit != EQUIVALENT_RLE_BIT) {
            EXPECT_EQ(loaded.result, ErrorCode::DecompressionError);
        } else {
            ASSERT_EQ(loaded.result, ErrorCode::NoError);
            EXPECT_EQ(loaded.entries, FOUR_HUNK_ENTRIES);
        }
    }
}

TEST(LoadMapV5, MapHeaderDamageIsCaught) {
    struct Case {
        const char* name;
        std::size_t byte;
        std::uint8_t value;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"map CRC", 11, 0x6A, ErrorCode::DecompressionError},
        {"first_offset", 9, 0x01, ErrorCode::DecompressionError},
        {"length_bits", 12, 0x09, ErrorCode::DecompressionError},
        {"self_bits", 13, 0x03, ErrorCode::DecompressionError},
        {"parent_bits (no parent references to read)", 14, 0x01, ErrorCode::NoError},
        {"the unread byte", 15, 0xFF, ErrorCode::NoError},
        // One byte short: the last CRC field loses its low bits (0xBC becomes 0x00).
        {"compressed_length one short", 3, 0x0D, ErrorCode::DecompressionError},
        // Longer than what follows the header: the read of the bit-packed map comes up short.
        {"compressed_length past the data", 3, 0x0F, ErrorCode::ReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes map = four_hunk_map();
        map[c.byte] = c.value;
        EXPECT_EQ(load_encoded(map, 4, 4096, 2448).result, c.expected);
    }
}

// ---- Hand-written streams for the expansion rules ----------------------------------------

struct HandMap {
    std::vector<std::uint32_t> rle;                       // 4-bit RLE values of the code
    std::vector<std::pair<std::uint64_t, int>> stream;    // type codes, then fields
    std::uint64_t first_offset;
    std::uint8_t length_bits, self_bits, parent_bits;
};

Bytes encode_hand_map(const HandMap& hand, const std::vector<V5MapEntry>& expected) {
    testimg::BitWriter bits;
    for (const std::uint32_t value : hand.rle) bits.write(value, 4);
    for (const auto& [value, width] : hand.stream) bits.write(value, width);
    Bytes map(V5_MAP_HEADER_BYTES, 0);
    put_be(map.data(), bits.bytes.size(), 4);
    put_be(map.data() + 4, hand.first_offset, 6);
    put_be(map.data() + 10, map_crc_of(expected), 2);
    map[12] = hand.length_bits;
    map[13] = hand.self_bits;
    map[14] = hand.parent_bits;
    map.insert(map.end(), bits.bytes.begin(), bits.bytes.end());
    return map;
}

TEST(LoadMapV5, ExpansionRulesOnHandWrittenStreams) {
    struct Case {
        const char* name;
        HandMap hand;
        std::uint32_t hunk_size, unit_size;
        std::vector<V5MapEntry> expected;
    };
    std::vector<Case> cases = {
        // Code: 9 = 1, 11 = 00, 13 = 01. Five CopySame (of hunk 0, the initial last copy),
        // FromParentAtHunk at hunk 5 = 5 * 19584 / 2448 = 40, FromParentNext = 40 + 8.
        {"parent shortcuts",
         {{1, 0, 6, 1, 1, 0, 2, 0, 2, 0, 0},
          {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0b00, 2}, {0b01, 2}},
          0, 0, 0, 0},
         19584, 2448,
         {{5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0},
          {6, 0, 40, 0}, {6, 0, 48, 0}}},
        // The same stream where a hunk is not a whole number of units: the position of hunk 5
        // is 5 * 4096 / 2448 = 8 (rounded down after the product), the next one 8 + 1.
        {"parent shortcuts, 4096-byte hunks of 2448-byte units",
         {{1, 0, 6, 1, 1, 0, 2, 0, 2, 0, 0},
          {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0b00, 2}, {0b01, 2}},
          0, 0, 0, 0},
         4096, 2448,
         {{5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0},
          {6, 0, 8, 0}, {6, 0, 9, 0}}},
        // Code: 0 = 1, 14 = 00, 15 = 01. Types without meaning keep their value, get the
        // running offset and no length or CRC.
        {"types 14 and 15",
         {{1, 1, 1, 0, 10, 2, 2},
          {{1, 1}, {0b00, 2}, {0b01, 2}, {1, 1}, {0x10, 8}, {0x1111, 16}, {0x20, 8}, {0x2222, 16}},
          0x500, 8, 0, 0},
         4096, 2448,
         {{0, 0x10, 0x500, 0x1111}, {14, 0, 0x510, 0}, {15, 0, 0x510, 0},
          {0, 0x20, 0x510, 0x2222}}},
        // Code: 5 = 0, 7 = 1. A RepeatShort at the very start repeats Codec0; its count
        // symbol 5 asks for 8 entries, and the run simply ends with the fourth hunk.
        {"repeat at the start, running past the last hunk",
         {{1, 0, 2, 1, 1, 0, 1, 1, 1, 0, 5},
          {{1, 1}, {0, 1},
           {1, 8}, {0xA001, 16}, {2, 8}, {0xA002, 16}, {3, 8}, {0xA003, 16}, {4, 8}, {0xA004, 16}},
          0x40, 8, 0, 0},
         4096, 2448,
         {{0, 1, 0x40, 0xA001}, {0, 2, 0x41, 0xA002}, {0, 3, 0x43, 0xA003},
          {0, 4, 0x46, 0xA004}}},
    };
    // Code: 4 = 1, 8 = 01, 0 = 000, 1 = 001. Stored, then RepeatLong with count symbols
    // h = 1, l = 0: 16 + 0 + 19 = 35 stored hunks from the repeat, 36 in all.
    Case repeat_long{"RepeatLong count symbols",
                     {{3, 3, 0, 0, 1, 1, 0, 0, 0, 2, 1, 0, 4},
                      {{1, 1}, {0b01, 2}, {0b001, 3}, {0b000, 3}},
                      0x100, 0, 0, 0},
                     64, 64, {}};
    for (std::uint64_t i = 0; i < 36; ++i) {
        repeat_long.hand.stream.push_back({0xC000 + i, 16});
        repeat_long.expected.push_back({4, 64, 0x100 + 64 * i, std::uint16_t(0xC000 + i)});
    }
    cases.push_back(repeat_long);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded =
            load_encoded(encode_hand_map(c.hand, c.expected),
                         static_cast<std::uint32_t>(c.expected.size()), c.hunk_size, c.unit_size);
        ASSERT_EQ(loaded.result, ErrorCode::NoError);
        EXPECT_EQ(loaded.entries, c.expected);
    }
}

// The overrun test comes before each type symbol and nowhere else. Both maps below code
// CopyHunk as 0 with self_bits 0, so a CopyHunk entry costs one zero bit, and the zero bits a
// reader delivers past the end decode to exactly the entries a longer map would hold.
TEST(LoadMapV5, TypeSymbolsMustNotStartPastTheEnd) {
    const std::vector<V5MapEntry> copies(20, V5MapEntry{5, 0, 0, 0});
    // Code: 5 = 0, 9 = 1 (52 bits), then 20 CopyHunk codes: 72 bits, 9 bytes.
    const HandMap hand{{1, 0, 2, 1, 1, 1, 0, 0, 1, 1, 1, 0, 3}, {{0, 20}}, 0, 0, 0, 0};
    const Bytes full = encode_hand_map(hand, copies);
    ASSERT_EQ(full.size(), V5_MAP_HEADER_BYTES + 9);
    for (const std::uint32_t length : {7u, 8u, 9u}) {
        SCOPED_TRACE("compressed_length " + std::to_string(length));
        Bytes map = full;
        put_be(map.data(), length, 4);
        const Loaded loaded = load_encoded(map, 20, 4096, 2448);
        if (length < 9) {
            EXPECT_EQ(loaded.result, ErrorCode::DecompressionError);
        } else {
            ASSERT_EQ(loaded.result, ErrorCode::NoError);
            EXPECT_EQ(loaded.entries, copies);
        }
    }
}

TEST(LoadMapV5, RepeatCountSymbolsMayLieWhollyPastTheEnd) {
    // Code: 5 = 0, 7 = 1 (44 bits); three CopyHunk, then RepeatShort as the last bit of the
    // sixth byte. Its count symbol is read past the end: a zero bit, symbol 5, so 5 + 2 more
    // entries. 11 entries in all are fine; a twelfth needs a type symbol past the end.
    const HandMap hand{{1, 0, 2, 1, 1, 0, 1, 1, 1, 0, 5}, {{0b0001, 4}}, 0, 0, 0, 0};
    const std::vector<V5MapEntry> eleven(11, V5MapEntry{5, 0, 0, 0});
    const Bytes map = encode_hand_map(hand, eleven);
    ASSERT_EQ(map.size(), V5_MAP_HEADER_BYTES + 6);
    const Loaded loaded = load_encoded(map, 11, 4096, 2448);
    ASSERT_EQ(loaded.result, ErrorCode::NoError);
    EXPECT_EQ(loaded.entries, eleven);

    const std::vector<V5MapEntry> twelve(12, V5MapEntry{5, 0, 0, 0});
    EXPECT_EQ(load_encoded(encode_hand_map(hand, twelve), 12, 4096, 2448).result,
              ErrorCode::DecompressionError);
}

// Incomplete codes pass, but a pattern they leave uncovered decodes to no symbol. Each map's
// CRC is that of the entries a reader would expand if it took such a pattern for symbol 0 and
// went on, so only the refusal of the pattern itself can fail these maps.
TEST(LoadMapV5, PatternsTheCodeLeavesUncoveredEndTheMap) {
    struct Case {
        const char* name;
        HandMap hand;
        std::vector<V5MapEntry> taken_for_symbol_0;
    };
    const Case cases[] = {
        // Code: 5 = 0 and nothing else. Two CopyHunk, then a 1 bit where a type symbol starts
        // (as symbol 0, a Codec0 entry whose CRC field is the 16 bits from that 1 on).
        {"as a type symbol",
         {{1, 0, 2, 1, 1, 1, 0, 7}, {{0, 1}, {0, 1}, {1, 1}, {0, 23}}, 0, 0, 0, 0},
         {{5, 0, 0, 0}, {5, 0, 0, 0}, {0, 0, 0, 0x8000}}},
        // Code: 5 = 00, 7 = 01. CopyHunk, RepeatShort, then a 1 bit where its count symbol
        // starts (as symbol 0, a run of two more copies).
        {"as a repeat count",
         {{1, 0, 2, 2, 0, 2, 1, 0, 5}, {{0b00, 2}, {0b01, 2}, {1, 1}, {0, 11}}, 0, 0, 0, 0},
         {{5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto count = static_cast<std::uint32_t>(c.taken_for_symbol_0.size());
        EXPECT_EQ(load_encoded(encode_hand_map(c.hand, c.taken_for_symbol_0), count, 4096, 2448).result,
                  ErrorCode::DecompressionError);
    }
}

// ---- Bounds and read failures ------------------------------------------------------------

TEST(LoadMapV5, PlainMapIsKeptAsReadAndMustEndBeforeTheLastByte) {
    const Bytes map = {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x01};
    {
        MapImage m(file_with_map(map, 1), 3, 4096, 4096, false);
        ASSERT_EQ(m.load(), ErrorCode::NoError);
        EXPECT_EQ(Bytes(m.image->header.raw_map, m.image->header.raw_map + map.size()), map);
    }
    {
        MapImage m(file_with_map(map, 0), 3, 4096, 4096, false);
        EXPECT_EQ(m.load(), ErrorCode::InvalidFile);
        EXPECT_EQ(m.image->header.raw_map, nullptr);
    }
}

TEST(LoadMapV5, RefusesOutOfBoundsAndUnreadableMaps) {
    struct Case {
        const char* name;
        bool codecs;
        Bytes map;
        std::uint32_t entry_count;
        std::uint64_t map_offset;
        int fail_read_at, fail_seek_at;
        ErrorCode expected;
    };
    Bytes huge_length = four_hunk_map();
    put_be(huge_length.data(), 0xFFFFFFFF, 4);
    // The file holds MAP_OFFSET bytes, the 30 bytes of the map and 1 more; a compressed
    // length of 31 makes map_offset + compressed_length the file size.
    Bytes to_the_end = four_hunk_map();
    put_be(to_the_end.data(), 31, 4);
    const Bytes plain(8, 0);
    const Case cases[] = {
        {"plain map, offset + size overflows", false, plain, 2, UINT64_MAX - 3, -1, -1,
         ErrorCode::InvalidFile},
        {"plain map, far past the end", false, plain, 0x40000000, MAP_OFFSET, -1, -1,
         ErrorCode::InvalidFile},
        {"plain map, failed seek", false, plain, 2, MAP_OFFSET, -1, 0, ErrorCode::ReadError},
        {"plain map, failed read", false, plain, 2, MAP_OFFSET, 0, -1, ErrorCode::ReadError},
        {"compressed_length of 4 GiB", true, huge_length, 4, MAP_OFFSET, -1, -1,
         ErrorCode::InvalidFile},
        {"bit-packed map ending at the end of the file", true, to_the_end, 4, MAP_OFFSET, -1, -1,
         ErrorCode::InvalidFile},
        {"map header beyond any seekable offset", true, four_hunk_map(), 4, UINT64_MAX - 3, -1, -1,
         ErrorCode::ReadError},
        {"map header past the end", true, four_hunk_map(), 4, 1000, -1, -1, ErrorCode::ReadError},
        {"failed read of the map header", true, four_hunk_map(), 4, MAP_OFFSET, 0, -1,
         ErrorCode::ReadError},
        {"failed seek to the bit-packed map", true, four_hunk_map(), 4, MAP_OFFSET, -1, 1,
         ErrorCode::ReadError},
        {"failed read of the bit-packed map", true, four_hunk_map(), 4, MAP_OFFSET, 1, -1,
         ErrorCode::ReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapImage m(file_with_map(c.map, 1), c.entry_count, 4096, 2448, c.codecs, c.map_offset);
        m.source.fail_read_at = c.fail_read_at;
        m.source.fail_seek_at = c.fail_seek_at;
        EXPECT_EQ(m.load(), c.expected);
    }
}

// ---- Round trips of the map encoder ------------------------------------------------------

// Builds expanded entries with data hunks laid back to back from a first offset.
struct EntryList {
    std::vector<V5MapEntry> entries;
    std::uint64_t next_offset;
    std::uint32_t hunk_size;

    EntryList(std::uint64_t first_offset, std::uint32_t hunk)
        : next_offset(first_offset), hunk_size(hunk) {}
    // Lengths and CRCs arrive as any integer the tests compute; they must fit their fields.
    void codec(std::uint64_t slot, std::uint64_t length, std::uint64_t crc) {
        entries.push_back({std::uint8_t(slot), std::uint32_t(length), next_offset,
                           std::uint16_t(crc)});
        next_offset += length;
    }
    void stored(std::uint64_t crc) {
        entries.push_back({std::uint8_t(V5EntryType::Stored), hunk_size, next_offset,
                           std::uint16_t(crc)});
        next_offset += hunk_size;
    }
    void copy(std::uint64_t hunk) { entries.push_back({5, 0, hunk, 0}); }
    void parent(std::uint64_t unit) { entries.push_back({6, 0, unit, 0}); }
};

testimg::V5MapInput input_of(const EntryList& list, std::uint32_t unit_size) {
    testimg::V5MapInput input;
    input.entries = list.entries;
    input.hunk_size = list.hunk_size;
    input.unit_size = unit_size;
    input.first_offset = list.entries.empty() ? 0 : 0x1000;
    return input;
}

// Encodes, loads, and checks that the expansion is the input.
void expect_round_trip(const testimg::V5MapInput& input) {
    const Bytes map = testimg::encode_map_v5(input);
    const Loaded loaded = load_encoded(map, static_cast<std::uint32_t>(input.entries.size()),
                                       input.hunk_size, input.unit_size);
    ASSERT_EQ(loaded.result, ErrorCode::NoError);
    ASSERT_EQ(loaded.entries.size(), input.entries.size());
    for (std::size_t i = 0; i < input.entries.size(); ++i) {
        ASSERT_EQ(loaded.entries[i], input.entries[i]) << "entry " << i;
    }
}

using Symbols = std::vector<std::uint8_t>;

TEST(MapV5Writer, UsesEverySymbolKindAndRoundTrips) {
    EntryList list(0x1000, 19584);
    list.codec(0, 9000, 0x0101);
    list.codec(1, 8000, 0x0202);
    list.codec(2, 7000, 0x0303);
    list.codec(3, 6000, 0x0404);
    list.stored(0x0505);
    list.copy(2);     // CopyHunk
    list.copy(2);     // CopySame
    list.copy(3);     // CopyNext
    list.parent(64);  // hunk 8: FromParentAtHunk (8 * 19584 / 2448)
    list.parent(64);  // FromParentSame
    list.parent(72);  // FromParentNext
    list.parent(5);   // FromParent
    for (int i = 0; i < 5; ++i) list.stored(0x0600);       // Stored, RepeatShort 4 more
    for (int i = 0; i < 30; ++i) list.codec(1, 100, 0x07);  // Codec1, RepeatLong 29 more
    const testimg::V5MapInput input = input_of(list, 2448);

    const Symbols expected = {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 6,
                              4, 7, 1,         // 4 more stored: RepeatShort k = 1
                              1, 8, 0, 10};    // 29 more: RepeatLong 16 * 0 + 10 + 19
    EXPECT_EQ(testimg::map_v5_symbols(input), expected);
    expect_round_trip(input);
}

TEST(MapV5Writer, RunsOfEveryLengthRoundTrip) {
    struct Case {
        std::size_t run;
        Symbols from_start;     // a run of Codec0 from the first hunk (the initial last type)
        Symbols after_literal;  // Codec0, then a run of Stored: its first needs a literal
    };
    const Case cases[] = {
        {1, {0}, {0, 4}},
        {2, {0, 0}, {0, 4, 4}},
        {3, {7, 0}, {0, 4, 4, 4}},
        {4, {7, 1}, {0, 4, 7, 0}},
        {18, {7, 15}, {0, 4, 7, 14}},
        {19, {8, 0, 0}, {0, 4, 7, 15}},
        {20, {8, 0, 1}, {0, 4, 8, 0, 0}},
        {274, {8, 15, 15}, {0, 4, 8, 15, 14}},
        {275, {8, 15, 15, 0}, {0, 4, 8, 15, 15}},
        {276, {8, 15, 15, 0, 0}, {0, 4, 8, 15, 15, 4}},
        {277, {8, 15, 15, 7, 0}, {0, 4, 8, 15, 15, 4, 4}},
        {548, {8, 15, 15, 8, 15, 15}, {0, 4, 8, 15, 15, 8, 15, 14}},
        {1000, {8, 15, 15, 8, 15, 15, 8, 15, 15, 8, 9, 15},
         {0, 4, 8, 15, 15, 8, 15, 15, 8, 15, 15, 8, 9, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("run of " + std::to_string(c.run));
        EntryList list(0x1000, 4096);
        for (std::size_t i = 0; i < c.run; ++i) list.codec(0, 100 + i % 7, std::uint16_t(i));
        const testimg::V5MapInput input = input_of(list, 4096);
        EXPECT_EQ(testimg::map_v5_symbols(input), c.from_start);
        expect_round_trip(input);

        EntryList after(0x1000, 4096);
        after.codec(0, 50, 0);
        for (std::size_t i = 0; i < c.run; ++i) after.stored(std::uint16_t(i));
        const testimg::V5MapInput stored_input = input_of(after, 4096);
        EXPECT_EQ(testimg::map_v5_symbols(stored_input), c.after_literal);
        expect_round_trip(stored_input);
    }
}

TEST(MapV5Writer, RepeatedShortcutsAreExpandedOncePerEntry) {
    // CopyNext after CopyHunk 7: copies of 8, 9, 10, ...; a run of CopyNext symbols keeps
    // counting, a run of CopySame keeps the hunk.
    EntryList list(0x1000, 4096);
    list.codec(0, 10, 1);
    for (std::uint64_t hunk = 7; hunk <= 30; ++hunk) list.copy(hunk);
    for (int i = 0; i < 5; ++i) list.copy(30);
    const testimg::V5MapInput input = input_of(list, 4096);
    // CopyHunk 7, one CopyNext literal, then the remaining 22 CopyNext as RepeatLong 22
    // (16 * 0 + 3 + 19), then five CopySame: a literal and RepeatShort 4 (k = 1).
    EXPECT_EQ(testimg::map_v5_symbols(input), (Symbols{0, 5, 10, 8, 0, 3, 9, 7, 1}));
    expect_round_trip(input);
}

TEST(MapV5Writer, ParentReferencesRelativeToTheHunk) {
    // Hunk 5 at its own position (unit 40); hunk 7 at 48, which is not its own position (56)
    // but one hunk's worth after the last parent unit.
    EntryList list(0x1000, 19584);
    for (int i = 0; i < 5; ++i) list.codec(0, 1000, std::uint16_t(i));
    list.parent(40);
    list.codec(0, 1000, 5);
    list.parent(48);
    list.parent(48);
    list.parent(7);
    const testimg::V5MapInput input = input_of(list, 2448);
    EXPECT_EQ(testimg::map_v5_symbols(input), (Symbols{7, 2, 11, 0, 13, 12, 6}));
    expect_round_trip(input);
}

TEST(MapV5Writer, MixedMapsRoundTripWithAndWithoutShortcuts) {
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
        // Whole units per hunk, and hunks that end inside a unit.
        const std::uint32_t hunk_size = round % 2 == 0 ? 19584 : 4096;
        const std::uint32_t unit_size = 2448;
        EntryList list(std::uint64_t(0x200 + round), hunk_size);
        const std::size_t count = 17 + random() % 400;
        for (std::size_t i = 0; i < count; ++i) {
            const auto kind = random() % 10;
            const std::size_t runs = random() % 4 == 0 ? 1 + random() % 40 : 1;
            for (std::size_t r = 0; r < runs && list.entries.size() < count; ++r) {
                const std::size_t here = list.entries.size();
                if (kind < 4) {
                    list.codec(kind, 1 + random() % hunk_size, random());
                } else if (kind < 6) {
                    list.stored(random());
                } else if (kind < 8) {
                    list.copy(random() % 2 == 0 ? random() % (here + 1) : here / 2 + r);
                } else {
                    const std::uint64_t own = std::uint64_t(here) * hunk_size / unit_size;
                    list.parent(random() % 2 == 0 ? own : random() % 100000);
                }
            }
        }
        for (const bool shortcuts : {true, false}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " shortcuts " << shortcuts);
            testimg::V5MapInput input = input_of(list, unit_size);
            input.shortcuts = shortcuts;
            if (!shortcuts) {
                for (const std::uint8_t s : testimg::map_v5_symbols(input)) EXPECT_LE(s, 6);
            }
            expect_round_trip(input);
        }
    }
}

TEST(MapV5Writer, EmptyMap) {
    testimg::V5MapInput input;
    input.hunk_size = 4096;
    input.unit_size = 2448;
    input.first_offset = 0x1234;
    const Bytes map = testimg::encode_map_v5(input);
    EXPECT_EQ(map[10], 0xFF);  // the CRC of nothing
    EXPECT_EQ(map[11], 0xFF);
    EXPECT_EQ(load_encoded(map, 0, 4096, 2448).result, ErrorCode::NoError);
}

TEST(MapV5Writer, FieldsWiderThanOneRequest) {
    EntryList list(0x1000, 4096);
    list.codec(0, 0xABCDE, 0x1111);
    list.parent(0xAB'CDEF'0123);    // needs 40 bits
    list.copy(0x1ABCDEF);           // needs 25 bits
    list.parent(0x7FFF'FFFF'FFFF);  // 47 bits
    list.codec(1, 3, 0x2222);
    testimg::V5MapInput input = input_of(list, 2048);
    {
        const Bytes map = testimg::encode_map_v5(input);
        EXPECT_EQ(map[12], 20);
        EXPECT_EQ(map[13], 25);
        EXPECT_EQ(map[14], 47);
        expect_round_trip(input);
    }
    // Forced widths: 30-bit lengths, 33-bit copies, parent fields wider than 64 bits (the
    // reader keeps their low 64 bits).
    input.min_length_bits = 30;
    input.min_self_bits = 33;
    input.min_parent_bits = 100;
    expect_round_trip(input);
}

TEST(LoadMapV5, TruncatedBitPackedMapsAreRefused) {
    // Varied types, no runs: the type symbols take up much of the map, the fields the rest.
    EntryList list(0x1000, 4096);
    for (int i = 0; i < 60; ++i) {
        if (i % 3 == 2) {
            list.stored(0xFFFF);  // the map ends in a CRC of all ones
        } else {
            list.codec(std::uint64_t(i % 3), std::uint64_t(200 + i), std::uint64_t(0x8000 + i));
        }
    }
    list.stored(0xFFFF);
    const testimg::V5MapInput input = input_of(list, 4096);
    const Bytes map = testimg::encode_map_v5(input);
    const std::size_t packed = map.size() - V5_MAP_HEADER_BYTES;
    for (const std::size_t keep : {std::size_t{0}, std::size_t{3}, packed / 8, packed / 2,
                                   packed - 2, packed - 1}) {
        SCOPED_TRACE("keeping " + std::to_string(keep) + " of " + std::to_string(packed));
        Bytes cut(map.begin(), map.begin() + std::ptrdiff_t(V5_MAP_HEADER_BYTES + keep));
        put_be(cut.data(), keep, 4);
        EXPECT_EQ(load_encoded(cut, 61, 4096, 4096).result, ErrorCode::DecompressionError);
    }
}

TEST(MapV5Writer, RefusesEntriesTheFormatCannotExpress) {
    struct Case {
        const char* name;
        V5MapEntry second;
    };
    const Case cases[] = {
        {"gap between data hunks", {0, 10, 0x1000 + 100 + 1, 0}},
        {"stored hunk of the wrong length", {4, 100, 0x1000 + 100, 0}},
        {"copy with a CRC", {5, 0, 0, 1}},
        {"parent reference with a length", {6, 1, 0, 0}},
        {"stream-only type", {9, 0, 0, 0}},
        {"length beyond 24 bits", {1, 1u << 24, 0x1000 + 100, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testimg::V5MapInput input;
        input.hunk_size = 4096;
        input.unit_size = 2448;
        input.entries = {{0, 100, 0x1000, 0}, c.second};
        EXPECT_THROW(testimg::encode_map_v5(input), std::invalid_argument);
    }
}

}  // namespace
