// SPDX-License-Identifier: BSD-3-Clause
// Each of the Deflate codec's two decoders on its own, run over a raw stream as the codec runs
// it, for the tests that compare the codec's answer with zlib's and libdeflate's.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/encoders.h"

namespace testimg {

struct ZlibResult {
    bool filled;   // the destination was filled: the codec's success
    Bytes output;  // the bytes zlib produced, at most the destination length
};

// zlib alone, one inflate with Z_FINISH into `size` bytes: the reference answer.
inline ZlibResult zlib_alone(const Bytes& source, std::uint32_t size) {
    constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
    z_stream stream{};
    EXPECT_EQ(inflateInit2_(&stream, RAW_DEFLATE_WINDOW_BITS, ZLIB_VERSION,
                            static_cast<int>(sizeof(z_stream))),
              Z_OK);
    Bytes output(size);
    stream.next_in = const_cast<Bytef*>(source.data());  // only read
    stream.avail_in = static_cast<uInt>(source.size());
    stream.next_out = output.data();
    stream.avail_out = size;
    (void)inflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    (void)inflateEnd(&stream);
    return {output.size() == size, output};
}

// libdeflate alone: the `size` bytes it decodes the stream to, or none when it does not
// decode the whole stream to exactly that many.
inline std::optional<Bytes> libdeflate_alone(const Bytes& source, std::uint32_t size) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    EXPECT_NE(decompressor, nullptr);
    Bytes output(size);
    std::size_t produced = 0;
    const bool filled = libdeflate_deflate_decompress(decompressor, source.data(), source.size(),
                                                      output.data(), size, &produced) ==
                            LIBDEFLATE_SUCCESS &&
                        produced == size;
    libdeflate_free_decompressor(decompressor);
    if (!filled) return std::nullopt;
    return output;
}

}  // namespace testimg
