// SPDX-License-Identifier: BSD-3-Clause
// Hunks coded byte by byte with a 256-symbol Huffman code carried in front of the data.
#pragma once

#include <cstdint>

#include "bits/huffman.h"
#include "base/error.h"

namespace chd {

struct HuffmanCodecState {
    HuffmanDecoder* decoder;  // 256 symbols, codes of at most 16 bits; owned
};

ErrorCode huffman_hunk_init(HuffmanCodecState* state, std::uint32_t hunk_size);
ErrorCode huffman_hunk_decompress(HuffmanCodecState* state, const std::uint8_t* source,
                                  std::uint32_t source_length, std::uint8_t* destination,
                                  std::uint32_t destination_length);
void huffman_hunk_free(HuffmanCodecState* state);

}  // namespace chd
