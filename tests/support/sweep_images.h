// SPDX-License-Identifier: BSD-3-Clause
// Small images of every kind the library reads, each with the bytes its hunks must read as:
// the table that the failure sweeps (memory, byte source) run over. They are kept small so
// that a sweep can afford a run per failing call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace testimg {

struct SweepImage {
    std::string name;
    Bytes image;
    std::vector<Bytes> hunks;  // what each hunk reads as
    Bytes parent;              // the parent image; empty: none
    std::array<std::uint32_t, 4> compressors{};  // the image's codec slots
};

// Every image below: each codec of version 5 alone and none, each CD codec with and without
// subcode, four codecs in four slots, a child, and a hard disk of each version 1 to 4.
std::vector<SweepImage> every_sweep_image();

// Version 5, three hunks of 4096 bytes compressed with `codec` (stored for CODEC_NONE), and two
// metadata entries.
SweepImage v5_sweep_image(const std::string& name, std::uint32_t codec);

// Version 5, four slots naming four codecs, hunk i compressed with slot i, and a metadata entry.
SweepImage four_slot_sweep_image();

// A CD of three hunks of four frames compressed with `codec`: Mode 1 sectors whose sync and
// parity the codecs rebuild, or audio for cdfl; real subcode, or zeros.
SweepImage cd_sweep_image(const std::string& name, std::uint32_t codec, bool subcode = true);

// A hard disk of version 1 to 4, four hunks with `codec` in slot 0: compressed, stored, and in
// versions 3 and 4 a copy of hunk 0 and a repeated 8-byte pattern.
SweepImage disk_sweep_image(std::uint32_t version, std::uint32_t codec);

// A version 5 child of a Deflate parent: a parent hunk whole, a hunk of its own, units that
// straddle two parent hunks, another parent hunk.
SweepImage child_sweep_image();

}  // namespace testimg
