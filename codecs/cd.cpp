// SPDX-License-Identifier: BSD-3-Clause
// The four CD-ROM codecs: hunks of whole 2448-byte frames (2352 sector bytes, 96 subcode bytes)
// whose sector bytes and subcode bytes are compressed as two separate streams, because the two
// kinds of data compress very differently.
//
// "cdzl", "cdlz" and "cdzs" begin with a bit map of frames whose sync field and P/Q parity
// were left out (stored as zeros) by the writer and are rebuilt here, then a big-endian length
// of the sector stream. They differ only in their two decoders, so one definition, templated
// over those, serves all three. "cdfl" codes the sectors as 16-bit stereo FLAC and has no
// length field: its subcode starts where the FLAC frames end.
//
// Both streams are decoded into the state's frame buffer first and only then interleaved into
// the destination, so a hunk that fails to decode leaves the destination untouched.
#include "codecs/cd.h"

#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "codecs/cd_ecc.h"

namespace chd {

const std::uint8_t cd_sync_pattern[CD_SYNC_BYTES] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

constexpr std::uint32_t BITS_PER_BITMAP_BYTE = 8;
// Hunks of this size or more carry a 3-byte sector stream length, smaller ones a 2-byte one.
constexpr std::uint32_t LONG_LENGTH_HUNK_BYTES = 65536;
constexpr std::uint32_t SHORT_LENGTH_BYTES = 2;
constexpr std::uint32_t LONG_LENGTH_BYTES = 3;

bool whole_frames(std::uint32_t hunk_size) {
    return hunk_size % CD_FRAME_BYTES == 0;
}

// The frame buffer holds the whole hunk: sector stream, then subcode stream.
ErrorCode allocate_frame_buffer(std::uint8_t** frame_buffer, std::uint32_t hunk_size) {
    *frame_buffer = static_cast<std::uint8_t*>(std::malloc(hunk_size));
    return *frame_buffer == nullptr ? ErrorCode::OutOfMemory : ErrorCode::NoError;
}

void release_frame_buffer(std::uint8_t** frame_buffer) {
    std::free(*frame_buffer);
    *frame_buffer = nullptr;
}

// Puts frame i together from its sector in the first part of the frame buffer and its subcode
// in the second part. Only the sector's bytes [first, end) are copied.
void interleave_frame(const std::uint8_t* frame_buffer, std::uint32_t frames, std::uint32_t i,
                      std::uint8_t* destination, std::uint32_t first = 0,
                      std::uint32_t end = CD_SECTOR_BYTES) {
    std::uint8_t* frame = destination + std::size_t(i) * CD_FRAME_BYTES;
    std::memcpy(frame + first, frame_buffer + std::size_t(i) * CD_SECTOR_BYTES + first,
                end - first);
    std::memcpy(
        frame + CD_SECTOR_BYTES,
        frame_buffer + std::size_t(frames) * CD_SECTOR_BYTES + std::size_t(i) * CD_SUBCODE_BYTES,
        CD_SUBCODE_BYTES);
}

}  // namespace

// ---- "cdzl", "cdlz", "cdzs": a bit map, then the two streams -------------------------------

// The steps run in this order, and the first that fails ends init with its code: the hunk
// size, the frame buffer, the base decoder, the subcode decoder. Nothing is allocated for a
// hunk size the codec cannot serve.
template <class Base, class Subcode>
ErrorCode cd_bitmap_init(CdCodecState<Base, Subcode>* state, std::uint32_t hunk_size) {
    if (!whole_frames(hunk_size)) {
        return ErrorCode::CodecError;
    }
    const std::uint32_t frames = hunk_size / CD_FRAME_BYTES;
    ErrorCode result = allocate_frame_buffer(&state->frame_buffer, hunk_size);
    if (result == ErrorCode::NoError) {
        result = Base::init(&state->base, frames * CD_SECTOR_BYTES);
    }
    if (result == ErrorCode::NoError) {
        result = Subcode::init(&state->subcode, frames * CD_SUBCODE_BYTES);
    }
    return result;
}

template <class Base, class Subcode>
ErrorCode cd_bitmap_decompress(CdCodecState<Base, Subcode>* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length) {
    const std::uint32_t frames = destination_length / CD_FRAME_BYTES;
    const std::uint32_t bitmap_bytes = (frames + BITS_PER_BITMAP_BYTE - 1) / BITS_PER_BITMAP_BYTE;
    const std::uint32_t length_bytes =
        destination_length >= LONG_LENGTH_HUNK_BYTES ? LONG_LENGTH_BYTES : SHORT_LENGTH_BYTES;
    // bitmap_bytes is at most 2^32 / 2448 / 8, so the sum cannot wrap.
    const std::uint32_t header_bytes = bitmap_bytes + length_bytes;
    if (source_length < header_bytes) {
        return ErrorCode::DecompressionError;
    }
    const std::uint32_t base_length = length_bytes == LONG_LENGTH_BYTES
                                          ? get_be24(source + bitmap_bytes)
                                          : get_be16(source + bitmap_bytes);
    if (base_length > source_length - header_bytes) {
        return ErrorCode::DecompressionError;
    }
    const std::uint32_t sector_bytes = frames * CD_SECTOR_BYTES;
    const std::uint32_t subcode_offset = header_bytes + base_length;

    ErrorCode result = Base::decompress(&state->base, source + header_bytes, base_length,
                                        state->frame_buffer, sector_bytes);
    if (result != ErrorCode::NoError) {
        return result;
    }
    result = Subcode::decompress(&state->subcode, source + subcode_offset,
                                 source_length - subcode_offset,
                                 state->frame_buffer + sector_bytes, frames * CD_SUBCODE_BYTES);
    if (result != ErrorCode::NoError) {
        return result;
    }

    const std::uint8_t* ecc_bitmap = source;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const bool rebuild =
            ((ecc_bitmap[i / BITS_PER_BITMAP_BYTE] >> (i % BITS_PER_BITMAP_BYTE)) & 1) != 0;
        if (!rebuild) {
            interleave_frame(state->frame_buffer, frames, i, destination);
            continue;
        }
        // The sync field and the parity of a rebuilt frame are written here, so only the
        // bytes between them are copied (the parity is made from those alone), and the frame
        // is rebuilt right after its bytes arrived, while they are in the first-level cache.
        interleave_frame(state->frame_buffer, frames, i, destination, CD_SYNC_BYTES,
                         CD_ECC_P_OFFSET);
        std::uint8_t* sector = destination + std::size_t(i) * CD_FRAME_BYTES;
        std::memcpy(sector, cd_sync_pattern, CD_SYNC_BYTES);
        cd_ecc_regenerate(sector);
    }
    return ErrorCode::NoError;
}

// Each free of a decoder copes with a state whose init never ran or stopped early.
template <class Base, class Subcode>
void cd_bitmap_free(CdCodecState<Base, Subcode>* state) {
    release_frame_buffer(&state->frame_buffer);
    Base::free(&state->base);
    Subcode::free(&state->subcode);
}

#define CD_BITMAP_CODEC(State)                                                                \
    template ErrorCode cd_bitmap_init(State*, std::uint32_t);                                 \
    template ErrorCode cd_bitmap_decompress(State*, const std::uint8_t*, std::uint32_t,       \
                                            std::uint8_t*, std::uint32_t);                    \
    template void cd_bitmap_free(State*)

CD_BITMAP_CODEC(CdDeflateState);
CD_BITMAP_CODEC(CdLzmaState);
CD_BITMAP_CODEC(CdZstdState);

#undef CD_BITMAP_CODEC

// ---- "cdfl": FLAC sectors, Deflate subcode ---------------------------------------------------

ErrorCode cdfl_init(CdFlacState* state, std::uint32_t hunk_size) {
    if (!whole_frames(hunk_size)) {
        return ErrorCode::CodecError;
    }
    const std::uint32_t frames = hunk_size / CD_FRAME_BYTES;
    ErrorCode result = allocate_frame_buffer(&state->frame_buffer, hunk_size);
    if (result != ErrorCode::NoError) {
        return result;
    }
    result = deflate_init(&state->subcode, frames * CD_SUBCODE_BYTES);
    if (result != ErrorCode::NoError) {
        return result;
    }
    return state->flac.init() == ErrorCode::NoError ? ErrorCode::NoError : ErrorCode::OutOfMemory;
}

ErrorCode cdfl_decompress(CdFlacState* state, const std::uint8_t* source,
                          std::uint32_t source_length, std::uint8_t* destination,
                          std::uint32_t destination_length) {
    const std::uint32_t frames = destination_length / CD_FRAME_BYTES;
    const std::uint32_t sector_bytes = frames * CD_SECTOR_BYTES;
    if (!state->flac.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, cdfl_block_size(frames), source,
                           source_length)) {
        return ErrorCode::DecompressionError;
    }
    // A sector holds its audio samples most significant byte first.
    if (!state->flac.decode(state->frame_buffer, frames * CD_SAMPLE_FRAMES_PER_SECTOR,
                            SampleOrder::Big)) {
        return ErrorCode::DecompressionError;
    }
    // The subcode starts at the first byte the FLAC frames did not take.
    const std::uint32_t flac_bytes = state->flac.finish();
    if (flac_bytes > source_length) {
        return ErrorCode::DecompressionError;
    }
    const ErrorCode result =
        deflate_decompress(&state->subcode, source + flac_bytes, source_length - flac_bytes,
                           state->frame_buffer + sector_bytes, frames * CD_SUBCODE_BYTES);
    if (result != ErrorCode::NoError) {
        return result;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        interleave_frame(state->frame_buffer, frames, i, destination);
    }
    return ErrorCode::NoError;
}

void cdfl_free(CdFlacState* state) {
    release_frame_buffer(&state->frame_buffer);
    state->flac.release();
    deflate_free(&state->subcode);
}

}  // namespace chd
