// SPDX-License-Identifier: BSD-3-Clause
// Hunk contents for the micro-benchmarks (see micro_data.h).
#include "micro_data.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "support/image_builder.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

// Generates the payload for a whole run of frames first, then cuts it into sector-sized pieces
// that testimg::cd_frame wraps one by one, numbered from 0 in each call. Audio is synthesised as
// decaying tones plus noise and stored by put_sample in the byte order asked for. No state is kept
// here between calls.
constexpr std::uint32_t USER_BYTES = 2048;
constexpr double SAMPLE_RATE = 44100;
constexpr std::size_t BYTES_PER_SAMPLE_PAIR = 4;
constexpr std::size_t NOTE_SAMPLES = 11025;  // a new note every quarter second
constexpr double NOTE_DECAY = 6.0;           // per second
constexpr double NOTE_LEVEL = 9000;
constexpr double NOISE_LEVEL = 200;
constexpr int OVERTONES = 4;
constexpr double BASE_PITCH = 110;  // A2
constexpr std::uint32_t PITCH_STEPS = 24;  // two octaves of semitones above it

// Clamping comes before rounding, so the narrowing to 16 bits cannot overflow: 40000 is stored as
// 32767, bytes 7F FF when big-endian.
void put_sample(std::uint8_t* out, double value, bool big_endian) {
    const double clamped = std::fmax(-32768.0, std::fmin(32767.0, value));
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped)));
    out[big_endian ? 0 : 1] = static_cast<std::uint8_t>(sample >> 8);
    out[big_endian ? 1 : 0] = static_cast<std::uint8_t>(sample & 0xFF);
}

}  // namespace

testimg::Bytes data_frames(std::uint32_t count, std::uint32_t seed) {
    const testimg::Bytes user = testimg::mixed_sample(std::size_t{count} * USER_BYTES, seed);
    testimg::Bytes frames;
    frames.reserve(std::size_t{count} * CD_FRAME_BYTES);
    for (std::uint32_t i = 0; i < count; ++i) {
        const testimg::Bytes frame =
            testimg::cd_frame(testimg::SectorMode::Mode1, i, user.data() + std::size_t{i} * USER_BYTES);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

testimg::Bytes audio_samples(std::size_t bytes, std::uint32_t seed, bool big_endian) {
    // The + 1 makes seed 0 start from 1, since a xorshift generator never leaves an all-zero
    // state.
    testimg::Xorshift random{seed * 2654435761u + 1};
    testimg::Bytes out(bytes - bytes % BYTES_PER_SAMPLE_PAIR);
    double pitch = BASE_PITCH;
    double pan = 0.5;
    for (std::size_t n = 0; n * BYTES_PER_SAMPLE_PAIR < out.size(); ++n) {
        // True at n = 0 too, so the starting pitch and pan are always replaced. A 19584-byte hunk
        // has 4896 pairs and so holds a single note.
        if (n % NOTE_SAMPLES == 0) {
            // Twelve steps double the pitch: a draw of 12 gives 220 Hz, the highest, 23, about 415
            // Hz.
            pitch = BASE_PITCH * std::pow(2.0, double(random.next() % PITCH_STEPS) / 12.0);
            pan = 0.25 + 0.5 * (random.signed_unit() + 1.0) / 2.0;
        }
        // Time restarts with each note, so its sines begin at zero and its decay at full level.
        const double t = double(n % NOTE_SAMPLES) / SAMPLE_RATE;
        double tone = 0;
        for (int k = 1; k <= OVERTONES; ++k)
            tone += std::sin(2.0 * std::numbers::pi * pitch * k * t) / k;
        const double note = NOTE_LEVEL * std::exp(-NOTE_DECAY * t) * tone;
        std::uint8_t* pair = out.data() + n * BYTES_PER_SAMPLE_PAIR;
        // Each channel draws its own noise, left before right; reordering the draws changes the
        // output for a given seed.
        put_sample(pair, note * pan + NOISE_LEVEL * random.signed_unit(), big_endian);
        put_sample(pair + 2, note * (1.0 - pan) + NOISE_LEVEL * random.signed_unit(), big_endian);
    }
    return out;
}

testimg::Bytes audio_frames(std::uint32_t count, std::uint32_t seed) {
    // Made in one call for all frames, so that the sound runs on across frame boundaries.
    const testimg::Bytes samples =
        audio_samples(std::size_t{count} * CD_SECTOR_BYTES, seed, true);
    testimg::Bytes frames;
    frames.reserve(std::size_t{count} * CD_FRAME_BYTES);
    for (std::uint32_t i = 0; i < count; ++i) {
        const testimg::Bytes frame = testimg::cd_frame(
            testimg::SectorMode::Audio, i, samples.data() + std::size_t{i} * CD_SECTOR_BYTES);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}
