// SPDX-License-Identifier: BSD-3-Clause
// How the codec and bit-level fuzz targets read their inputs, shared with the seed generator
// so that the seeds it writes mean what the targets take them to mean.
//
// codec_fuzzer: byte 0 selects a row of the codec table and a hunk size; the rest is the
// compressed hunk.
//
// bits_fuzzer: byte 0 selects a mode; the rest is that mode's data:
//   BitReaderScript  byte 1 = script length L, then L operation bytes, then the reader's data
//   TreeRle          a 16-symbol, 8-bit code in the RLE form, then symbols
//   TreeHuffman      a 256-symbol, 16-bit code in the Huffman-coded form, then symbols
//   MapV5            3 bytes of header parameters (MapV5Parameters), then a version 5 map
//                    header and its bit-packed map, placed right after a made-up image header
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/codec.h"

using namespace chd;

namespace fuzz {

// ---- codec_fuzzer --------------------------------------------------------------------------

inline constexpr int HUNK_SIZE_CHOICES = 4;
// The CD-ROM codecs decode whole 2448-byte frames: 1, 8, 26 frames (the largest hunk with a
// 2-byte sector length) and 27 (the smallest with a 3-byte one).
inline constexpr std::uint32_t CD_HUNK_SIZES[HUNK_SIZE_CHOICES] = {2448, 19584, 63648, 66096};
// The others take any size; FLAC needs a multiple of 4, which all of these are.
inline constexpr std::uint32_t PLAIN_HUNK_SIZES[HUNK_SIZE_CHOICES] = {2448, 4096, 19584, 65536};

// Rows 1 to 11 of the codec table have operations; row 0 ("none") has none.
inline constexpr int FIRST_CODEC_ROW = 1;
inline constexpr int CODEC_ROWS_WITH_OPERATIONS = CODEC_TABLE_ROWS - FIRST_CODEC_ROW;
inline constexpr unsigned ROW_BITS_MASK = 0x0F;
inline constexpr unsigned SIZE_SHIFT = 4;
inline constexpr unsigned SIZE_MASK = 0x3;

inline bool is_cd_codec(std::uint32_t type) {
    return type == CODEC_CDZL || type == CODEC_CDLZ || type == CODEC_CDFL || type == CODEC_CDZS;
}

struct CodecChoice {
    int row;       // index into codec_table
    int size_index;
    std::uint32_t hunk_size;
};

inline CodecChoice decode_codec_choice(std::uint8_t selector) {
    const int row = FIRST_CODEC_ROW + int(selector & ROW_BITS_MASK) % CODEC_ROWS_WITH_OPERATIONS;
    const int size_index = int((selector >> SIZE_SHIFT) & SIZE_MASK);
    const bool cd = is_cd_codec(codec_table[row].type);
    return {row, size_index, cd ? CD_HUNK_SIZES[size_index] : PLAIN_HUNK_SIZES[size_index]};
}

inline std::uint8_t encode_codec_choice(int row, int size_index) {
    return std::uint8_t((unsigned(size_index) << SIZE_SHIFT) | unsigned(row - FIRST_CODEC_ROW));
}

// ---- bits_fuzzer ---------------------------------------------------------------------------

enum class BitsMode : std::uint8_t {
    BitReaderScript = 0,
    TreeRle = 1,
    TreeHuffman = 2,
    MapV5 = 3,
};
inline constexpr std::uint8_t BITS_MODES = 4;

// A script operation byte: the operation in the top 3 bits, a bit count in the low 5 (taken
// modulo 26, as one request is limited to 25 bits).
enum class BitOperation : std::uint8_t {
    Read = 0,
    Peek = 1,
    SkipPeeked = 2,  // skips at most what the last peek showed
    Overran = 3,
    Position = 4,
    Align = 5,
    ReadTwice = 6,  // a wide field read in two parts, as the map reader does
    PeekZero = 7,   // peek and read of zero bits
};
inline constexpr unsigned OPERATION_SHIFT = 5;
inline constexpr unsigned COUNT_MASK = 0x1F;
inline constexpr unsigned REQUEST_LIMIT = 26;

inline std::uint8_t encode_bit_operation(BitOperation operation, unsigned bits) {
    return std::uint8_t((unsigned(operation) << OPERATION_SHIFT) | (bits & COUNT_MASK));
}

// The made-up image around a fuzzed version 5 map: hunk count, hunk size and unit size.
struct MapV5Parameters {
    std::uint32_t hunk_count;
    std::uint32_t hunk_size;
    std::uint32_t unit_size;
};
inline constexpr std::size_t MAP_V5_PARAMETER_BYTES = 3;
inline constexpr std::uint32_t MAP_V5_MAX_HUNKS = 4096;
inline constexpr int MAP_V5_GEOMETRIES = 4;
// Whole frames with 8 units a hunk; 2 units of 2048; a unit as large as the hunk; and a hunk of
// 255 units, the most a parent reference can count.
inline constexpr std::uint32_t MAP_V5_HUNK_SIZES[MAP_V5_GEOMETRIES] = {19584, 4096, 8192, 255};
inline constexpr std::uint32_t MAP_V5_UNIT_SIZES[MAP_V5_GEOMETRIES] = {2448, 2048, 8192, 1};

inline MapV5Parameters decode_map_v5_parameters(const std::uint8_t* bytes) {
    const std::uint32_t count = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8);
    const int geometry = bytes[2] % MAP_V5_GEOMETRIES;
    return {count % MAP_V5_MAX_HUNKS, MAP_V5_HUNK_SIZES[geometry], MAP_V5_UNIT_SIZES[geometry]};
}

inline void encode_map_v5_parameters(std::uint32_t hunk_count, int geometry,
                                     std::uint8_t* bytes) {
    bytes[0] = std::uint8_t(hunk_count & 0xFF);
    bytes[1] = std::uint8_t((hunk_count >> 8) & 0xFF);
    bytes[2] = std::uint8_t(geometry);
}

}  // namespace fuzz
