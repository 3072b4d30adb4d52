// CD-ROM codecs: the sector bytes and the subcode bytes of a hunk's frames travel as two
// separately compressed streams. "cdzl", "cdlz" and "cdzs" start with a bit map of frames whose
// sync field and parity are rebuilt; "cdfl" codes the sectors as 16-bit stereo FLAC.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "codecs/deflate.h"
#include "codecs/flac.h"
#include "codecs/lzma.h"
#include "codecs/zstd.h"

namespace chd {

inline constexpr std::uint32_t CD_SECTOR_BYTES = 2352;
inline constexpr std::uint32_t CD_SUBCODE_BYTES = 96;
inline constexpr std::uint32_t CD_FRAME_BYTES = CD_SECTOR_BYTES + CD_SUBCODE_BYTES;
inline constexpr std::uint32_t CD_SYNC_BYTES = 12;

extern const std::uint8_t cd_sync_pattern[CD_SYNC_BYTES];

template <class Base, class Subcode>
struct CdCodecState {
    Base base;                   // decoder of the sector bytes
    Subcode subcode;             // decoder of the subcode bytes
    std::uint8_t* frame_buffer;  // hunk-size scratch: sectors, then subcode; owned
};

using CdDeflateState = CdCodecState<DeflateState, DeflateState>;  // "cdzl"
using CdLzmaState = CdCodecState<LzmaState, DeflateState>;        // "cdlz"
using CdZstdState = CdCodecState<ZstdState, ZstdState>;           // "cdzs"

struct CdFlacState {  // "cdfl"
    std::int32_t swap_bytes;
    FlacHunkDecoder flac;
    DeflateState subcode;
    std::uint8_t* frame_buffer;
};

ErrorCode cdzl_init(CdDeflateState* state, std::uint32_t hunk_size);
ErrorCode cdzl_decompress(CdDeflateState* state, const std::uint8_t* source,
                          std::uint32_t source_length, std::uint8_t* destination,
                          std::uint32_t destination_length);
void cdzl_free(CdDeflateState* state);

ErrorCode cdlz_init(CdLzmaState* state, std::uint32_t hunk_size);
ErrorCode cdlz_decompress(CdLzmaState* state, const std::uint8_t* source,
                          std::uint32_t source_length, std::uint8_t* destination,
                          std::uint32_t destination_length);
void cdlz_free(CdLzmaState* state);

ErrorCode cdzs_init(CdZstdState* state, std::uint32_t hunk_size);
ErrorCode cdzs_decompress(CdZstdState* state, const std::uint8_t* source,
                          std::uint32_t source_length, std::uint8_t* destination,
                          std::uint32_t destination_length);
void cdzs_free(CdZstdState* state);

// "cdfl" codes a sector as 588 stereo sample frames of 16 bits.
inline constexpr std::uint32_t CD_SAMPLE_FRAMES_PER_SECTOR = CD_SECTOR_BYTES / 4;
inline constexpr std::uint32_t CDFL_MAX_BLOCK_SIZE = 2352;

// Samples per channel that each FLAC frame of a "cdfl" hunk of `frames` frames may hold: 588
// per frame, halved while above 2352.
constexpr std::uint32_t cdfl_block_size(std::uint32_t frames) {
    std::uint32_t block_size = frames * CD_SAMPLE_FRAMES_PER_SECTOR;
    while (block_size > CDFL_MAX_BLOCK_SIZE) {
        block_size /= 2;
    }
    return block_size;
}

ErrorCode cdfl_init(CdFlacState* state, std::uint32_t hunk_size);
ErrorCode cdfl_decompress(CdFlacState* state, const std::uint8_t* source,
                          std::uint32_t source_length, std::uint8_t* destination,
                          std::uint32_t destination_length);
void cdfl_free(CdFlacState* state);

// The shared body of the three bit-map codecs.
using HunkDecompress = ErrorCode (*)(void* state, const std::uint8_t* source,
                                     std::uint32_t source_length, std::uint8_t* destination,
                                     std::uint32_t destination_length);
ErrorCode cd_decompress_frames(std::uint8_t* frame_buffer, void* base_state,
                               HunkDecompress base_decompress, void* subcode_state,
                               HunkDecompress subcode_decompress, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);

}  // namespace chd
