// SPDX-License-Identifier: BSD-3-Clause
// Test encoders for the three general-purpose codecs, on the real libraries: zlib's raw deflate,
// the LZMA SDK encoder and zstd. Each returns exactly the bytes an authoring tool stores in a
// hunk: a raw Deflate stream, a bare LZMA stream (no properties header, no end marker), one
// Zstandard frame. An encoder failure is a broken test set-up, so it throws.
#include <LzmaEnc.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/encoders.h"


namespace testimg {

namespace {

constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFLATE_MEMORY_LEVEL = 9;

// The decoder's fixed properties are lc 3, lp 0, pb 2; the dictionary the encoder uses only
// has to cover the data, since a decoder with a larger dictionary reads the stream the same.
constexpr int LZMA_LITERAL_CONTEXT_BITS = 3;
constexpr int LZMA_LITERAL_POSITION_BITS = 0;
constexpr int LZMA_POSITION_BITS = 2;
constexpr std::uint32_t LZMA_MIN_DICTIONARY = 1u << 12;
constexpr std::uint32_t LZMA_MAX_DICTIONARY = 1u << 28;

void* lzma_heap_alloc(void*, std::size_t size) { return std::malloc(size); }
void lzma_heap_free(void*, void* address) { std::free(address); }
ISzAlloc lzma_heap = {lzma_heap_alloc, lzma_heap_free};

struct LzmaEncoderDeleter {
    void operator()(void* encoder) const { LzmaEnc_Destroy(encoder, &lzma_heap, &lzma_heap); }
};
using LzmaEncoder = std::unique_ptr<void, LzmaEncoderDeleter>;

std::uint32_t lzma_dictionary_for(std::size_t length) {
    std::uint32_t dictionary = LZMA_MIN_DICTIONARY;
    while (dictionary < length && dictionary < LZMA_MAX_DICTIONARY) {
        dictionary <<= 1;
    }
    return dictionary;
}

}  // namespace

Bytes encode_deflate(const std::uint8_t* data, std::size_t length, int level) {
    if (length > UINT32_MAX) {
        throw std::invalid_argument("encode_deflate: input too long");
    }
    z_stream stream{};
    // deflateInit2 is a macro around this call (with a C-style cast that our warnings refuse).
    if (deflateInit2_(&stream, level, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS, DEFLATE_MEMORY_LEVEL,
                      Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) !=
        Z_OK) {
        throw std::runtime_error("encode_deflate: deflateInit2 failed");
    }
    Bytes out(deflateBound(&stream, static_cast<uLong>(length)));
    stream.next_in = const_cast<Bytef*>(data);  // only read
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    (void)deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("encode_deflate: deflate did not finish");
    }
    return out;
}

Bytes encode_lzma(const std::uint8_t* data, std::size_t length, int level) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = lzma_dictionary_for(length);
    props.lc = LZMA_LITERAL_CONTEXT_BITS;
    props.lp = LZMA_LITERAL_POSITION_BITS;
    props.pb = LZMA_POSITION_BITS;
    props.writeEndMark = 0;
    props.numThreads = 1;

    LzmaEncoder encoder(LzmaEnc_Create(&lzma_heap));
    if (!encoder || LzmaEnc_SetProps(encoder.get(), &props) != SZ_OK) {
        throw std::runtime_error("encode_lzma: encoder set-up failed");
    }
    // Incompressible input grows by a little: the usual bound of a third plus some bytes.
    Bytes out(length + length / 3 + 128);
    SizeT out_length = out.size();
    if (LzmaEnc_MemEncode(encoder.get(), out.data(), &out_length, data, length, 0, nullptr,
                          &lzma_heap, &lzma_heap) != SZ_OK) {
        throw std::runtime_error("encode_lzma: encoding failed");
    }
    out.resize(out_length);
    return out;
}

Bytes encode_zstd(const std::uint8_t* data, std::size_t length, int level) {
    Bytes out(ZSTD_compressBound(length));
    const std::size_t written = ZSTD_compress(out.data(), out.size(), data, length, level);
    if (ZSTD_isError(written) != 0) {
        throw std::runtime_error(std::string("encode_zstd: ") + ZSTD_getErrorName(written));
    }
    out.resize(written);
    return out;
}

}  // namespace testimg
