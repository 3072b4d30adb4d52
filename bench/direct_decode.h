// SPDX-License-Identifier: BSD-3-Clause
// The codec libraries called directly, with nothing of ours around them: the reference that the
// benchmarks hold our codecs and chdiso against.
//
// Each call decodes one stream into a caller buffer with the fastest library at hand for its
// format (libdeflate for Deflate, the LZMA SDK's LzmaDec_DecodeToBuf, zstd's streaming
// decompression, libFLAC's stream decoder), set up once and restarted per stream, with the
// libraries' default allocators and no work beyond what producing the bytes needs: no block
// cache, no look at the Deflate headers, no frame interleaving, no parity, no CRC. Deflate can
// also go through zlib's inflate instead, the decoder our codec falls back to, to show both.
// The only check is the one a caller needs to trust its timing, that the stream filled the
// destination exactly.
#pragma once

#include <FLAC/stream_decoder.h>
#include <LzmaDec.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>

// FLAC frames come without a stream header, so one is put in front of them, as a reader of
// bare frames must; this many bytes long.
inline constexpr std::uint32_t DIRECT_FLAC_HEADER_BYTES = 42;

struct DirectDecoders {
    libdeflate_decompressor* deflate;
    z_stream inflate;
    bool inflate_ready;
    bool deflate_with_zlib;  // Deflate streams through zlib instead of libdeflate
    CLzmaDec lzma;
    bool lzma_ready;
    ZSTD_DStream* zstd;
    FLAC__StreamDecoder* flac;

    // The FLAC stream being decoded: header, then the caller's frames.
    std::uint8_t flac_header[DIRECT_FLAC_HEADER_BYTES];
    const std::uint8_t* flac_frames;
    std::uint32_t flac_frames_length;
    std::uint32_t flac_position;  // bytes of header plus frames handed to libFLAC
    std::uint8_t* flac_output;    // next sample byte to write
    std::uint32_t flac_wanted;    // sample frames still to store
    bool flac_big_endian;
    bool flac_failed;
};

// Sets up all five libraries; false (with everything released) when one of them fails. Deflate
// streams go to libdeflate until deflate_with_zlib is set.
bool direct_open(DirectDecoders* decoders);
void direct_close(DirectDecoders* decoders);

// A raw Deflate stream, through libdeflate: it must end exactly at the destination's end.
bool direct_libdeflate(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                       std::uint8_t* destination, std::uint32_t destination_length);
// A raw Deflate stream, through zlib: it must fill the destination.
bool direct_inflate(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                    std::uint8_t* destination, std::uint32_t destination_length);
// A bare LZMA stream with lc 3, lp 0, pb 2; it must use all of the source.
bool direct_lzma(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint8_t* destination, std::uint32_t destination_length);
// One or more Zstandard frames.
bool direct_zstd(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint8_t* destination, std::uint32_t destination_length);
// Bare FLAC frames of 16-bit stereo at 44100 Hz, at most `block_size` samples per channel in a
// frame, decoded into `sample_frames` interleaved sample pairs, each sample most significant
// byte first when `big_endian`. On success *consumed is the number of source bytes that the
// decoded frames took.
bool direct_flac(DirectDecoders* decoders, const std::uint8_t* source, std::uint32_t length,
                 std::uint32_t block_size, std::uint8_t* destination, std::uint32_t sample_frames,
                 bool big_endian, std::uint32_t* consumed);

// ---- Whole hunks ---------------------------------------------------------------------------

// The three parts of a "cdzl", "cdlz" or "cdzs" hunk, found as the codec finds them.
struct CdStreams {
    const std::uint8_t* ecc_bitmap;  // one bit per frame: sync field and parity left out
    const std::uint8_t* base;        // the sector stream
    std::uint32_t base_length;
    const std::uint8_t* subcode;     // the subcode stream, to the end of the hunk
    std::uint32_t subcode_length;
};
// False when the hunk is too short for its header or its base length.
bool direct_split_cd(const std::uint8_t* source, std::uint32_t length, std::uint32_t hunk_size,
                     CdStreams* streams);
bool direct_frame_flagged(const std::uint8_t* ecc_bitmap, std::uint32_t frame);

// Where the time of direct_decode_hunk goes, per library (Deflate: libdeflate or zlib, as
// chosen); `Copy` is stored hunks.
enum DirectLibrary : std::size_t { Deflate, Lzma, Zstd, Flac, Copy, DIRECT_LIBRARY_COUNT };
extern const char* const DIRECT_LIBRARY_NAMES[DIRECT_LIBRARY_COUNT];

struct DirectTally {
    double seconds;
    std::uint64_t calls;
    std::uint64_t bytes_in;
    std::uint64_t bytes_out;
};
using DirectTallies = std::array<DirectTally, DIRECT_LIBRARY_COUNT>;

// Whether direct_decode_hunk serves this codec type (0 meaning a stored hunk).
bool direct_supports(std::uint32_t codec);

// Decodes one hunk of `codec` (0: stored, a copy) into `destination`, hunk_size bytes, laid
// out as our codec's frame buffer holds it: for a CD codec the sectors of all frames, then
// their subcode, with nothing rebuilt; for the others the hunk itself. With `tallies`, every
// library call is timed and added to its library's tally.
bool direct_decode_hunk(DirectDecoders* decoders, std::uint32_t codec, const std::uint8_t* source,
                        std::uint32_t length, std::uint8_t* destination, std::uint32_t hunk_size,
                        DirectTallies* tallies);
