// SPDX-License-Identifier: BSD-3-Clause
// In-memory forms of the two kinds of hunk map.
#pragma once

#include <cstdint>

#include "chd/crc16.h"  // crc16_ccitt, which checks the expanded map and decoded hunks

namespace chd {

// ---- Versions 1-4: a plain table after the header, then an end marker -------------------

enum class EntryType : std::uint8_t {
    Invalid = 0,
    Compressed = 1,  // `length` bytes at `offset`, compressed with the image's codec
    Stored = 2,      // hunk_size bytes at `offset`
    Pattern = 3,     // the 8 bytes of `offset`, big-endian, repeated
    CopyHunk = 4,    // same bytes as hunk `offset` of this image
    FromParent = 5,  // same bytes as hunk `offset` of the parent
};

namespace EntryFlag {
inline constexpr std::uint8_t TypeMask = 0x0f;
inline constexpr std::uint8_t NoCrc = 0x10;  // the entry's crc is not to be checked
}  // namespace EntryFlag

struct HunkMapEntry {
    std::uint64_t offset;
    std::uint32_t crc;  // zlib CRC-32 of the decoded hunk (versions 3-4), unless NoCrc
    std::uint32_t length;
    std::uint8_t flags;  // EntryType in the low 4 bits
};

inline constexpr std::uint32_t MAP_BATCH_ENTRIES = 512;
inline constexpr std::uint32_t MAP_ENTRY_BYTES_V1_V2 = 8;
inline constexpr std::uint32_t MAP_ENTRY_BYTES_V3_V4 = 16;
inline constexpr char MAP_END_MARKER[16] = "EndOfListCookie";

// ---- Version 5 ---------------------------------------------------------------------------

enum class V5EntryType : std::uint8_t {
    Codec0 = 0,
    Codec1 = 1,
    Codec2 = 2,
    Codec3 = 3,
    Stored = 4,
    CopyHunk = 5,
    FromParent = 6,
    // Only in the bit-packed stream; replaced while expanding.
    RepeatShort = 7,
    RepeatLong = 8,
    CopySame = 9,
    CopyNext = 10,
    FromParentAtHunk = 11,
    FromParentSame = 12,
    FromParentNext = 13,
};

inline constexpr std::uint32_t V5_MAP_ENTRY_BYTES = 12;   // with codecs
inline constexpr std::uint32_t V5_RAW_ENTRY_BYTES = 4;    // without codecs
inline constexpr std::uint32_t V5_MAP_HEADER_BYTES = 16;
inline constexpr int V5_MAP_SYMBOLS = 16;
inline constexpr int V5_MAP_CODE_BITS = 8;

// An expanded 12-byte entry: type, 24-bit length, 48-bit offset, CRC-16, all big-endian.
struct V5MapEntry {
    std::uint8_t type;
    std::uint32_t length;
    std::uint64_t offset;
    std::uint16_t crc;
};

V5MapEntry v5_entry_at(const std::uint8_t* raw_map, std::uint32_t index);
void v5_entry_store(std::uint8_t* raw_map, std::uint32_t index, const V5MapEntry& entry);

}  // namespace chd
