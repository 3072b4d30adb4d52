// SPDX-License-Identifier: BSD-3-Clause
// Raw CD-ROM frames for test images: a 2352-byte sector laid out as a disc stores it, followed
// by 96 bytes of subcode.
//
// Data sectors carry what a real mastering tool writes: the sync field, the address in
// minutes/seconds/frames (BCD, counted from the start of the disc, 150 frames before block 0),
// the mode byte, the EDC and the P/Q parity. The parity comes from the library's own
// regeneration; the ECC tests check that against fixed bytes, and the EDC is a separate CRC
// here so that a wrong sector layout cannot hide behind an agreeing reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "support/image_builder.h"

using namespace chd;


namespace testimg {

namespace {

constexpr std::uint32_t EDC_POLYNOMIAL_REFLECTED = 0xD8018001;  // 0x8001801B, bit-reversed

constexpr std::array<std::uint32_t, 256> make_edc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? EDC_POLYNOMIAL_REFLECTED : 0);
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> edc_table = make_edc_table();

constexpr std::size_t HEADER_OFFSET = 12;
constexpr std::size_t MODE_OFFSET = 15;
constexpr std::size_t MODE1_USER_OFFSET = 16;
constexpr std::size_t MODE1_EDC_OFFSET = 2064;  // EDC over bytes 0-2063
constexpr std::size_t MODE2_SUBHEADER_OFFSET = 16;
constexpr std::size_t MODE2_USER_OFFSET = 24;
constexpr std::size_t MODE2_EDC_OFFSET = 2072;  // EDC over bytes 16-2071
constexpr std::size_t USER_BYTES = 2048;
constexpr std::size_t EDC_BYTES = 4;

constexpr std::uint32_t LEAD_IN_FRAMES = 150;  // block 0 lies at 00:02:00
constexpr std::uint32_t FRAMES_PER_SECOND = 75;
constexpr std::uint32_t SECONDS_PER_MINUTE = 60;

constexpr std::uint8_t SUBMODE_DATA = 0x08;  // subheader submode: data sector (Form 1)

// Subcode as a disc reads it: 96 bytes, each carrying one bit of each of the channels P to W
// (P in bit 7, Q in bit 6). Q holds a position record derived from the address; R-W carry a
// running count, so that every subcode byte differs from its neighbours and from the same byte
// of the next frame.
constexpr std::size_t Q_RECORD_BYTES = 12;
constexpr std::uint8_t Q_CONTROL_ADR = 0x41;  // data track, ADR 1 (position)
constexpr int Q_BIT = 6;
constexpr std::uint8_t RW_MASK = 0x3F;

std::uint8_t bcd(std::uint32_t value) {
    return std::uint8_t(((value / 10) << 4) | (value % 10));
}

// Minutes, seconds and frames of an absolute frame number, each in BCD.
std::array<std::uint8_t, 3> msf(std::uint32_t frame) {
    return {bcd(frame / (FRAMES_PER_SECOND * SECONDS_PER_MINUTE)),
            bcd(frame / FRAMES_PER_SECOND % SECONDS_PER_MINUTE), bcd(frame % FRAMES_PER_SECOND)};
}

void put_le32(std::uint8_t* p, std::uint32_t value) {
    for (std::size_t i = 0; i < EDC_BYTES; ++i) {
        p[i] = std::uint8_t(value >> (8 * i));
    }
}

void write_header(std::uint8_t* sector, std::uint32_t lba, std::uint8_t mode) {
    std::memcpy(sector, cd_sync_pattern, CD_SYNC_BYTES);
    const std::array<std::uint8_t, 3> address = msf(lba + LEAD_IN_FRAMES);
    std::memcpy(sector + HEADER_OFFSET, address.data(), address.size());
    sector[MODE_OFFSET] = mode;
}

void write_subcode(std::uint8_t* subcode, std::uint32_t lba) {
    const std::array<std::uint8_t, 3> relative = msf(lba);
    const std::array<std::uint8_t, 3> absolute = msf(lba + LEAD_IN_FRAMES);
    const std::array<std::uint8_t, Q_RECORD_BYTES> q = {
        Q_CONTROL_ADR,    0x01,        0x01,  // track 1, index 1
        relative[0],      relative[1], relative[2], 0x00,
        absolute[0],      absolute[1], absolute[2], std::uint8_t(lba >> 8),
        std::uint8_t(lba)};  // stands in for the Q CRC
    for (std::size_t i = 0; i < CD_SUBCODE_BYTES; ++i) {
        const unsigned q_bit = (q[i / 8] >> (7 - i % 8)) & 1;
        subcode[i] = std::uint8_t((q_bit << Q_BIT) | ((lba + i) & RW_MASK));
    }
}

}  // namespace

std::uint32_t cd_edc(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ edc_table[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

Bytes cd_frame(SectorMode mode, std::uint32_t lba, const std::uint8_t* user) {
    Bytes frame(CD_FRAME_BYTES, 0);
    std::uint8_t* sector = frame.data();
    switch (mode) {
        case SectorMode::Mode1:
            write_header(sector, lba, 1);
            std::memcpy(sector + MODE1_USER_OFFSET, user, USER_BYTES);
            put_le32(sector + MODE1_EDC_OFFSET, cd_edc(sector, MODE1_EDC_OFFSET));
            // Bytes 2068-2075 stay zero.
            cd_ecc_regenerate(sector);
            break;
        case SectorMode::Mode2Form1: {
            write_header(sector, lba, 2);
            // Two copies of file, channel, submode, coding.
            const std::uint8_t subheader[4] = {0x00, 0x00, SUBMODE_DATA, 0x00};
            std::memcpy(sector + MODE2_SUBHEADER_OFFSET, subheader, sizeof subheader);
            std::memcpy(sector + MODE2_SUBHEADER_OFFSET + sizeof subheader, subheader,
                        sizeof subheader);
            std::memcpy(sector + MODE2_USER_OFFSET, user, USER_BYTES);
            put_le32(sector + MODE2_EDC_OFFSET, cd_edc(sector + MODE2_SUBHEADER_OFFSET,
                                                       MODE2_EDC_OFFSET - MODE2_SUBHEADER_OFFSET));
            // Mode byte 2: the regeneration leaves the header out of the parity.
            cd_ecc_regenerate(sector);
            break;
        }
        case SectorMode::Audio:
            std::memcpy(sector, user, CD_SECTOR_BYTES);
            break;
    }
    write_subcode(sector + CD_SECTOR_BYTES, lba);
    return frame;
}

}  // namespace testimg
