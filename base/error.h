// SPDX-License-Identifier: BSD-3-Clause
// Result codes of every container and codec operation, and their fixed messages.
#pragma once

#include <cstdint>

#include "export.h"  // relative to this file, so that it also resolves when installed

namespace chd {

// Result of every container and codec operation. The numbers are part of the interface.
enum class [[nodiscard]] ErrorCode : std::uint32_t {
    NoError = 0,
    NoDriveInterface = 1,
    OutOfMemory = 2,
    InvalidFile = 3,
    InvalidParameter = 4,
    InvalidData = 5,
    FileNotFound = 6,
    RequiresParent = 7,
    FileNotWriteable = 8,
    ReadError = 9,
    WriteError = 10,
    CodecError = 11,
    InvalidParent = 12,
    HunkOutOfRange = 13,
    DecompressionError = 14,
    CompressionError = 15,
    CantCreateFile = 16,
    CantVerifyFile = 17,
    OperationNotSupported = 18,
    MetadataNotFound = 19,
    InvalidMetadataSize = 20,
    UnsupportedVersion = 21,
    VerifyIncomplete = 22,
    InvalidMetadata = 23,
    InvalidState = 24,
    OperationPending = 25,
    NoAsyncOperation = 26,
    UnsupportedFormat = 27,
};

// Fixed English message of a code; "undocumented error" for numbers above 27. Never null.
CHD_API const char* error_text(std::uint32_t code);

}  // namespace chd
