// Realistic hunk contents for codec tests: deterministic mixes of text and binary, and the text
// of a real file on the machine, so that the encoders produce the literals, matches and block
// kinds that real images contain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/encoders.h"

namespace testimg {

// `length` bytes of words, numbers, binary runs and repeats, fully determined by `seed`.
Bytes mixed_sample(std::size_t length, std::uint32_t seed);

// The first `length` bytes of the GPL-3 text that every Debian system carries, repeated when
// the file is shorter. Throws when the file cannot be read.
Bytes license_sample(std::size_t length);

}  // namespace testimg
