// SPDX-License-Identifier: BSD-3-Clause
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, most significant bit first,
// no reflection, no final XOR. A version 5 image checks its expanded hunk map and every
// decoded hunk with it.
#pragma once

#include <cstdint>

namespace chd {

inline constexpr std::uint16_t CRC16_CCITT_INITIAL = 0xFFFF;

// The CRC of `length` bytes.
std::uint16_t crc16_ccitt(const std::uint8_t* data, std::uint32_t length);

// Continues the CRC register `crc` over `length` more bytes: crc16_ccitt of a buffer is
// crc16_ccitt_update(CRC16_CCITT_INITIAL, ...) of it, in one call or in pieces. Takes the
// carry-less multiplication path where the processor has one, else crc16_ccitt_update_sliced.
std::uint16_t crc16_ccitt_update(std::uint16_t crc, const std::uint8_t* data, std::uint64_t length);

// The same result on every processor, sixteen bytes per step through sixteen tables.
std::uint16_t crc16_ccitt_update_sliced(std::uint16_t crc, const std::uint8_t* data,
                                        std::uint64_t length);

}  // namespace chd
