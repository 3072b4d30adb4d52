// Bare FLAC frames (no stream marker, no metadata) decoded through libFLAC.
//
// FlacHunkDecoder puts a made-up 42-byte stream header (marker plus STREAMINFO) in front of
// the caller's frames and serves both to libFLAC as one input stream. It decodes only as many
// frames as the output needs and can tell afterwards how many bytes of the caller's data those
// frames took, which is how the CD FLAC codec finds the subcode data behind them.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>

#include "chd/chd.h"

inline constexpr std::uint32_t FLAC_HEADER_BYTES = 42;

struct FlacHunkDecoder {
    FLAC__StreamDecoder* flac_handle;  // created at init, initialised per hunk, owned
    std::uint8_t stream_channels;      // from the STREAMINFO block while opening
    std::uint32_t input_position;      // bytes of first then second input delivered or sought
    const std::uint8_t* first_input;   // this record's stream_header
    std::uint32_t first_input_length;  // 42
    const std::uint8_t* second_input;  // the caller's FLAC frames, not owned
    std::uint32_t second_input_length;
    std::int16_t* output;  // not owned
    std::uint32_t output_position;  // sample frames stored by the current decode
    std::uint32_t output_frames;    // sample frames the current decode must store
    std::int32_t output_swap;       // exchange the two bytes of every stored sample
    bool stream_open;               // libFLAC holds an initialised stream
    std::uint8_t stream_header[FLAC_HEADER_BYTES];

    ErrorCode init();
    void release();
    bool start(std::uint32_t sample_rate, std::uint8_t channels, std::uint32_t block_size,
               const std::uint8_t* frames, std::uint32_t length);
    bool decode(std::int16_t* output, std::uint32_t sample_frames, bool swap);
    std::uint32_t finish();
};

bool host_is_little_endian();

struct FlacState {
    std::int32_t host_little_endian;
    FlacHunkDecoder decoder;
};

ErrorCode flac_hunk_init(FlacState* state, std::uint32_t hunk_size);
ErrorCode flac_hunk_decompress(FlacState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length);
void flac_hunk_free(FlacState* state);
