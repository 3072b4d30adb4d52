// SPDX-License-Identifier: BSD-3-Clause
// A check shared by the codec tests: decoding `source` into a fresh hunk-sized buffer either
// gives exactly `expected`, or, when `expected` is null, fails with DecompressionError.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "chd/chd.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {

template <class Decode>
void expect_hunk(Decode&& decode, const Bytes& source, const Bytes* expected, std::size_t hunk_size) {
    Bytes destination(hunk_size, 0x5A);
    if (expected != nullptr) {
        ASSERT_EQ(decode(source, destination), ErrorCode::NoError);
        EXPECT_EQ(destination, *expected);
    } else {
        EXPECT_EQ(decode(source, destination), ErrorCode::DecompressionError);
    }
}

}  // namespace testimg
