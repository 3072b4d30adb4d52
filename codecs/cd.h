// SPDX-License-Identifier: BSD-3-Clause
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

// One of the two decoders of a bit-map codec: its state record and its three operations.
template <class State, ErrorCode (*Init)(State*, std::uint32_t),
          ErrorCode (*Decompress)(State*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                  std::uint32_t),
          void (*Free)(State*)>
struct CdStreamCodec {
    using StateRecord = State;
    static constexpr auto init = Init;
    static constexpr auto decompress = Decompress;
    static constexpr auto free = Free;
};

using CdDeflateStream = CdStreamCodec<DeflateState, deflate_init, deflate_decompress, deflate_free>;
using CdLzmaStream =
    CdStreamCodec<LzmaState, lzma_hunk_init, lzma_hunk_decompress, lzma_hunk_free>;
using CdZstdStream =
    CdStreamCodec<ZstdState, zstd_hunk_init, zstd_hunk_decompress, zstd_hunk_free>;

template <class Base, class Subcode>
struct CdCodecState {
    typename Base::StateRecord base;        // decoder of the sector bytes
    typename Subcode::StateRecord subcode;  // decoder of the subcode bytes
    std::uint8_t* frame_buffer;             // hunk-size scratch: sectors, then subcode; owned
};

using CdDeflateState = CdCodecState<CdDeflateStream, CdDeflateStream>;  // "cdzl"
using CdLzmaState = CdCodecState<CdLzmaStream, CdDeflateStream>;        // "cdlz"
using CdZstdState = CdCodecState<CdZstdStream, CdZstdStream>;           // "cdzs"

// The operations of the three bit-map codecs, one definition for all of them. They are
// instantiated for the three states above in cd.cpp.
template <class Base, class Subcode>
ErrorCode cd_bitmap_init(CdCodecState<Base, Subcode>* state, std::uint32_t hunk_size);
template <class Base, class Subcode>
ErrorCode cd_bitmap_decompress(CdCodecState<Base, Subcode>* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);
template <class Base, class Subcode>
void cd_bitmap_free(CdCodecState<Base, Subcode>* state);

struct CdFlacState {  // "cdfl"
    FlacHunkDecoder flac;
    DeflateState subcode;
    std::uint8_t* frame_buffer;
};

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

}  // namespace chd
