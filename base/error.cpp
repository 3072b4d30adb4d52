// SPDX-License-Identifier: BSD-3-Clause
// Messages of the result codes, in number order.
#include "base/error.h"

namespace chd {

namespace {

// Turns a numeric result code into text by using the number as an index into this table, so an
// entry's position is its meaning and a new message has to take the same place as its enum value.
constexpr const char* ERROR_MESSAGES[] = {
    "no error",
    "no drive interface",
    "out of memory",
    "invalid file",
    "invalid parameter",
    "invalid data",
    "file not found",
    "requires parent",
    "file not writeable",
    "read error",
    "write error",
    "codec error",
    "invalid parent",
    "hunk out of range",
    "decompression error",
    "compression error",
    "can't create file",
    "can't verify file",
    "operation not supported",
    "can't find metadata",
    "invalid metadata size",
    "unsupported CHD version",
    "incomplete verify",
    "invalid metadata",
    "invalid state",
    "operation pending",
    "no async operation in progress",
    "unsupported format",
};
constexpr std::uint32_t ERROR_MESSAGE_COUNT = sizeof(ERROR_MESSAGES) / sizeof(ERROR_MESSAGES[0]);
// UnsupportedFormat is 27, so exactly 28 entries are required. Two entries in swapped order would
// still pass.
static_assert(ERROR_MESSAGE_COUNT == std::uint32_t(ErrorCode::UnsupportedFormat) + 1);

}  // namespace

const char* error_text(std::uint32_t code) {
    if (code >= ERROR_MESSAGE_COUNT) return "undocumented error";
    return ERROR_MESSAGES[code];
}

}  // namespace chd
