// SPDX-License-Identifier: BSD-3-Clause
// P/Q parity regeneration of raw CD-ROM sectors, and the data sectors the test builder makes.
//
// The fixed bytes of a nearly empty Mode 1 sector tie the computation to the disc format; the
// codeword checks recompute the Reed-Solomon conditions with a field multiply of their own, so
// a wrong table or a wrong output position cannot pass just because it is self-consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "support/image_builder.h"

using namespace chd;

namespace {

using Sector = std::array<std::uint8_t, CD_SECTOR_BYTES>;

constexpr std::size_t PARITY_START = CD_ECC_P_OFFSET;  // 2076
constexpr std::size_t MODE_BYTE = 15;

Sector random_sector(std::uint32_t seed, std::uint8_t mode) {
    std::mt19937 random(seed);
    Sector sector{};
    for (std::uint8_t& byte : sector) {
        byte = std::uint8_t(random());
    }
    sector[MODE_BYTE] = mode;
    return sector;
}

Sector regenerated(Sector sector) {
    cd_ecc_regenerate(sector.data());
    return sector;
}

std::vector<std::uint8_t> parity_of(const Sector& sector) {
    return {sector.begin() + PARITY_START, sector.end()};
}

// GF(2^8) multiply with the field polynomial x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned addend = a;
    for (unsigned bits = b; bits != 0; bits >>= 1) {
        if ((bits & 1) != 0) product ^= addend;
        addend <<= 1;
        if ((addend & 0x100) != 0) addend ^= 0x11D;
    }
    return std::uint8_t(product);
}

TEST(CdEccTables, FollowTheirRules) {
    const std::uint8_t times2_prefix[] = {0x00, 0x02, 0x04, 0x06};
    const std::uint8_t div3_prefix[] = {0x00, 0xF4, 0xF5, 0x01, 0xF7, 0x03, 0x02, 0xF6};
    for (std::size_t i = 0; i < sizeof times2_prefix; ++i)
        EXPECT_EQ(gf_times2[i], times2_prefix[i]);
    for (std::size_t i = 0; i < sizeof div3_prefix; ++i) EXPECT_EQ(gf_div3[i], div3_prefix[i]);
    for (unsigned x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(gf_times2[x], gf_mul(std::uint8_t(x), 2));
        EXPECT_EQ(gf_div3[std::uint8_t(gf_times2[x] ^ x)], x);
    }
    // Byte offsets of the 16-bit word matrix (24 rows of 43 words): P takes columns, Q the
    // diagonals over the 1118 words of data and P parity, each the even or the odd bytes.
    for (std::size_t i = 0; i < CD_ECC_P_ROWS; ++i) {
        for (std::size_t j = 0; j < CD_ECC_P_LENGTH; ++j) {
            EXPECT_EQ(p_vectors[i][j], 2 * (43 * j + i / 2) + i % 2) << i << "," << j;
        }
    }
    for (std::size_t i = 0; i < CD_ECC_Q_ROWS; ++i) {
        for (std::size_t j = 0; j < CD_ECC_Q_LENGTH; ++j) {
            EXPECT_EQ(q_vectors[i][j], 2 * ((43 * (i / 2) + 44 * j) % 1118) + i % 2)
                << i << "," << j;
        }
    }
}

TEST(CdEccRegenerate, NearlyEmptyMode1SectorGivesKnownParity) {
    Sector sector{};
    sector[MODE_BYTE] = 0x01;
    cd_ecc_regenerate(sector.data());
    const std::pair<std::size_t, std::uint8_t> expected_nonzero[] = {
        {2079, 0xF5}, {2165, 0xF4}, {2295, 0x65}, {2297, 0xBC},
        {2299, 0xD9}, {2347, 0x90}, {2349, 0x48}, {2351, 0xD8},
    };
    Sector expected{};
    expected[MODE_BYTE] = 0x01;
    for (const auto& [offset, value] : expected_nonzero) expected[offset] = value;
    EXPECT_EQ(sector, expected);
}

TEST(CdEccRegenerate, Mode2HeaderStaysOutOfTheParity) {
    const std::array<std::uint8_t, 3> addresses[] = {
        {0x00, 0x00, 0x00}, {0x12, 0x34, 0x56}, {0xFF, 0xFF, 0xFF}};
    for (const auto& address : addresses) {
        SCOPED_TRACE(int(address[0]));
        Sector sector{};
        std::copy(address.begin(), address.end(), sector.begin() + 12);
        sector[MODE_BYTE] = 0x02;
        std::fill(sector.begin() + PARITY_START, sector.end(), 0xA5);  // stale parity
        EXPECT_EQ(parity_of(regenerated(sector)), std::vector<std::uint8_t>(276, 0));
    }
}

TEST(CdEccRegenerate, AddressChangesParityUnlessMode2) {
    struct Case {
        std::uint8_t mode;
        bool address_counts;
    };
    const Case cases[] = {{0x01, true}, {0x00, true}, {0x03, true}, {0x02, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        for (std::size_t address_byte = 12; address_byte < 15; ++address_byte) {
            SCOPED_TRACE(address_byte);
            const Sector sector = random_sector(7, c.mode);
            Sector moved = sector;
            moved[address_byte] ^= 0x01;
            EXPECT_EQ(parity_of(regenerated(sector)) != parity_of(regenerated(moved)),
                      c.address_counts);
        }
    }
}

TEST(CdEccRegenerate, DependsOnlyOnHeaderAndData) {
    for (std::uint8_t mode : {std::uint8_t(1), std::uint8_t(2)}) {
        SCOPED_TRACE(int(mode));
        const Sector original = random_sector(11, mode);
        const Sector once = regenerated(original);
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + PARITY_START, once.begin()))
            << "bytes 0-2075 must stay as they were";
        EXPECT_EQ(regenerated(once), once) << "regenerating twice";
        Sector stale = original;
        std::fill(stale.begin() + PARITY_START, stale.end(), 0x00);
        EXPECT_EQ(regenerated(stale), once) << "previous parity must play no part";
    }
}

// Every vector with its two parity bytes is a codeword with roots 1 and 2: the XOR of all its
// bytes is zero, and so is their sum weighted by powers of 2 (weight 1 for the second parity
// byte, 2 for the first, 4 for the last source byte and so on).
void expect_codeword(const Sector& sector, const std::uint16_t* row, std::size_t length,
                     std::size_t first_at, std::size_t second_at) {
    const bool mode2 = sector[MODE_BYTE] == 2;
    std::vector<std::uint8_t> word;
    for (std::size_t j = 0; j < length; ++j) {
        const std::size_t offset = row[j];
        word.push_back(mode2 && offset < 4 ? std::uint8_t(0) : sector[12 + offset]);
    }
    word.push_back(sector[first_at]);
    word.push_back(sector[second_at]);
    std::uint8_t plain = 0;
    std::uint8_t weighted = 0;
    std::uint8_t weight = 1;
    for (std::size_t k = word.size(); k-- > 0;) {
        plain ^= word[k];
        weighted ^= gf_mul(word[k], weight);
        weight = gf_mul(weight, 2);
    }
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(weighted, 0);
}

TEST(CdEccRegenerate, EveryVectorBecomesACodeword) {
    for (std::uint8_t mode : {std::uint8_t(1), std::uint8_t(2)}) {
        SCOPED_TRACE(int(mode));
        const Sector sector = regenerated(random_sector(23, mode));
        for (std::size_t i = 0; i < CD_ECC_P_ROWS; ++i) {
            SCOPED_TRACE("P " + std::to_string(i));
            expect_codeword(sector, p_vectors[i].data(), CD_ECC_P_LENGTH, 2076 + i, 2162 + i);
        }
        for (std::size_t i = 0; i < CD_ECC_Q_ROWS; ++i) {
            SCOPED_TRACE("Q " + std::to_string(i));
            expect_codeword(sector, q_vectors[i].data(), CD_ECC_Q_LENGTH, 2248 + i, 2300 + i);
        }
    }
}

// ---- Data sectors of the test builder -------------------------------------------------------

// CRC-32 with the CD-ROM EDC polynomial 0x8001801B, bit by bit, least significant bit first.
std::uint32_t bitwise_edc(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xD8018001u : 0u);
    }
    return crc;
}

std::uint32_t le32_at(const testimg::Bytes& bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

TEST(CdFrame, DataSectorsCarryAddressEdcAndParity) {
    std::vector<std::uint8_t> user(2048);
    for (std::size_t i = 0; i < user.size(); ++i) user[i] = std::uint8_t(i * 7 + 3);
    // Block 123456 lies at 123606 frames from the start: 27 minutes, 28 seconds, frame 6.
    const std::uint32_t lba = 123456;

    const testimg::Bytes mode1 = testimg::cd_frame(testimg::SectorMode::Mode1, lba, user.data());
    ASSERT_EQ(mode1.size(), CD_FRAME_BYTES);
    EXPECT_TRUE(std::equal(cd_sync_pattern, cd_sync_pattern + CD_SYNC_BYTES, mode1.begin()));
    EXPECT_EQ(testimg::Bytes(mode1.begin() + 12, mode1.begin() + 16),
              (testimg::Bytes{0x27, 0x28, 0x06, 0x01}));
    EXPECT_TRUE(std::equal(user.begin(), user.end(), mode1.begin() + 16));
    EXPECT_EQ(le32_at(mode1, 2064), bitwise_edc(mode1.data(), 2064));
    EXPECT_EQ(testimg::cd_edc(mode1.data(), 2064), bitwise_edc(mode1.data(), 2064));
    EXPECT_EQ(testimg::Bytes(mode1.begin() + 2068, mode1.begin() + 2076), testimg::Bytes(8, 0));

    const testimg::Bytes mode2 = testimg::cd_frame(testimg::SectorMode::Mode2Form1, 0, user.data());
    ASSERT_EQ(mode2.size(), CD_FRAME_BYTES);
    EXPECT_EQ(testimg::Bytes(mode2.begin() + 12, mode2.begin() + 24),
              (testimg::Bytes{0x00, 0x02, 0x00, 0x02, 0, 0, 0x08, 0, 0, 0, 0x08, 0}));
    EXPECT_TRUE(std::equal(user.begin(), user.end(), mode2.begin() + 24));
    EXPECT_EQ(le32_at(mode2, 2072), bitwise_edc(mode2.data() + 16, 2056));

    for (const testimg::Bytes* frame : {&mode1, &mode2}) {
        Sector sector;
        std::copy(frame->begin(), frame->begin() + CD_SECTOR_BYTES, sector.begin());
        EXPECT_EQ(regenerated(sector), sector) << "parity must already be in place";
    }
}

TEST(CdFrame, SubcodeDiffersFromFrameToFrame) {
    std::vector<std::uint8_t> audio(CD_SECTOR_BYTES, 0x5A);
    const testimg::Bytes a = testimg::cd_frame(testimg::SectorMode::Audio, 10, audio.data());
    const testimg::Bytes b = testimg::cd_frame(testimg::SectorMode::Audio, 11, audio.data());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), a.begin()));
    const testimg::Bytes subcode_a(a.begin() + CD_SECTOR_BYTES, a.end());
    const testimg::Bytes subcode_b(b.begin() + CD_SECTOR_BYTES, b.end());
    EXPECT_NE(subcode_a, testimg::Bytes(CD_SUBCODE_BYTES, 0));
    EXPECT_NE(subcode_a, subcode_b);
}

}  // namespace
