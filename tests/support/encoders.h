// SPDX-License-Identifier: BSD-3-Clause
// Hunk encoders of the test image builder, one per codec, on the real encoder libraries:
// zlib's raw deflate, the LZMA SDK encoder, zstd, libFLAC's encoder, and our own Huffman coder.
// Each returns the compressed bytes exactly as an authoring tool stores them in a hunk, or
// std::nullopt when the codec cannot code this input (for example FLAC on a length that is not
// a multiple of 4, or a CD codec on a length that is not a multiple of 2448).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testimg {

using Bytes = std::vector<std::uint8_t>;

// Raw Deflate (no zlib header or trailer).
Bytes encode_deflate(const std::uint8_t* data, std::size_t length, int level = 9);
// Bare LZMA stream: lc 3, lp 0, pb 2, no properties header, no end marker.
Bytes encode_lzma(const std::uint8_t* data, std::size_t length, int level = 9);
// One Zstandard frame.
Bytes encode_zstd(const std::uint8_t* data, std::size_t length, int level = 19);
// Code description in the Huffman-coded form, then one code per byte; lengths of at most 16.
Bytes encode_huffman(const std::uint8_t* data, std::size_t length);

// FLAC frames only (no stream marker, no metadata) of 16-bit stereo samples given as bytes in
// the stated order, 44100 Hz, at most `block_size` samples per channel in each frame.
Bytes encode_flac_frames(const std::uint8_t* data, std::size_t length, bool big_endian,
                         std::uint32_t block_size);
// A "flac" hunk: the byte-order byte ('L' or 'B') then FLAC frames.
std::optional<Bytes> encode_flac(const std::uint8_t* data, std::size_t length, bool big_endian);

// CD-ROM codec hunks over whole 2448-byte frames. `codec` is one of the four CD tags. A frame
// is flagged in the bit map, and its sync field and parity zeroed before compression, only
// when its stored sync and parity are exactly what regeneration gives.
std::optional<Bytes> encode_cd(std::uint32_t codec, const std::uint8_t* data, std::size_t length);

// Any codec of the table by its type (including the legacy numbers 1 and 2 for Deflate).
std::optional<Bytes> encode_hunk(std::uint32_t codec, const std::uint8_t* data,
                                 std::size_t length);

}  // namespace testimg
