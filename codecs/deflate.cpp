// SPDX-License-Identifier: BSD-3-Clause
// Deflate codec: a hunk is one raw Deflate stream (RFC 1951, no zlib header or trailer).
//
// zlib's inflate defines the result. One inflate stream per state, set up once and only reset
// for each hunk, with its memory drawn from the state's block cache; after the first hunk or
// two decoding allocates nothing. The stream is run once with Z_FINISH straight into the
// destination, and the amount of output alone decides success: bytes after the end of the
// stream are ignored, and a stream longer than the hunk gives its first hunk-size bytes.
//
// libdeflate decodes the same streams faster, but accepts some that zlib refuses
// (deflate_scan.h), and it stops neither at a full destination nor with a partial one.
// So it is used only on streams whose block headers leave no room for the two to differ, and
// its result is taken only when it decoded the whole stream to exactly the destination length.
// Anything else (a damaged stream, one that runs past the hunk or past its source, any stream
// that is not plain) is decoded again by zlib, whose result and output are returned as they
// are: every stream gets zlib's answer. (After a failure, the destination past what zlib
// decoded may hold what libdeflate wrote there; a failed hunk's bytes are partial either way.)
#include "codecs/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>

#include "codecs/deflate_scan.h"

namespace chd {

namespace {

// Negative window bits select a raw stream; 15 is the 32 KiB window that Deflate allows.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

ErrorCode inflate_hunk(z_stream& stream, const std::uint8_t* source, std::uint32_t source_length,
                       std::uint8_t* destination, std::uint32_t destination_length) {
    // zlib's next_in is not const-qualified (unless built with ZLIB_CONST) but is only read.
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = source_length;
    stream.total_in = 0;
    stream.next_out = destination;
    stream.avail_out = destination_length;
    stream.total_out = 0;
    if (inflateReset(&stream) != Z_OK) {
        return ErrorCode::DecompressionError;
    }
    // One call decodes as far as it can; its result adds nothing to the output count below
    // (end of stream, full output, exhausted input and damage all show in total_out).
    (void)inflate(&stream, Z_FINISH);
    return stream.total_out == destination_length ? ErrorCode::NoError
                                                  : ErrorCode::DecompressionError;
}

}  // namespace

ErrorCode deflate_init(DeflateState* state, std::uint32_t /*hunk_size*/) {
    // A zeroed stream has no input (next_in null, avail_in 0), as zlib wants before init.
    *state = DeflateState{};
    state->stream.zalloc = block_cache_alloc;
    state->stream.zfree = block_cache_release;
    state->stream.opaque = &state->cache;
    // inflateInit2 is a macro around this call; calling it directly keeps its version and
    // structure-size checks without the macro's C-style cast.
    const int result = inflateInit2_(&state->stream, RAW_DEFLATE_WINDOW_BITS, ZLIB_VERSION,
                                     static_cast<int>(sizeof(z_stream)));
    if (result != Z_OK) {
        return result == Z_MEM_ERROR ? ErrorCode::OutOfMemory : ErrorCode::CodecError;
    }
    // Its only failure is exhausted memory.
    state->decompressor = libdeflate_alloc_decompressor();
    if (state->decompressor == nullptr) {
        deflate_free(state);
        return ErrorCode::OutOfMemory;
    }
    return ErrorCode::NoError;
}

ErrorCode deflate_decompress(DeflateState* state, const std::uint8_t* source,
                             std::uint32_t source_length, std::uint8_t* destination,
                             std::uint32_t destination_length) {
    if (deflate_is_plain_stream(source, source_length)) {
        std::size_t produced = 0;
        if (libdeflate_deflate_decompress(state->decompressor, source, source_length, destination,
                                          destination_length, &produced) == LIBDEFLATE_SUCCESS &&
            produced == destination_length) {
            return ErrorCode::NoError;
        }
    }
    return inflate_hunk(state->stream, source, source_length, destination, destination_length);
}

void deflate_free(DeflateState* state) {
    // On a zeroed state or after a failed init zlib finds no inflate state and does nothing,
    // and libdeflate is handed a null decompressor, which it ignores.
    (void)inflateEnd(&state->stream);
    block_cache_free_all(&state->cache);
    libdeflate_free_decompressor(state->decompressor);
    state->decompressor = nullptr;
}

}  // namespace chd
