// SPDX-License-Identifier: BSD-3-Clause
// FLAC hunks: FlacHunkDecoder over libFLAC's stream decoder, and the "flac" codec built on it.
//
// Hunks hold bare FLAC frames, so the decoder invents the stream header a FLAC reader expects
// and serves it, then the caller's frames, through libFLAC's input callbacks. Frames are
// decoded one at a time and only while the output still needs samples: the CD FLAC codec
// keeps its subcode data right behind the frames and learns where it begins from the stream
// position after the last decoded frame.
#include "codecs/flac.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_order.h"

namespace chd {

namespace {

// Stream marker "fLaC", then the only metadata block: STREAMINFO, flagged as the last one,
// 34 bytes long. Block sizes, sample rate and channel count are filled in per hunk; the frame
// sizes, the total sample count and the MD5 signature stay zero, which means "not stated".
constexpr std::uint8_t flac_header_template[FLAC_HEADER_BYTES] = {
    0x66, 0x4C, 0x61, 0x43,  // "fLaC"
    0x80, 0x00, 0x00, 0x22,  // last block, type STREAMINFO, 34 bytes
    0x00, 0x00,              // minimum block size
    0x00, 0x00,              // maximum block size
    0x00, 0x00, 0x00,        // minimum frame size
    0x00, 0x00, 0x00,        // maximum frame size
    0x0A, 0xC4, 0x42, 0xF0,  // 44100 Hz, 2 channels, 16 bits per sample, sample count high bits
    0x00, 0x00, 0x00, 0x00,  // sample count low bits
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MD5 signature
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Offsets of the fields that start() rewrites.
constexpr std::size_t HEADER_MIN_BLOCK = 8;
constexpr std::size_t HEADER_MAX_BLOCK = 10;
constexpr std::size_t HEADER_RATE_HIGH = 18;
constexpr std::size_t HEADER_RATE_MID = 19;
constexpr std::size_t HEADER_RATE_LOW_CHANNELS = 20;

// The smallest block size the FLAC format allows. The header announces it as the minimum
// because libFLAC takes a header whose minimum equals its maximum for a fixed-block-size
// stream: it then places every frame by frame number times the announced size and fills the
// gaps with silence when the frames are really smaller. Encoders pick their own block size,
// so only the maximum is known.
constexpr std::uint16_t FLAC_MIN_BLOCK_SIZE = 16;

constexpr std::uint32_t SAMPLE_BITS = 16;
constexpr std::size_t SAMPLE_BYTES = 2;

// Stores `count` sample frames of `channels` interleaved samples, each as two bytes in the
// order Order. Stereo, the only layout images hold, has a loop of its own with a fixed
// stride, which the compiler turns into whole-register shifts and shuffles.
template <SampleOrder Order>
void store_samples(std::uint8_t* out, const FLAC__int32* const buffer[], std::uint32_t channels,
                   std::uint32_t count) {
    constexpr std::size_t HIGH = Order == SampleOrder::Big ? 0 : 1;  // the high byte's place
    constexpr std::size_t LOW = 1 - HIGH;
    if (channels == FLAC_CHANNELS) {
        const FLAC__int32* left = buffer[0];
        const FLAC__int32* right = buffer[1];
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t* frame = out + i * FLAC_CHANNELS * SAMPLE_BYTES;
            frame[HIGH] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(left[i]) >> 8);
            frame[LOW] = static_cast<std::uint8_t>(left[i]);
            frame[SAMPLE_BYTES + HIGH] =
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(right[i]) >> 8);
            frame[SAMPLE_BYTES + LOW] = static_cast<std::uint8_t>(right[i]);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const auto sample = static_cast<std::uint32_t>(buffer[c][i]);
            out[HIGH] = static_cast<std::uint8_t>(sample >> 8);
            out[LOW] = static_cast<std::uint8_t>(sample);
            out += SAMPLE_BYTES;
        }
    }
}

FlacHunkDecoder* decoder_of(void* client_data) {
    return static_cast<FlacHunkDecoder*>(client_data);
}

FLAC__StreamDecoderReadStatus read_adapter(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           std::size_t* bytes, void* client_data) {
    *bytes = decoder_of(client_data)->on_read(buffer, *bytes);
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seek_adapter(const FLAC__StreamDecoder*,
                                           FLAC__uint64 absolute_byte_offset,
                                           void* client_data) {
    // on_seek takes a signed 32-bit offset; anything larger lies past every hunk anyway.
    if (absolute_byte_offset >
        static_cast<FLAC__uint64>(std::numeric_limits<std::int32_t>::max())) {
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    const bool ok = decoder_of(client_data)
                        ->on_seek(static_cast<std::int32_t>(absolute_byte_offset), FLAC_SEEK_SET);
    return ok ? FLAC__STREAM_DECODER_SEEK_STATUS_OK : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus tell_adapter(const FLAC__StreamDecoder*,
                                           FLAC__uint64* absolute_byte_offset,
                                           void* client_data) {
    std::int64_t position = 0;
    if (!decoder_of(client_data)->on_tell(&position)) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *absolute_byte_offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length_adapter(const FLAC__StreamDecoder*,
                                               FLAC__uint64* stream_length, void* client_data) {
    *stream_length = decoder_of(client_data)->on_length();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eof_adapter(const FLAC__StreamDecoder*, void* client_data) {
    return decoder_of(client_data)->on_eof();
}

// Stores the frame's samples, interleaved, up to the number the current decode asked for;
// the rest of the last frame is dropped. A frame that does not match the stream's 16-bit
// samples and announced channel count stops the decoding.
FLAC__StreamDecoderWriteStatus write_adapter(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[],
                                             void* client_data) {
    FlacHunkDecoder* d = decoder_of(client_data);
    const FLAC__FrameHeader& header = frame->header;
    if (header.bits_per_sample != SAMPLE_BITS || header.channels != d->stream_channels) {
        d->stream_failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const std::uint32_t wanted = d->output_frames - d->output_position;
    const std::uint32_t count = std::min(header.blocksize, wanted);
    const std::uint32_t channels = d->stream_channels;
    // The order is chosen once per frame, so the store loops themselves have no branch.
    std::uint8_t* out = d->output + std::size_t{d->output_position} * channels * SAMPLE_BYTES;
    if (d->output_order == SampleOrder::Big) {
        store_samples<SampleOrder::Big>(out, buffer, channels, count);
    } else {
        store_samples<SampleOrder::Little>(out, buffer, channels, count);
    }
    d->output_position += count;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_adapter(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                      void* client_data) {
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        decoder_of(client_data)->stream_channels =
            static_cast<std::uint8_t>(metadata->data.stream_info.channels);
    }
}

// libFLAC reports lost sync, bad frame headers and CRC mismatches here and then carries on,
// filling a damaged frame with silence. A hunk must decode exactly, so any report fails it.
void error_adapter(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client_data) {
    decoder_of(client_data)->stream_failed = true;
}

}  // namespace

ErrorCode FlacHunkDecoder::init() {
    release();
    stream_channels = 0;
    input_position = 0;
    first_input = nullptr;
    first_input_length = 0;
    second_input = nullptr;
    second_input_length = 0;
    output = nullptr;
    output_position = 0;
    output_frames = 0;
    output_order = SampleOrder::Little;
    stream_failed = false;
    flac_handle = FLAC__stream_decoder_new();
    return flac_handle != nullptr ? ErrorCode::NoError : ErrorCode::OutOfMemory;
}

void FlacHunkDecoder::release() {
    if (stream_open) (void)finish();
    if (flac_handle != nullptr) {
        FLAC__stream_decoder_delete(flac_handle);
        flac_handle = nullptr;
    }
}

bool FlacHunkDecoder::start(std::uint32_t sample_rate, std::uint8_t channels,
                            std::uint32_t block_size, const std::uint8_t* frames,
                            std::uint32_t length) {
    std::memcpy(stream_header, flac_header_template, FLAC_HEADER_BYTES);
    put_be(stream_header + HEADER_MIN_BLOCK, FLAC_MIN_BLOCK_SIZE, 2);
    put_be(stream_header + HEADER_MAX_BLOCK, block_size * channels, 2);
    stream_header[HEADER_RATE_HIGH] = static_cast<std::uint8_t>((sample_rate >> 12) & 0xFF);
    stream_header[HEADER_RATE_MID] = static_cast<std::uint8_t>((sample_rate >> 4) & 0xFF);
    stream_header[HEADER_RATE_LOW_CHANNELS] = static_cast<std::uint8_t>(
        ((sample_rate << 4) | ((std::uint32_t{channels} - 1) << 1)) & 0xFF);

    first_input = stream_header;
    first_input_length = FLAC_HEADER_BYTES;
    second_input = frames;
    second_input_length = length;
    input_position = 0;

    if (stream_open) (void)finish();
    if (flac_handle == nullptr) return false;
    stream_channels = 0;
    stream_failed = false;
    output = nullptr;
    output_position = 0;
    output_frames = 0;

    // The header carries no signature, and a hunk is checked by its own CRC elsewhere.
    if (!FLAC__stream_decoder_set_md5_checking(flac_handle, false)) return false;
    if (FLAC__stream_decoder_init_stream(flac_handle, read_adapter, seek_adapter, tell_adapter,
                                         length_adapter, eof_adapter, write_adapter,
                                         metadata_adapter, error_adapter,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        // An init that could not get its buffers leaves libFLAC's decoder in an error state
        // in which it refuses every later init, so that no later hunk of the image would
        // decode. Finishing returns it to the uninitialised state.
        (void)FLAC__stream_decoder_finish(flac_handle);
        return false;
    }
    stream_open = true;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(flac_handle) || stream_failed ||
        stream_channels == 0) {
        (void)finish();
        return false;
    }
    return true;
}

bool FlacHunkDecoder::decode(std::uint8_t* destination, std::uint32_t sample_frames,
                             SampleOrder order) {
    output = destination;
    output_position = 0;
    output_frames = sample_frames;
    output_order = order;
    if (sample_frames == 0) return true;
    if (!stream_open) return false;

    while (output_position < output_frames) {
        const std::uint32_t before = output_position;
        // process_single also returns true at the end of the stream, having delivered nothing;
        // a call that stored no samples therefore means the frames ran out or were refused.
        if (!FLAC__stream_decoder_process_single(flac_handle) || stream_failed ||
            output_position == before) {
            return false;
        }
    }
    return true;
}

std::uint32_t FlacHunkDecoder::finish() {
    if (!stream_open) return 0;
    // The position after the last decoded frame: what was delivered minus what libFLAC still
    // buffers. It is unavailable when libFLAC stopped inside a byte, that is, inside a frame.
    FLAC__uint64 position = 0;
    std::uint32_t consumed = 0;
    if (FLAC__stream_decoder_get_decode_position(flac_handle, &position) &&
        position >= first_input_length) {
        consumed = static_cast<std::uint32_t>(position - first_input_length);
    }
    (void)FLAC__stream_decoder_finish(flac_handle);
    stream_open = false;
    return consumed;
}

std::size_t FlacHunkDecoder::on_read(std::uint8_t* buffer, std::size_t count) {
    std::size_t copied = 0;
    if (count > 0 && input_position < first_input_length) {
        const std::size_t n = std::min<std::size_t>(count, first_input_length - input_position);
        std::memcpy(buffer, first_input + input_position, n);
        input_position += static_cast<std::uint32_t>(n);
        copied += n;
    }
    const std::uint64_t total = on_length();
    if (copied < count && input_position < total) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - copied, total - input_position));
        std::memcpy(buffer + copied, second_input + (input_position - first_input_length), n);
        input_position += static_cast<std::uint32_t>(n);
        copied += n;
    }
    return copied;
}

bool FlacHunkDecoder::on_seek(std::int32_t offset, int origin) {
    // Unsigned 32-bit arithmetic, so a step back before the start wraps far past the end and
    // is refused like any other target beyond the stream.
    std::uint32_t target = 0;
    if (origin == FLAC_SEEK_SET) {
        target = static_cast<std::uint32_t>(offset);
    } else if (origin == FLAC_SEEK_CUR) {
        target = input_position + static_cast<std::uint32_t>(offset);
    } else {
        return false;
    }
    if (target > on_length()) return false;
    input_position = target;
    return true;
}

bool FlacHunkDecoder::on_tell(std::int64_t* position) const {
    *position = std::int64_t{input_position};
    return true;
}

std::uint64_t FlacHunkDecoder::on_length() const {
    return std::uint64_t{first_input_length} + second_input_length;
}

bool FlacHunkDecoder::on_eof() const { return input_position >= on_length(); }

ErrorCode flac_hunk_init(FlacState* state, std::uint32_t hunk_size) {
    if (hunk_size % FLAC_BYTES_PER_FRAME != 0) return ErrorCode::CodecError;
    if (state->decoder.init() != ErrorCode::NoError) return ErrorCode::OutOfMemory;
    return ErrorCode::NoError;
}

ErrorCode flac_hunk_decompress(FlacState* state, const std::uint8_t* source,
                               std::uint32_t source_length, std::uint8_t* destination,
                               std::uint32_t destination_length) {
    if (source_length == 0) return ErrorCode::DecompressionError;
    SampleOrder order = SampleOrder::Little;
    if (source[0] == FLAC_ORDER_BIG) {
        order = SampleOrder::Big;
    } else if (source[0] != FLAC_ORDER_LITTLE) {
        return ErrorCode::DecompressionError;
    }
    const std::uint32_t frames = destination_length / FLAC_BYTES_PER_FRAME;
    if (!state->decoder.start(FLAC_SAMPLE_RATE, FLAC_CHANNELS, flac_codec_block_size(frames), source + 1,
                              source_length - 1)) {
        return ErrorCode::DecompressionError;
    }
    if (!state->decoder.decode(destination, frames, order)) {
        return ErrorCode::DecompressionError;
    }
    (void)state->decoder.finish();
    return ErrorCode::NoError;
}

void flac_hunk_free(FlacState* state) { state->decoder.release(); }

}  // namespace chd
