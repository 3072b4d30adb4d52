// SPDX-License-Identifier: BSD-3-Clause
// Result codes keep their numbers and their exact messages.
#include <gtest/gtest.h>

#include <string>

#include "chd/chd.h"

using namespace chd;

// Looks up message texts by raw number, ties two enumerators to their numbers, and checks the
// fallback text for numbers past the last code.
TEST(ErrorText, EveryCodeHasItsMessage) {
    // An entry's position is its code, so "can't find metadata" at index 19 belongs to code 19.
    const char* expected[] = {
        "no error", "no drive interface", "out of memory", "invalid file", "invalid parameter",
        "invalid data", "file not found", "requires parent", "file not writeable", "read error",
        "write error", "codec error", "invalid parent", "hunk out of range",
        "decompression error", "compression error", "can't create file", "can't verify file",
        "operation not supported", "can't find metadata", "invalid metadata size",
        "unsupported CHD version", "incomplete verify", "invalid metadata", "invalid state",
        "operation pending", "no async operation in progress", "unsupported format"};
    // The bound must equal the array's length; a larger one would read past its end.
    for (std::uint32_t code = 0; code < 28; ++code)
        EXPECT_EQ(std::string(error_text(code)), expected[code]) << code;
    // The loop uses bare numbers and would miss a renumbered enumerator.
    EXPECT_EQ(std::uint32_t(ErrorCode::MetadataNotFound), 19u);
    EXPECT_EQ(std::uint32_t(ErrorCode::UnsupportedFormat), 27u);
}

TEST(ErrorText, NumbersBeyondTheTableAreUndocumented) {
    // 28 is the first number past the table, 0xFFFFFFFF the largest the type holds.
    for (std::uint32_t code : {28u, 29u, 1000u, 0xFFFFFFFFu})
        EXPECT_STREQ(error_text(code), "undocumented error") << code;
}
