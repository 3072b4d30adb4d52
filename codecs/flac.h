// SPDX-License-Identifier: BSD-3-Clause
// Bare FLAC frames (no stream marker, no metadata) decoded through libFLAC.
//
// FlacHunkDecoder puts a made-up 42-byte stream header (marker plus STREAMINFO) in front of
// the caller's frames and serves both to libFLAC as one input stream. It decodes only as many
// frames as the output needs and can tell afterwards how many bytes of the caller's data those
// frames took, which is how the CD FLAC codec finds the subcode data behind them.
//
// The input callbacks are members so that their arithmetic can be checked on its own; the
// libFLAC-shaped adapters around them live in flac.cpp.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace chd {

inline constexpr std::uint32_t FLAC_HEADER_BYTES = 42;

// The "flac" codec: a byte naming the sample byte order, then FLAC frames of 16-bit stereo
// audio at 44100 Hz.
inline constexpr std::uint8_t FLAC_ORDER_LITTLE = 'L';
inline constexpr std::uint8_t FLAC_ORDER_BIG = 'B';
inline constexpr std::uint32_t FLAC_SAMPLE_RATE = 44100;
inline constexpr std::uint8_t FLAC_CHANNELS = 2;
inline constexpr std::uint32_t FLAC_BYTES_PER_FRAME = 4;  // one sample frame: two 16-bit samples
inline constexpr std::uint32_t FLAC_MAX_CODEC_BLOCK = 2048;

// Block size of a "flac" hunk of `sample_frames` frames: halved while above 2048.
constexpr std::uint32_t flac_codec_block_size(std::uint32_t sample_frames) {
    std::uint32_t block = sample_frames;
    while (block > FLAC_MAX_CODEC_BLOCK) block /= 2;
    return block;
}

// The byte order in which FlacHunkDecoder stores each 16-bit sample. The caller knows it from
// its format ("flac": the hunk's first byte; "cdfl": always big-endian), never from the host.
enum class SampleOrder : std::uint8_t {
    Little,  // least significant byte first
    Big,     // most significant byte first
};

// Seek origins understood by FlacHunkDecoder::on_seek.
inline constexpr int FLAC_SEEK_SET = 0;
inline constexpr int FLAC_SEEK_CUR = 1;
inline constexpr int FLAC_SEEK_END = 2;  // never supported

struct FlacHunkDecoder {
    FLAC__StreamDecoder* flac_handle;  // created at init, initialised per hunk, owned
    std::uint8_t stream_channels;      // from the STREAMINFO block while opening
    std::uint32_t input_position;      // bytes of first then second input delivered or sought
    const std::uint8_t* first_input;   // this record's stream_header
    std::uint32_t first_input_length;  // 42
    const std::uint8_t* second_input;  // the caller's FLAC frames, not owned
    std::uint32_t second_input_length;
    std::uint8_t* output;           // where the current decode stores samples, not owned
    std::uint32_t output_position;  // sample frames stored by the current decode
    std::uint32_t output_frames;    // sample frames the current decode must store
    SampleOrder output_order;       // byte order of every sample the current decode stores
    bool stream_open;               // libFLAC holds an initialised stream
    bool stream_failed;             // libFLAC reported damage, or a frame did not fit the stream
    std::uint8_t stream_header[FLAC_HEADER_BYTES];

    ErrorCode init();
    void release();
    bool start(std::uint32_t sample_rate, std::uint8_t channels, std::uint32_t block_size,
               const std::uint8_t* frames, std::uint32_t length);
    // Stores `sample_frames` frames of interleaved 16-bit samples at `output`, which needs no
    // particular alignment, each sample's two bytes in `order`.
    bool decode(std::uint8_t* output, std::uint32_t sample_frames, SampleOrder order);
    std::uint32_t finish();

    // The input stream: first_input, then second_input, as one sequence of bytes.
    std::size_t on_read(std::uint8_t* buffer, std::size_t count);
    bool on_seek(std::int32_t offset, int origin);
    bool on_tell(std::int64_t* position) const;
    std::uint64_t on_length() const;
    bool on_eof() const;
};

struct FlacState {
    FlacHunkDecoder decoder;
};

ErrorCode flac_hunk_init(FlacState* state, std::uint32_t hunk_size);
ErrorCode flac_hunk_decompress(FlacState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);
void flac_hunk_free(FlacState* state);

}  // namespace chd
