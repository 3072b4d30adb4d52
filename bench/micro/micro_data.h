// SPDX-License-Identifier: BSD-3-Clause
// Hunk contents for the micro-benchmarks, made once per program: eight-frame hunks (19584
// bytes), the hunk size of the images that chdiso is measured on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/cd.h"
#include "support/encoders.h"

using namespace chd;

inline constexpr std::uint32_t MICRO_HUNK_FRAMES = 8;
inline constexpr std::uint32_t MICRO_HUNK_BYTES = MICRO_HUNK_FRAMES * CD_FRAME_BYTES;

// Raw Mode 1 frames with valid EDC and parity, their user data a deterministic mix of text,
// numbers, binary runs and repeats.
testimg::Bytes data_frames(std::uint32_t count, std::uint32_t seed);

// 16-bit stereo samples of something like music: a few decaying notes with overtones over
// quiet noise, fully determined by `seed`; each sample most significant byte first when
// `big_endian`.
testimg::Bytes audio_samples(std::size_t bytes, std::uint32_t seed, bool big_endian);

// Audio frames as a CD image keeps them: 588 sample pairs, most significant byte first.
testimg::Bytes audio_frames(std::uint32_t count, std::uint32_t seed);
