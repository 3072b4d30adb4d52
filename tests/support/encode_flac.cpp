// SPDX-License-Identifier: BSD-3-Clause
// FLAC hunk encoders of the image builder, on libFLAC's stream encoder.
//
// Hunks keep only the FLAC frames: the reader invents the stream header itself. The encoder
// writes the "fLaC" marker and its metadata blocks first, each through a write callback call
// that carries no samples, and every frame through a call that carries the frame's samples;
// collecting only the latter leaves exactly the frames.
#include <FLAC/stream_encoder.h>

#include <memory>
#include <stdexcept>

#include "codecs/flac.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {
namespace {

constexpr std::uint32_t COMPRESSION_LEVEL = 8;

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};
using EncoderOwner = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

FLAC__StreamEncoderWriteStatus collect_frames(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                              std::size_t bytes, std::uint32_t samples,
                                              std::uint32_t, void* client_data) {
    if (samples != 0) {
        auto* out = static_cast<Bytes*>(client_data);
        out->insert(out->end(), buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__int32 sample_at(const std::uint8_t* p, bool big_endian) {
    const auto value = big_endian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                                  : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
    return static_cast<std::int16_t>(value);
}

}  // namespace

// `length` / 4 sample frames are coded; a trailing partial frame is ignored.
Bytes encode_flac_frames(const std::uint8_t* data, std::size_t length, bool big_endian,
                         std::uint32_t block_size) {
    const std::size_t frames = length / FLAC_BYTES_PER_FRAME;
    // libFLAC refuses block sizes below the format's minimum of 16, but the last frame of a
    // stream may be shorter; input that fits one such frame is coded as that one frame.
    std::uint32_t encoder_block = block_size;
    if (encoder_block < FLAC__MIN_BLOCK_SIZE && frames <= encoder_block) {
        encoder_block = FLAC__MIN_BLOCK_SIZE;
    }
    EncoderOwner encoder(FLAC__stream_encoder_new());
    if (!encoder) throw std::runtime_error("FLAC encoder: out of memory");
    FLAC__StreamEncoder* e = encoder.get();
    const bool configured = FLAC__stream_encoder_set_verify(e, false) &&
                            FLAC__stream_encoder_set_streamable_subset(e, true) &&
                            FLAC__stream_encoder_set_channels(e, FLAC_CHANNELS) &&
                            FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
                            FLAC__stream_encoder_set_sample_rate(e, FLAC_SAMPLE_RATE) &&
                            FLAC__stream_encoder_set_compression_level(e, COMPRESSION_LEVEL) &&
                            FLAC__stream_encoder_set_blocksize(e, encoder_block);
    if (!configured) throw std::runtime_error("FLAC encoder: settings refused");

    Bytes out;
    if (FLAC__stream_encoder_init_stream(e, collect_frames, nullptr, nullptr, nullptr, &out) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        throw std::runtime_error("FLAC encoder: init failed");
    }

    std::vector<FLAC__int32> samples(frames * FLAC_CHANNELS);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = sample_at(data + 2 * i, big_endian);
    }
    // The encoder takes at most 2^32 - 1 frames per call; hunks are far smaller.
    if (frames != 0 && !FLAC__stream_encoder_process_interleaved(
                           e, samples.data(), static_cast<std::uint32_t>(frames))) {
        throw std::runtime_error("FLAC encoder: encoding failed");
    }
    if (!FLAC__stream_encoder_finish(e)) throw std::runtime_error("FLAC encoder: finish failed");
    return out;
}

std::optional<Bytes> encode_flac(const std::uint8_t* data, std::size_t length, bool big_endian) {
    if (length % FLAC_BYTES_PER_FRAME != 0) return std::nullopt;
    const auto frames = static_cast<std::uint32_t>(length / FLAC_BYTES_PER_FRAME);
    Bytes hunk{big_endian ? FLAC_ORDER_BIG : FLAC_ORDER_LITTLE};
    const Bytes coded =
        encode_flac_frames(data, length, big_endian, flac_codec_block_size(frames));
    hunk.insert(hunk.end(), coded.begin(), coded.end());
    return hunk;
}

}  // namespace testimg
