// SPDX-License-Identifier: BSD-3-Clause
// Realistic hunk contents for codec tests: deterministic mixes of text and binary, and the text
// of a real file on the machine, so that the encoders produce the literals, matches and block
// kinds that real images contain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/encoders.h"


namespace testimg {

// The small xorshift generator behind every sample: the same bytes on every machine and run.
struct Xorshift {
    std::uint32_t value;
    std::uint32_t next() {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        return value;
    }
    std::uint32_t below(std::uint32_t limit) { return next() % limit; }
    // Uniform in [-1, 1).
    double signed_unit() { return double(next()) / 2147483648.0 - 1.0; }
};

// `length` bytes of words, numbers, binary runs and repeats, fully determined by `seed`.
Bytes mixed_sample(std::size_t length, std::uint32_t seed);

// The first `length` bytes of the GPL-3 text that every Debian system carries, repeated when
// the file is shorter. Throws when the file cannot be read.
Bytes license_sample(std::size_t length);

}  // namespace testimg
