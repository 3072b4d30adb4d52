// SPDX-License-Identifier: BSD-3-Clause
// The side-by-side parity computation against the one-vector-at-a-time reference.
//
// cd_ecc_regenerate reorders the whole computation (P rows read in place in overlapping
// blocks, Q diagonals run skewed across the lanes with masked first and last loads, loads that
// wrap reading a copy of the first words put in the Q parity bytes, the header of mode 2 masked
// for P and zeroed in place for Q, then put back), so each of its forms (the one chosen for
// this processor, the portable one and the AVX2 one) is compared byte for byte, all 2352
// bytes, with cd_ecc_regenerate_reference: on sectors with a single byte set at every covered
// position, which pins down each lane's source offset, and on many random sectors of both
// modes with garbage where the parity goes. A form this processor cannot run is skipped.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "codecs/cd.h"
#include "codecs/cd_ecc.h"

using namespace chd;

namespace {

using Sector = std::array<std::uint8_t, CD_SECTOR_BYTES>;

constexpr std::size_t MODE_BYTE = 15;
constexpr std::size_t SOURCE_START = 12;  // the first byte the parity covers
constexpr std::uint8_t MODE_1 = 1;
constexpr std::uint8_t MODE_2 = 2;

struct Form {
    const char* name;
    void (*regenerate)(std::uint8_t*);
    bool (*available)();  // nullptr: every processor
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

const Form FORMS[] = {
    {"chosen", cd_ecc_regenerate, nullptr},
    {"portable", cd_ecc_regenerate_portable, nullptr},
#ifdef CHD_CD_ECC_AVX2
    {"avx2", cd_ecc_regenerate_avx2, cd_ecc_avx2_supported},
#endif
};

class CdEccFast : public testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        if (GetParam().available != nullptr && !GetParam().available()) {
            GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " form";
        }
    }

    void expect_same_as_reference(const Sector& input) const {
        Sector fast = input;
        Sector reference = input;
        GetParam().regenerate(fast.data());
        cd_ecc_regenerate_reference(reference.data());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            ASSERT_EQ(fast[i], reference[i]) << "sector byte " << i;
        }
    }
};

// One byte with its top bit set (so the doubling's reduction runs) at each position from the
// header to the last byte before the parity, in both modes: every P and Q lane and every
// source offset is tied to the reference's. Header bytes also check the mode 2 rule.
TEST_P(CdEccFast, SingleByteAtEveryCoveredPositionMatchesReference) {
    for (const std::uint8_t mode : {MODE_1, MODE_2}) {
        for (std::size_t position = SOURCE_START; position < std::size_t(CD_ECC_P_OFFSET);
             ++position) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", byte " << position);
            Sector sector{};
            sector[MODE_BYTE] = mode;
            sector[position] = position == MODE_BYTE ? mode : std::uint8_t(0x80 | position);
            expect_same_as_reference(sector);
        }
    }
}

// Random contents everywhere, the parity area included; the mode byte is 1, 2, 0 or random.
TEST_P(CdEccFast, RandomSectorsOfEveryModeMatchReference) {
    constexpr int SECTORS = 4000;
    std::mt19937 random(0x5EC7);
    for (int n = 0; n < SECTORS; ++n) {
        SCOPED_TRACE(n);
        Sector sector{};
        for (std::uint8_t& byte : sector) byte = std::uint8_t(random());
        switch (n % 4) {
            case 0: sector[MODE_BYTE] = MODE_1; break;
            case 1: sector[MODE_BYTE] = MODE_2; break;
            case 2: sector[MODE_BYTE] = 0; break;
            default: break;
        }
        expect_same_as_reference(sector);
    }
}

// Runs of 0x00 and 0xFF, the extremes of the doubling: all zero, all one, and each half.
TEST_P(CdEccFast, UniformSectorsMatchReference) {
    for (const std::uint8_t fill : {std::uint8_t(0x00), std::uint8_t(0xFF)}) {
        for (const std::uint8_t mode : {MODE_1, MODE_2, fill}) {
            SCOPED_TRACE(testing::Message() << "fill " << int(fill) << ", mode " << int(mode));
            Sector sector;
            sector.fill(fill);
            sector[MODE_BYTE] = mode;
            expect_same_as_reference(sector);
            Sector half = sector;
            for (std::size_t i = 0; i < half.size() / 2; ++i) half[i] = std::uint8_t(~fill);
            half[MODE_BYTE] = mode;
            expect_same_as_reference(half);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, CdEccFast, testing::ValuesIn(FORMS),
                         [](const testing::TestParamInfo<Form>& form) {
                             return std::string(form.param.name);
                         });

}  // namespace
