// SPDX-License-Identifier: BSD-3-Clause
// Every multi-byte integer in an image file is big-endian; these read and write them.
#pragma once

#include <cstdint>

namespace chd {

inline std::uint16_t get_be16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be24(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t get_be48(const std::uint8_t* p) {
    return (std::uint64_t(get_be16(p)) << 32) | get_be32(p + 2);
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
    return (std::uint64_t(get_be32(p)) << 32) | get_be32(p + 4);
}

// Stores the low `bytes` bytes of value, most significant first.
inline void put_be(std::uint8_t* p, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = std::uint8_t(value);
        value >>= 8;
    }
}

}  // namespace chd
