// SPDX-License-Identifier: BSD-3-Clause
// The codec libraries called directly (see direct_decode.h). Every decoder is created once and
// only restarted per stream, as our codecs do, so what the two sides spend differs only by
// what our code adds around the library calls (for Deflate also the codec's look at the block
// headers, and zlib for the streams that libdeflate is not trusted with).
#include "bench/direct_decode.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "codecs/flac.h"
#include "codecs/lzma.h"

using namespace chd;

namespace {

// Decodes one stored hunk with plain library calls and can time each of them. Control runs from
// direct_decode_hunk, which picks the library by codec type and cuts CD hunks into two streams,
// through decode_stream and call_library to one function per library. The DirectDecoders object
// carries the shared state: the decoder handles between direct_open and direct_close, and the read
// and write positions of the FLAC stream in progress, which libFLAC's callbacks advance. It
// therefore serves one decode at a time. CD hunks come out as all sectors followed by all subcode,
// not as interleaved frames.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

// The ignored first argument is the allocator object itself; the C heap needs no state from it.
void* heap_alloc(void*, std::size_t size) { return std::malloc(size); }
void heap_free(void*, void* address) { std::free(address); }
ISzAlloc lzma_heap = {heap_alloc, heap_free};

// Stream marker and a STREAMINFO block (the last metadata block) for 44100 Hz, 2 channels, 16
// bits per sample; the block sizes are filled in per stream. The minimum block size is the
// smallest the format allows, because the encoder's own block sizes are not known; a minimum
// equal to the maximum would tell libFLAC that every frame has exactly that many samples.
constexpr std::uint8_t FLAC_HEADER_TEMPLATE[DIRECT_FLAC_HEADER_BYTES] = {
    0x66, 0x4C, 0x61, 0x43, 0x80, 0x00, 0x00, 0x22,  // "fLaC", last block, STREAMINFO, 34 bytes
    0x00, 0x10, 0x00, 0x00,                          // minimum 16, maximum block size
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // frame sizes not stated
    0x0A, 0xC4, 0x42, 0xF0,                          // 44100 Hz, 2 channels, 16 bits
    0x00, 0x00, 0x00, 0x00,                          // sample count not stated
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no MD5 signature
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// 4 marker bytes, 4 block header bytes and the 2-byte minimum block size come first: 4 + 4 + 2 =
// 10.
constexpr std::size_t FLAC_MAX_BLOCK_OFFSET = 10;
constexpr std::uint32_t STEREO = 2;
constexpr std::uint32_t FLAC_SAMPLE_BITS = 16;
constexpr std::uint32_t BYTES_PER_SAMPLE = 2;

constexpr std::uint32_t BITS_PER_BITMAP_BYTE = 8;
constexpr std::uint32_t LONG_LENGTH_HUNK_BYTES = 65536;  // from here on a 3-byte base length
constexpr std::uint32_t SHORT_LENGTH_BYTES = 2;
constexpr std::uint32_t LONG_LENGTH_BYTES = 3;

DirectDecoders* decoders_of(void* client_data) { return static_cast<DirectDecoders*>(client_data); }

// Feeds libFLAC the prepared header and then the hunk's frames as if they were one continuous
// stream. flac_position counts over both parts, so it selects the part as well as the offset
// inside it.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        std::size_t* bytes, void* client_data) {
    DirectDecoders* d = decoders_of(client_data);
    const std::uint32_t total = DIRECT_FLAC_HEADER_BYTES + d->flac_frames_length;
    std::size_t copied = 0;
    // One call may span both parts: with a 42-byte header, position 40 and room for 100 bytes, the
    // first turn copies the 2 header bytes left and the second up to 98 frame bytes.
    while (copied < *bytes && d->flac_position < total) {
        const bool in_header = d->flac_position < DIRECT_FLAC_HEADER_BYTES;
        const std::uint8_t* from = in_header
                                       ? d->flac_header + d->flac_position
                                       : d->flac_frames + (d->flac_position - DIRECT_FLAC_HEADER_BYTES);
        const std::uint32_t part_end = in_header ? DIRECT_FLAC_HEADER_BYTES : total;
        const std::size_t n = std::min<std::size_t>(*bytes - copied, part_end - d->flac_position);
        std::memcpy(buffer + copied, from, n);
        copied += n;
        d->flac_position += static_cast<std::uint32_t>(n);
    }
    *bytes = copied;
    // Having nothing left to copy is reported as the end of the stream, so a truncated hunk makes
    // the decoder stop instead of asking again.
    return copied == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// get_decode_position needs a tell callback; nothing else of the seeking set is used.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* client_data) {
    *offset = decoders_of(client_data)->flac_position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

// Interleaves a stereo frame's two channels into 16-bit samples with the high byte first or
// second; a fixed stride and a fixed byte order per loop let the compiler keep it in registers.
template <bool BigEndian>
void store_stereo(std::uint8_t* out, const FLAC__int32* left, const FLAC__int32* right,
                  std::uint32_t count) {
    // Offsets within one sample: 0x1234 is written as 12 34 when BigEndian, otherwise as 34 12.
    constexpr std::size_t HIGH = BigEndian ? 0 : 1;
    constexpr std::size_t LOW = 1 - HIGH;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* pair = out + i * STEREO * BYTES_PER_SAMPLE;
        // Shifting as unsigned keeps the bit pattern of negative samples: -2 becomes 0xFFFFFFFE,
        // which gives the high byte 0xFF and the low byte 0xFE.
        pair[HIGH] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(left[i]) >> 8);
        pair[LOW] = static_cast<std::uint8_t>(left[i]);
        pair[BYTES_PER_SAMPLE + HIGH] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(right[i]) >> 8);
        pair[BYTES_PER_SAMPLE + LOW] = static_cast<std::uint8_t>(right[i]);
    }
}

// libFLAC calls this for each decoded block. It appends the samples at flac_output and lowers
// flac_wanted, which is how direct_flac sees progress and knows when to stop.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client_data) {
    DirectDecoders* d = decoders_of(client_data);
    // store_stereo reads two channels and keeps 16 bits of each sample, so a block of another
    // shape ends the decode before any of it is written.
    if (frame->header.channels != STEREO || frame->header.bits_per_sample != FLAC_SAMPLE_BITS) {
        d->flac_failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // The last block may hold more samples than are still wanted; the surplus is dropped so that
    // nothing lands past the destination.
    const std::uint32_t count = std::min(frame->header.blocksize, d->flac_wanted);
    if (d->flac_big_endian) {
        store_stereo<true>(d->flac_output, buffer[0], buffer[1], count);
    } else {
        store_stereo<false>(d->flac_output, buffer[0], buffer[1], count);
    }
    d->flac_output += std::size_t{count} * STEREO * BYTES_PER_SAMPLE;
    d->flac_wanted -= count;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC can carry on after reporting an error such as lost sync, so this flag is what turns the
// report into a failure of direct_flac.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client_data) {
    decoders_of(client_data)->flac_failed = true;
}

}  // namespace

// Succeeds only with the full set of decoders. If one is missing, those already made are released
// and the object is left empty.
bool direct_open(DirectDecoders* decoders) {
    *decoders = DirectDecoders{};
    decoders->deflate = libdeflate_alloc_decompressor();
    // Negative window bits select raw Deflate, without zlib header or checksum, and a window of
    // 2^15 = 32768 bytes.
    decoders->inflate_ready = inflateInit2_(&decoders->inflate, RAW_DEFLATE_WINDOW_BITS,
                                            ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK;
    // Nulls the pointers inside the LZMA state, which LzmaDec_Allocate examines before it
    // allocates.
    LzmaDec_Construct(&decoders->lzma);
    // The properties come from a shared constant and not from a stream, so the memory can be
    // allocated before any hunk is seen.
    decoders->lzma_ready =
        LzmaDec_Allocate(&decoders->lzma, lzma_properties, LZMA_PROPS_SIZE, &lzma_heap) == SZ_OK;
    decoders->zstd = ZSTD_createDStream();
    decoders->flac = FLAC__stream_decoder_new();
    if (decoders->deflate != nullptr && decoders->inflate_ready && decoders->lzma_ready &&
        decoders->zstd != nullptr && decoders->flac != nullptr) {
        return true;
    }
    direct_close(decoders);
    return false;
}

void direct_close(DirectDecoders* decoders) {
    libdeflate_free_decompressor(decoders->deflate);
    // The zlib and LZMA states are embedded structures with no handle to test, hence the ready
    // flags.
    if (decoders->inflate_ready) (void)inflateEnd(&decoders->inflate);
    if (decoders->lzma_ready) LzmaDec_Free(&decoders->lzma, &lzma_heap);
    (void)ZSTD_freeDStream(decoders->zstd);
    if (decoders->flac != nullptr) FLAC__stream_decoder_delete(decoders->flac);
    *decoders = DirectDecoders{};
}

// Asking for the produced size makes libdeflate accept output shorter than the buffer, so the size
// has to be compared as well.
bool direct_libdeflate(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                       std::uint8_t* destination, std::uint32_t destination_length) {
    std::size_t produced = 0;
    return libdeflate_deflate_decompress(decoders->deflate, source, length, destination,
                                         destination_length, &produced) == LIBDEFLATE_SUCCESS &&
           produced == destination_length;
}

bool direct_inflate(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                    std::uint8_t* destination, std::uint32_t destination_length) {
    z_stream& stream = decoders->inflate;
    // Keeps the allocated state but zeroes total_out, which the result below is judged by.
    if (inflateReset(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(source);  // only read
    stream.avail_in = length;
    stream.next_out = destination;
    stream.avail_out = destination_length;
    (void)inflate(&stream, Z_FINISH);
    // The byte count decides here, not the return value of inflate.
    return stream.total_out == destination_length;
}

bool direct_lzma(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint8_t* destination, std::uint32_t destination_length) {
    LzmaDec_Init(&decoders->lzma);
    SizeT consumed = length;
    // Both sizes go in as limits and come back as the bytes really used; the final test needs them
    // unchanged, so input left over fails as well as short output.
    SizeT produced = destination_length;
    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToBuf(&decoders->lzma, destination, &produced, source,
                                            &consumed, LZMA_FINISH_END, &status);
    return result == SZ_OK && consumed == length && produced == destination_length;
}

bool direct_zstd(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint8_t* destination, std::uint32_t destination_length) {
    if (ZSTD_isError(ZSTD_initDStream(decoders->zstd)) != 0) return false;
    ZSTD_inBuffer input{source, length, 0};
    ZSTD_outBuffer output{destination, destination_length, 0};
    // Ends when either side runs out. A source that ends early leaves the output short and fails
    // the test below; input left over once the output is full is not looked at.
    while (input.pos < input.size && output.pos < output.size) {
        if (ZSTD_isError(ZSTD_decompressStream(decoders->zstd, &output, &input)) != 0) return false;
    }
    return output.pos == output.size;
}

// Decodes sample_frames stereo samples from FLAC frames that have no stream header, and reports
// how many source bytes they took. The fields must be filled before the decoder starts, because
// the callbacks work from them; consumed is written only on success.
bool direct_flac(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint32_t block_size, std::uint8_t* destination, std::uint32_t sample_frames,
                 bool big_endian, std::uint32_t* consumed) {
    DirectDecoders& d = *decoders;
    std::memcpy(d.flac_header, FLAC_HEADER_TEMPLATE, DIRECT_FLAC_HEADER_BYTES);
    const std::uint32_t max_block = block_size * STEREO;
    // The field is two bytes, high byte first: a block_size of 2048 gives 4096 = 0x1000, stored as
    // 0x10 and 0x00.
    d.flac_header[FLAC_MAX_BLOCK_OFFSET] = static_cast<std::uint8_t>((max_block >> 8) & 0xFF);
    d.flac_header[FLAC_MAX_BLOCK_OFFSET + 1] = static_cast<std::uint8_t>(max_block & 0xFF);
    d.flac_frames = source;
    d.flac_frames_length = length;
    d.flac_position = 0;
    d.flac_output = destination;
    d.flac_wanted = sample_frames;
    d.flac_big_endian = big_endian;
    // Cleared per stream, or one bad hunk would make the following ones fail too.
    d.flac_failed = false;
    if (FLAC__stream_decoder_init_stream(d.flac, flac_read, nullptr, flac_tell, nullptr, nullptr,
                                         flac_write, nullptr, flac_error,
                                         decoders) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return false;
    }
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(d.flac) && !d.flac_failed;
    // Each turn decodes one FLAC frame: 1000 wanted samples in blocks of 588 go 1000, 412, 0. At
    // the end of the stream libFLAC can return success without delivering samples, so an unchanged
    // count is treated as failure; otherwise a short stream would loop forever.
    while (ok && d.flac_wanted > 0) {
        const std::uint32_t before = d.flac_wanted;
        ok = FLAC__stream_decoder_process_single(d.flac) && !d.flac_failed &&
             d.flac_wanted != before;
    }
    FLAC__uint64 position = 0;
    // libFLAC reads ahead in large pieces, so flac_position may lie well past the last frame. The
    // decode position leaves out what is buffered but not yet decoded.
    ok = ok && FLAC__stream_decoder_get_decode_position(d.flac, &position) &&
         position >= DIRECT_FLAC_HEADER_BYTES;
    (void)FLAC__stream_decoder_finish(d.flac);
    // The position also counts the prepared header, which is not part of source: with 42 header
    // bytes, position 1042 means 1000 bytes consumed.
    if (ok) *consumed = static_cast<std::uint32_t>(position - DIRECT_FLAC_HEADER_BYTES);
    return ok;
}

// Indexed by DirectLibrary just like the tallies, so the order must follow that enum or times are
// printed under the wrong name.
const char* const DIRECT_LIBRARY_NAMES[DIRECT_LIBRARY_COUNT] = {"deflate", "lzma", "zstd", "flac",
                                                                "copy"};

// A hunk is laid out as flag bitmap, base length, base stream, subcode stream. With 8 frames and a
// 2-byte length the header takes 3 bytes; if length is 1000 and the base length 900, the subcode
// starts at 903 and has 97 bytes. The results point into source, which must outlive them.
bool direct_split_cd(const std::uint8_t* source, std::uint32_t length, std::uint32_t hunk_size,
                     CdStreams* streams) {
    const std::uint32_t frames = hunk_size / CD_FRAME_BYTES;
    // Rounds up to whole bytes: 8 frames need 1 byte, 9 frames need 2.
    const std::uint32_t bitmap_bytes = (frames + BITS_PER_BITMAP_BYTE - 1) / BITS_PER_BITMAP_BYTE;
    const std::uint32_t length_bytes =
        hunk_size >= LONG_LENGTH_HUNK_BYTES ? LONG_LENGTH_BYTES : SHORT_LENGTH_BYTES;
    const std::uint32_t header_bytes = bitmap_bytes + length_bytes;
    if (length < header_bytes) return false;
    const std::uint32_t base_length = length_bytes == LONG_LENGTH_BYTES
                                          ? get_be24(source + bitmap_bytes)
                                          : get_be16(source + bitmap_bytes);
    // Comparing with the remainder, which the check above keeps from wrapping, avoids a sum that
    // could overflow and ensures that subcode_length cannot go below zero.
    if (base_length > length - header_bytes) return false;
    streams->ecc_bitmap = source;
    streams->base = source + header_bytes;
    streams->base_length = base_length;
    streams->subcode = streams->base + base_length;
    streams->subcode_length = length - header_bytes - base_length;
    return true;
}

bool direct_frame_flagged(const std::uint8_t* ecc_bitmap, std::uint32_t frame) {
    // Bits count from the least significant end: frame 10 is bit 2 of byte 1.
    return ((ecc_bitmap[frame / BITS_PER_BITMAP_BYTE] >> (frame % BITS_PER_BITMAP_BYTE)) & 1) != 0;
}

// Must list the same types as the switch in direct_decode_hunk. The benchmark asks here while
// loading, so an unsupported codec is reported before any timing starts.
bool direct_supports(std::uint32_t codec) {
    switch (codec) {
        case CODEC_NONE:
        case CODEC_ZLIB:
        case CODEC_LZMA:
        case CODEC_ZSTD:
        case CODEC_FLAC:
        case CODEC_CDZL:
        case CODEC_CDLZ:
        case CODEC_CDZS:
        case CODEC_CDFL:
            return true;
        default:
            return false;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs one library call, timing it into its tally when there are tallies.
template <class Call>
bool call_library(DirectTallies* tallies, DirectLibrary library, std::uint32_t in,
                  std::uint32_t out, Call call) {
    // Without tallies no clock is read, so the headline runs carry no timing cost inside the pass.
    if (tallies == nullptr) return call();
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    DirectTally& tally = (*tallies)[library];
    tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++tally.calls;
    // These are the sizes the caller stated, added even if the call failed.
    tally.bytes_in += in;
    tally.bytes_out += out;
    return ok;
}

// Handles the libraries that fill a buffer of known size from a stream of known length. FLAC and
// plain copies go to call_library directly and would fail here.
bool decode_stream(DirectDecoders* d, DirectLibrary library, const std::uint8_t* source,
                   std::uint32_t length, std::uint8_t* destination, std::uint32_t destination_length,
                   DirectTallies* tallies) {
    return call_library(tallies, library, length, destination_length, [&] {
        switch (library) {
            case Deflate:
                return d->deflate_with_zlib
                           ? direct_inflate(d, source, length, destination, destination_length)
                           : direct_libdeflate(d, source, length, destination, destination_length);
            case Lzma:
                return direct_lzma(d, source, length, destination, destination_length);
            case Zstd:
                return direct_zstd(d, source, length, destination, destination_length);
            default:
                return false;
        }
    });
}

}  // namespace

// The destination must have room for hunk_size bytes. A false result can leave it partly written.
bool direct_decode_hunk(DirectDecoders* decoders, std::uint32_t codec, const std::uint8_t* source,
                        std::uint32_t length, std::uint8_t* destination, std::uint32_t hunk_size,
                        DirectTallies* tallies) {
    const std::uint32_t frames = hunk_size / CD_FRAME_BYTES;
    const std::uint32_t sector_bytes = frames * CD_SECTOR_BYTES;
    const std::uint32_t subcode_bytes = frames * CD_SUBCODE_BYTES;
    switch (codec) {
        case CODEC_NONE:
            // Stored bytes beyond hunk_size are ignored, but fewer would make the copy read past
            // the source.
            return length >= hunk_size && call_library(tallies, Copy, hunk_size, hunk_size, [&] {
                       std::memcpy(destination, source, hunk_size);
                       return true;
                   });
        case CODEC_ZLIB:
            return decode_stream(decoders, Deflate, source, length, destination, hunk_size, tallies);
        case CODEC_LZMA:
            return decode_stream(decoders, Lzma, source, length, destination, hunk_size, tallies);
        case CODEC_ZSTD:
            return decode_stream(decoders, Zstd, source, length, destination, hunk_size, tallies);
        case CODEC_FLAC: {
            // The first byte names the byte order of the output samples and is not part of the
            // FLAC data, so the length is tested before it is read and decoding starts one byte
            // later.
            if (length == 0 || (source[0] != FLAC_ORDER_BIG && source[0] != FLAC_ORDER_LITTLE))
                return false;
            const std::uint32_t sample_frames = hunk_size / FLAC_BYTES_PER_FRAME;
            // Only there because direct_flac needs a place for its count; this case does not use
            // it.
            std::uint32_t flac_bytes = 0;
            return call_library(tallies, Flac, length, hunk_size, [&] {
                return direct_flac(decoders, source + 1, length - 1,
                                   flac_codec_block_size(sample_frames), destination, sample_frames,
                                   source[0] == FLAC_ORDER_BIG, &flac_bytes);
            });
        }
        case CODEC_CDZL:
        case CODEC_CDLZ:
        case CODEC_CDZS: {
            CdStreams streams{};
            if (!direct_split_cd(source, length, hunk_size, &streams)) return false;
            // CDZL uses Deflate for both streams and CDZS uses Zstd for both; CDLZ mixes them,
            // with LZMA for sectors and Deflate for subcode.
            const DirectLibrary base = codec == CODEC_CDZL ? Deflate : codec == CODEC_CDLZ ? Lzma : Zstd;
            const DirectLibrary subcode = codec == CODEC_CDZS ? Zstd : Deflate;
            // The subcode goes right behind the last sector, and is not attempted if the sectors
            // fail.
            return decode_stream(decoders, base, streams.base, streams.base_length, destination,
                                 sector_bytes, tallies) &&
                   decode_stream(decoders, subcode, streams.subcode, streams.subcode_length,
                                 destination + sector_bytes, subcode_bytes, tallies);
        }
        case CODEC_CDFL: {
            // The subcode starts where the FLAC frames end, which only decoding them tells.
            std::uint32_t flac_bytes = 0;
            // The input size is still unknown, so 0 is tallied now and the real count is added
            // after the call.
            const bool ok = call_library(tallies, Flac, 0, sector_bytes, [&] {
                // Gets the whole hunk, subcode included; decoding stops by the number of samples,
                // before the subcode is taken for a frame. The samples are always written high
                // byte first, as no order byte is stored.
                return direct_flac(decoders, source, length, cdfl_block_size(frames), destination,
                                   frames * CD_SAMPLE_FRAMES_PER_SECTOR, true, &flac_bytes);
            });
            // Keeps length - flac_bytes below from wrapping around to a huge subcode length.
            if (!ok || flac_bytes > length) return false;
            if (tallies != nullptr) (*tallies)[Flac].bytes_in += flac_bytes;
            return decode_stream(decoders, Deflate, source + flac_bytes, length - flac_bytes,
                                 destination + sector_bytes, subcode_bytes, tallies);
        }
        default:
            return false;
    }
}
