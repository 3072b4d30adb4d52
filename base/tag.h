// SPDX-License-Identifier: BSD-3-Clause
// Four-character tags: codec types and metadata tags.
#pragma once

#include <cstdint>

namespace chd {

// Four-character tags (codec types, metadata tags): the first character is the most
// significant byte.
constexpr std::uint32_t make_tag(char a, char b, char c, char d) {
    return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
           (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

}  // namespace chd
