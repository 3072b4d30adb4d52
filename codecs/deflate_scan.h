// SPDX-License-Identifier: BSD-3-Clause
// A look at the block headers of a raw Deflate stream, to tell whether libdeflate and zlib
// must decode it alike.
//
// The two decoders agree on every stream that keeps to RFC 1951, but libdeflate accepts more:
// the fixed code's length symbols 286 and 287 (as length 258) and distance codes 30 and 31,
// more than 286 length or 30 distance codes in a dynamic header, code lengths repeated past
// the end of the list, and incomplete codes (a code with one codeword also decodes its unused
// codeword). Where zlib refuses such a stream, libdeflate may still fill the destination. A
// "plain" stream cannot meet any of these: it is zero or more stored blocks, then a final block
// that is stored or dynamic with complete codes over the alphabets of RFC 1951 and an
// end-of-block code. The blocks of such a stream are read alike by both decoders symbol for
// symbol, so where libdeflate decodes it to the whole destination, zlib gives the same bytes.
// Any other stream (a fixed block, two Huffman blocks, an odd header) is left to zlib.
#pragma once

#include <cstdint>

namespace chd {

// Reads the headers of the blocks only, skipping the bytes of stored blocks by their length;
// never reads outside source[0, length).
bool deflate_is_plain_stream(const std::uint8_t* source, std::uint32_t length);

}  // namespace chd
