// SPDX-License-Identifier: BSD-3-Clause
// Encoder of the bit-packed version 5 hunk map of an image with codecs, for the test image
// builder and the map tests.
//
// It takes the expanded entries exactly as the reader must produce them and writes the 16-byte
// map header followed by the bit-packed map: the Huffman code of the 16 type symbols in its RLE
// form, the type symbols, then the fields. With shortcuts on it uses every implied form the
// format offers (runs of equal type symbols, copies and parent references relative to the
// previous ones or to the hunk's own position); field widths are the smallest that fit.
// Entries the format cannot express (a data hunk not lying right behind the previous one, a
// reference with a length or CRC, a type above 6) are refused with std::invalid_argument.
#pragma once

#include <cstdint>
#include <vector>

#include "chd/map.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {

struct V5MapInput {
    // The expanded entries in hunk order: types 0 to 6 with length, offset and CRC as
    // load_map_v5 must give them. Types 0-4 lie back to back in entry order; a type 4 entry's
    // length is hunk_size; types 5 and 6 have length and CRC 0.
    std::vector<V5MapEntry> entries;
    std::uint32_t hunk_size = 0;
    std::uint32_t unit_size = 0;
    // The map header's first_offset when no entry of types 0-4 fixes it (otherwise it is the
    // offset of the first such entry).
    std::uint64_t first_offset = 0;
    // Off: every entry gets its own explicit symbol and fields, with no runs.
    bool shortcuts = true;
    // Lower bounds of the field widths, to force fields wider than their values need.
    int min_length_bits = 0;
    int min_self_bits = 0;
    int min_parent_bits = 0;
};

// The map header followed by the bit-packed map.
Bytes encode_map_v5(const V5MapInput& input);
Bytes encode_map_v5(const std::vector<V5MapEntry>& entries, std::uint64_t first_offset,
                    std::uint32_t hunk_size, std::uint32_t unit_size, bool shortcuts);

// The type-symbol stream the encoder writes for this input, in order: type and shortcut
// symbols, each run symbol followed by its count symbols. For tests of the encoder's choices.
std::vector<std::uint8_t> map_v5_symbols(const V5MapInput& input);

}  // namespace testimg
