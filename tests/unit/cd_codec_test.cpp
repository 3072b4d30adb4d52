// SPDX-License-Identifier: BSD-3-Clause
// The four CD-ROM codecs, driven through the codec table on zero-filled states as an image does.
//
// Hunks come from two sources: the builder's encoder (round trips over mixed sector kinds),
// and hunks laid out here by hand, field by field, from the plain base encoders, so that the
// bit map, the length field and the stream boundaries are checked against the format rather
// than against the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "codecs/codec.h"
#include "support/encoders.h"
#include "support/image_builder.h"

using namespace chd;

namespace {

using testimg::Bytes;

struct CdCodec {
    const char* name;
    std::uint32_t type;
    bool has_bitmap;  // "cdzl", "cdlz", "cdzs"
};

const CdCodec cd_codecs[] = {
    {"cdzl", CODEC_CDZL, true},
    {"cdlz", CODEC_CDLZ, true},
    {"cdzs", CODEC_CDZS, true},
    {"cdfl", CODEC_CDFL, false},
};
const CdCodec bitmap_codecs[] = {cd_codecs[0], cd_codecs[1], cd_codecs[2]};

// One zero-filled codec state of the size its row gives, as an image holds it, initialised at
// construction and freed at destruction, also when init failed.
class Decoder {
public:
    Decoder(std::uint32_t type, std::uint32_t hunk_size)
        : row_(find_codec(type)), state_(std::calloc(1, row_->state_size)), hunk_size_(hunk_size) {
        init_result_ = row_->init(state_, hunk_size);
    }
    ~Decoder() {
        row_->free(state_);
        std::free(state_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    ErrorCode init_result() const {
        return init_result_;
    }
    void* state() {
        return state_;
    }
    ErrorCode decode(const Bytes& source, Bytes& destination) {
        destination.resize(hunk_size_);
        return row_->decompress(state_, source.data(), std::uint32_t(source.size()),
                                destination.data(), hunk_size_);
    }

private:
    const CodecDescriptor* row_;
    void* state_;
    std::uint32_t hunk_size_;
    ErrorCode init_result_;
};

// Bytes [from, to) of `bytes`.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to));
}

std::uint32_t hunk_bytes(std::size_t frames) {
    return std::uint32_t(frames * CD_FRAME_BYTES);
}

// ---- Frame content ---------------------------------------------------------------------------

enum class FrameKind {
    Mode1,       // valid: rebuildable
    Mode2Form1,  // valid: rebuildable (parity without the header)
    BadParity,   // Mode 1 with one parity byte wrong: stored as it is
    BadSync,     // Mode 1 with one sync byte wrong: stored as it is
    Audio,       // noise: stored as it is
};

bool rebuildable(FrameKind kind) {
    return kind == FrameKind::Mode1 || kind == FrameKind::Mode2Form1;
}

struct Frames {
    Bytes bytes;
    std::vector<FrameKind> kinds;
};

// `frames` frames starting at address `lba`, cycling through the kinds from `first_kind` on.
Frames make_frames(std::size_t frames, std::uint32_t lba, std::size_t first_kind = 0) {
    static const FrameKind cycle[] = {FrameKind::Mode1, FrameKind::BadParity, FrameKind::Mode2Form1,
                                      FrameKind::Audio, FrameKind::BadSync};
    std::mt19937 random(lba);
    Frames result;
    for (std::size_t i = 0; i < frames; ++i) {
        const FrameKind kind = cycle[(first_kind + i) % std::size(cycle)];
        const std::uint32_t address = lba + std::uint32_t(i);
        Bytes user(CD_SECTOR_BYTES);
        // Text-like user data, so that the sector stream compresses as a disc's would.
        for (std::uint8_t& byte : user) byte = std::uint8_t('a' + random() % 8);
        Bytes frame;
        switch (kind) {
            case FrameKind::Mode1:
            case FrameKind::BadParity:
            case FrameKind::BadSync:
                frame = testimg::cd_frame(testimg::SectorMode::Mode1, address, user.data());
                break;
            case FrameKind::Mode2Form1:
                frame = testimg::cd_frame(testimg::SectorMode::Mode2Form1, address, user.data());
                break;
            case FrameKind::Audio:
                for (std::uint8_t& byte : user) byte = std::uint8_t(random());
                frame = testimg::cd_frame(testimg::SectorMode::Audio, address, user.data());
                break;
        }
        if (kind == FrameKind::BadParity) frame[2200] ^= 0x01;
        if (kind == FrameKind::BadSync) frame[5] = 0xFE;
        result.bytes.insert(result.bytes.end(), frame.begin(), frame.end());
        result.kinds.push_back(kind);
    }
    return result;
}

Bytes encode(const CdCodec& codec, const Bytes& frames) {
    std::optional<Bytes> hunk = testimg::encode_cd(codec.type, frames.data(), frames.size());
    if (!hunk) throw std::runtime_error("encode_cd refused the hunk");
    return *hunk;
}

std::size_t bitmap_bytes(std::size_t frames) {
    return (frames + 7) / 8;
}
std::size_t length_bytes(std::size_t frames) {
    return hunk_bytes(frames) >= 65536 ? 3 : 2;
}

// ---- Hand-made hunks of the bit-map codecs ----------------------------------------------------

Bytes encode_base(std::uint32_t type, const Bytes& sectors) {
    switch (type) {
        case CODEC_CDLZ:
            return testimg::encode_lzma(sectors.data(), sectors.size());
        case CODEC_CDZS:
            return testimg::encode_zstd(sectors.data(), sectors.size());
        default:
            return testimg::encode_deflate(sectors.data(), sectors.size());
    }
}
Bytes encode_subcode(std::uint32_t type, const Bytes& subcode) {
    return type == CODEC_CDZS ? testimg::encode_zstd(subcode.data(), subcode.size())
                              : testimg::encode_deflate(subcode.data(), subcode.size());
}

// Bit map, base length in `length_size` bytes, base data, subcode data.
Bytes bitmap_hunk(std::uint32_t type, const Bytes& bitmap, const Bytes& sectors,
                  const Bytes& subcode, std::size_t length_size) {
    const Bytes base = encode_base(type, sectors);
    Bytes hunk = bitmap;
    hunk.resize(bitmap.size() + length_size);
    put_be(hunk.data() + bitmap.size(), base.size(), int(length_size));
    hunk.insert(hunk.end(), base.begin(), base.end());
    const Bytes coded = encode_subcode(type, subcode);
    hunk.insert(hunk.end(), coded.begin(), coded.end());
    return hunk;
}

// Sectors that are all zero except mode byte 1, and subcode bytes that name their frame.
struct PlainStreams {
    Bytes sectors;
    Bytes subcode;
};
PlainStreams plain_streams(std::size_t frames) {
    PlainStreams streams{Bytes(frames * CD_SECTOR_BYTES, 0), Bytes(frames * CD_SUBCODE_BYTES)};
    for (std::size_t i = 0; i < frames; ++i) {
        streams.sectors[i * CD_SECTOR_BYTES + 15] = 0x01;
        std::fill_n(&streams.subcode[i * CD_SUBCODE_BYTES], CD_SUBCODE_BYTES,
                    std::uint8_t(0x80 + i));
    }
    return streams;
}

// The sector of such a frame with its sync field (00, ten times FF, 00) and parity rebuilt.
Bytes rebuilt_plain_sector() {
    Bytes sector(CD_SECTOR_BYTES, 0);
    std::fill_n(sector.begin() + 1, 10, std::uint8_t(0xFF));
    sector[15] = 0x01;
    sector[2079] = 0xF5;
    sector[2165] = 0xF4;
    sector[2295] = 0x65;
    sector[2297] = 0xBC;
    sector[2299] = 0xD9;
    sector[2347] = 0x90;
    sector[2349] = 0x48;
    sector[2351] = 0xD8;
    return sector;
}

TEST(CdBitmapCodecs, BitMapAloneDecidesWhichFramesAreRebuilt) {
    struct Case {
        std::size_t frames;
        Bytes bitmap;
        std::vector<std::size_t> rebuilt;
    };
    const Case cases[] = {
        {8, {0x05}, {0, 2}},
        {16, {0x00, 0x02}, {9}},
        {3, {0xF8}, {}},  // bits of frames beyond the hunk are ignored
        {1, {0x01}, {0}},
        {26, {0x00, 0x00, 0x00, 0x02}, {25}},     // 2-byte length, data at offset 6
        {27, {0x01, 0x00, 0x00, 0x04}, {0, 26}},  // 3-byte length, data at offset 7
    };
    for (const CdCodec& codec : bitmap_codecs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(c.frames) + " frames");
            const PlainStreams streams = plain_streams(c.frames);
            const Bytes hunk = bitmap_hunk(codec.type, c.bitmap, streams.sectors, streams.subcode,
                                           length_bytes(c.frames));
            Decoder decoder(codec.type, hunk_bytes(c.frames));
            ASSERT_EQ(decoder.init_result(), ErrorCode::NoError);
            Bytes out;
            ASSERT_EQ(decoder.decode(hunk, out), ErrorCode::NoError);
            for (std::size_t i = 0; i < c.frames; ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                const std::size_t frame = i * CD_FRAME_BYTES;
                const bool flagged = std::count(c.rebuilt.begin(), c.rebuilt.end(), i) != 0;
                const Bytes expected_sector = flagged ? rebuilt_plain_sector()
                                                      : slice(streams.sectors, i * CD_SECTOR_BYTES,
                                                              (i + 1) * CD_SECTOR_BYTES);
                EXPECT_EQ(slice(out, frame, frame + CD_SECTOR_BYTES), expected_sector);
                EXPECT_EQ(slice(out, frame + CD_SECTOR_BYTES, frame + CD_FRAME_BYTES),
                          Bytes(CD_SUBCODE_BYTES, std::uint8_t(0x80 + i)));
            }
        }
    }
}

// Flagged and unflagged frames of every mode byte, with garbage in the sync field and the
// parity of the stream's sectors, decoded over a destination full of another hunk's bytes:
// each frame must be what the plain steps give, the whole sector and subcode copied, and for a
// flagged frame the sync field written and the parity rebuilt one vector at a time. Catches a
// byte of a frame that the decoder neither copies nor writes.
TEST(CdBitmapCodecs, FramesMatchThePlainInterleaveAndRebuildOverAnyDestination) {
    constexpr std::size_t MODE_BYTE = 15;
    const std::uint8_t modes[] = {0x01, 0x02, 0x00, 0xC3};
    for (const CdCodec& codec : bitmap_codecs) {
        for (const std::size_t frames : {8u, 27u}) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(frames) + " frames");
            std::mt19937 random(std::uint32_t(frames) * 77 + codec.type);
            Bytes sectors(frames * CD_SECTOR_BYTES);
            Bytes subcode(frames * CD_SUBCODE_BYTES);
            Bytes bitmap(bitmap_bytes(frames));
            for (std::uint8_t& byte : sectors) byte = std::uint8_t(random());
            for (std::uint8_t& byte : subcode) byte = std::uint8_t(random());
            for (std::uint8_t& byte : bitmap) byte = std::uint8_t(random());
            bitmap[0] |= 0x0F;  // the first four frames, one of each mode, are rebuilt
            for (std::size_t i = 0; i < frames; ++i) {
                sectors[i * CD_SECTOR_BYTES + MODE_BYTE] = modes[i % std::size(modes)];
            }

            Bytes expected(hunk_bytes(frames));
            for (std::size_t i = 0; i < frames; ++i) {
                std::uint8_t* frame = expected.data() + i * CD_FRAME_BYTES;
                std::copy_n(sectors.begin() + std::ptrdiff_t(i * CD_SECTOR_BYTES), CD_SECTOR_BYTES,
                            frame);
                std::copy_n(subcode.begin() + std::ptrdiff_t(i * CD_SUBCODE_BYTES),
                            CD_SUBCODE_BYTES, frame + CD_SECTOR_BYTES);
                if (((bitmap[i / 8] >> (i % 8)) & 1) != 0) {
                    std::copy(cd_sync_pattern, cd_sync_pattern + CD_SYNC_BYTES, frame);
                    cd_ecc_regenerate_reference(frame);
                }
            }

            const Bytes hunk =
                bitmap_hunk(codec.type, bitmap, sectors, subcode, length_bytes(frames));
            Decoder decoder(codec.type, hunk_bytes(frames));
            ASSERT_EQ(decoder.init_result(), ErrorCode::NoError);
            for (const std::uint8_t previous : {std::uint8_t(0x00), std::uint8_t(0xA5)}) {
                Bytes out(hunk_bytes(frames), previous);
                ASSERT_EQ(decoder.decode(hunk, out), ErrorCode::NoError);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(out[i], expected[i])
                        << "frame " << i / CD_FRAME_BYTES << " byte " << i % CD_FRAME_BYTES
                        << ", destination filled with " << int(previous);
                }
            }
        }
    }
}

// ---- Round trips through the builder's encoder -------------------------------------------------

TEST(CdCodecs, RoundTripMixedSectorsTwoHunksOnOneState) {
    for (const CdCodec& codec : cd_codecs) {
        for (std::size_t frames : {1u, 8u, 26u, 27u}) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(frames) + " frames");
            const Frames first = make_frames(frames, 1000);
            const Frames second = make_frames(frames, 5000, 2);
            const Bytes first_hunk = encode(codec, first.bytes);
            const Bytes second_hunk = encode(codec, second.bytes);

            if (codec.has_bitmap) {
                // The builder flags exactly the sectors whose sync and parity can be rebuilt.
                for (std::size_t i = 0; i < frames; ++i) {
                    const bool flagged = ((first_hunk[i / 8] >> (i % 8)) & 1) != 0;
                    EXPECT_EQ(flagged, rebuildable(first.kinds[i])) << "frame " << i;
                }
            }

            Decoder decoder(codec.type, hunk_bytes(frames));
            ASSERT_EQ(decoder.init_result(), ErrorCode::NoError);
            Bytes out;
            ASSERT_EQ(decoder.decode(first_hunk, out), ErrorCode::NoError);
            EXPECT_TRUE(out == first.bytes) << "first hunk";
            ASSERT_EQ(decoder.decode(second_hunk, out), ErrorCode::NoError);
            EXPECT_TRUE(out == second.bytes) << "second hunk";
            ASSERT_EQ(decoder.decode(first_hunk, out), ErrorCode::NoError);
            EXPECT_TRUE(out == first.bytes) << "first hunk again";
        }
    }
}

TEST(CdBitmapCodecs, ClearedBitMapLeavesStoredZerosInPlace) {
    // The builder stores flagged sectors with zeros in place of sync and parity; without their
    // bits those zeros come back, and every other frame is exactly as stored.
    for (const CdCodec& codec : bitmap_codecs) {
        SCOPED_TRACE(codec.name);
        const std::size_t frames = 10;
        const Frames content = make_frames(frames, 300);
        Bytes hunk = encode(codec, content.bytes);
        std::fill_n(hunk.begin(), bitmap_bytes(frames), 0);
        Decoder decoder(codec.type, hunk_bytes(frames));
        Bytes out;
        ASSERT_EQ(decoder.decode(hunk, out), ErrorCode::NoError);
        for (std::size_t i = 0; i < frames; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            Bytes expected = slice(content.bytes, i * CD_FRAME_BYTES, (i + 1) * CD_FRAME_BYTES);
            if (rebuildable(content.kinds[i])) {
                std::fill_n(expected.begin(), CD_SYNC_BYTES, 0);
                std::fill(expected.begin() + CD_ECC_P_OFFSET, expected.begin() + CD_SECTOR_BYTES,
                          0);
            }
            EXPECT_TRUE(slice(out, i * CD_FRAME_BYTES, (i + 1) * CD_FRAME_BYTES) == expected);
        }
    }
}

// ---- Damaged hunks -------------------------------------------------------------------------

TEST(CdBitmapCodecs, ShortOrInconsistentSourcesFailAndLeaveDestinationUntouched) {
    for (const CdCodec& codec : bitmap_codecs) {
        for (std::size_t frames : {8u, 27u}) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(frames) + " frames");
            const Bytes hunk = encode(codec, make_frames(frames, 77).bytes);
            const std::size_t e = bitmap_bytes(frames);
            const std::size_t h = e + length_bytes(frames);
            const std::size_t base_length =
                length_bytes(frames) == 3 ? get_be24(&hunk[e]) : get_be16(&hunk[e]);
            ASSERT_LT(h + base_length, hunk.size());

            struct Damage {
                const char* what;
                Bytes source;
            };
            std::vector<Damage> damages;
            damages.push_back({"bit map and one length byte only", slice(hunk, 0, e + 1)});
            damages.push_back({"one byte short of the length field", slice(hunk, 0, h - 1)});
            damages.push_back({"base data and no subcode data", slice(hunk, 0, h + base_length)});
            // (Cut by half: the last byte or two of a Deflate stream may hold only its end code.)
            const std::size_t subcode_start = h + base_length;
            damages.push_back({"subcode data cut by half",
                               slice(hunk, 0, subcode_start + (hunk.size() - subcode_start) / 2)});
            Bytes past_end = hunk;
            put_be(&past_end[e], past_end.size() - h + 1, int(length_bytes(frames)));
            damages.push_back({"base length one past the end", past_end});
            Bytes base_short = hunk;
            put_be(&base_short[e], base_length / 2, int(length_bytes(frames)));
            damages.push_back({"base length covering half the base", base_short});

            Decoder decoder(codec.type, hunk_bytes(frames));
            for (const Damage& damage : damages) {
                SCOPED_TRACE(damage.what);
                Bytes out(hunk_bytes(frames), 0xA5);
                EXPECT_EQ(decoder.decode(damage.source, out), ErrorCode::DecompressionError);
                EXPECT_TRUE(
                    std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xA5; }));
            }
        }
    }
}

// ---- "cdfl" ----------------------------------------------------------------------------------

Bytes subcode_of(const Bytes& frames) {
    Bytes subcode;
    for (std::size_t at = 0; at < frames.size(); at += CD_FRAME_BYTES) {
        const Bytes part = slice(frames, at + CD_SECTOR_BYTES, at + CD_FRAME_BYTES);
        subcode.insert(subcode.end(), part.begin(), part.end());
    }
    return subcode;
}
Bytes sectors_of(const Bytes& frames) {
    Bytes sectors;
    for (std::size_t at = 0; at < frames.size(); at += CD_FRAME_BYTES) {
        const Bytes part = slice(frames, at, at + CD_SECTOR_BYTES);
        sectors.insert(sectors.end(), part.begin(), part.end());
    }
    return sectors;
}

// A "cdfl" hunk laid out by hand: FLAC frames of the sectors read with the given sample byte
// order, `gap` bytes, then the Deflate-coded subcode.
Bytes flac_hunk(const Bytes& sectors, bool big_endian, const Bytes& subcode,
                const Bytes& gap = {}) {
    const std::uint32_t frames = std::uint32_t(sectors.size() / CD_SECTOR_BYTES);
    Bytes hunk = testimg::encode_flac_frames(sectors.data(), sectors.size(), big_endian,
                                             cdfl_block_size(frames));
    hunk.insert(hunk.end(), gap.begin(), gap.end());
    const Bytes coded = testimg::encode_deflate(subcode.data(), subcode.size());
    hunk.insert(hunk.end(), coded.begin(), coded.end());
    return hunk;
}

TEST(CdFlac, BlockSizeIsSectorSamplesHalvedWhileAbove2352) {
    struct Case {
        std::uint32_t frames;
        std::uint32_t block_size;
    };
    const Case cases[] = {{1, 588}, {4, 2352}, {5, 1470}, {8, 2352}, {16, 2352}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(cdfl_block_size(c.frames), c.block_size);
        // The decoder announces that size (times two channels) as the largest FLAC block.
        const Frames content = make_frames(c.frames, 40);
        Decoder decoder(CODEC_CDFL, hunk_bytes(c.frames));
        Bytes out;
        ASSERT_EQ(decoder.decode(encode(cd_codecs[3], content.bytes), out), ErrorCode::NoError);
        EXPECT_EQ(get_be16(static_cast<CdFlacState*>(decoder.state())->flac.stream_header + 10), 2 * c.block_size);
        EXPECT_TRUE(out == content.bytes);
    }
}

TEST(CdFlac, SamplesLieMostSignificantByteFirst) {
    // Sample frames of first channel 0x1234, second channel 0xABCD, handed to the encoder in
    // little-endian byte order, so the decoder's own order shows.
    const std::size_t frames = 2;
    Bytes little(frames * CD_SECTOR_BYTES);
    for (std::size_t at = 0; at < little.size(); at += 4) {
        little[at] = 0x34;
        little[at + 1] = 0x12;
        little[at + 2] = 0xCD;
        little[at + 3] = 0xAB;
    }
    const Bytes subcode(frames * CD_SUBCODE_BYTES, 0x3C);
    Decoder decoder(CODEC_CDFL, hunk_bytes(frames));
    Bytes out;
    ASSERT_EQ(decoder.decode(flac_hunk(little, false, subcode), out), ErrorCode::NoError);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        for (std::size_t at = 0; at < CD_SECTOR_BYTES; at += 4) {
            const std::size_t p = frame * CD_FRAME_BYTES + at;
            ASSERT_EQ(slice(out, p, p + 4), (Bytes{0x12, 0x34, 0xAB, 0xCD}))
                << "frame " << frame << ", byte " << at;
        }
    }
}

TEST(CdFlac, SubcodeStartsExactlyWhereFlacFramesEnd) {
    const std::size_t frames = 5;
    const Frames content = make_frames(frames, 900);
    const Bytes sectors = sectors_of(content.bytes);
    const Bytes subcode = subcode_of(content.bytes);
    Decoder decoder(CODEC_CDFL, hunk_bytes(frames));
    Bytes out;

    ASSERT_EQ(decoder.decode(flac_hunk(sectors, true, subcode), out), ErrorCode::NoError);
    EXPECT_TRUE(out == content.bytes);

    // A byte between the two parts is read as the start of the subcode's Deflate stream
    // (0xFF: a final block of the reserved type), so the hunk fails.
    Bytes wrong(frames * CD_FRAME_BYTES, 0xA5);
    EXPECT_EQ(decoder.decode(flac_hunk(sectors, true, subcode, {0xFF}), wrong),
              ErrorCode::DecompressionError);
    EXPECT_TRUE(std::all_of(wrong.begin(), wrong.end(), [](std::uint8_t b) { return b == 0xA5; }));
}

TEST(CdFlac, DamagedHunksFailAndLeaveDestinationUntouched) {
    const std::size_t frames = 4;
    const Frames content = make_frames(frames, 60);
    const Bytes sectors = sectors_of(content.bytes);
    const Bytes subcode = subcode_of(content.bytes);
    const Bytes flac_only =
        testimg::encode_flac_frames(sectors.data(), sectors.size(), true, cdfl_block_size(frames));
    const Bytes fewer_samples = flac_hunk(Bytes(sectors.begin(), sectors.end() - 4), true, subcode);
    const Bytes whole = flac_hunk(sectors, true, subcode);

    struct Damage {
        const char* what;
        Bytes source;
    };
    const Damage damages[] = {
        {"empty source", {}},
        {"FLAC frames without subcode", flac_only},
        {"FLAC frames cut short", Bytes(flac_only.begin(), flac_only.end() - 40)},
        {"one sample frame missing", fewer_samples},
        {"subcode cut by half", slice(whole, 0, (flac_only.size() + whole.size()) / 2)},
    };
    Decoder decoder(CODEC_CDFL, hunk_bytes(frames));
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes out(hunk_bytes(frames), 0xA5);
        EXPECT_EQ(decoder.decode(damage.source, out), ErrorCode::DecompressionError);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
    // The state is still good for a sound hunk.
    Bytes out;
    ASSERT_EQ(decoder.decode(whole, out), ErrorCode::NoError);
    EXPECT_TRUE(out == content.bytes);
}

// ---- Set-up ----------------------------------------------------------------------------------

std::uint8_t* frame_buffer_of(void* state, std::uint32_t type) {
    switch (type) {
        case CODEC_CDZL:
            return static_cast<CdDeflateState*>(state)->frame_buffer;
        case CODEC_CDLZ:
            return static_cast<CdLzmaState*>(state)->frame_buffer;
        case CODEC_CDZS:
            return static_cast<CdZstdState*>(state)->frame_buffer;
        default:
            return static_cast<CdFlacState*>(state)->frame_buffer;
    }
}

TEST(CdCodecs, HunkSizeOfPartialFramesIsRefused) {
    for (const CdCodec& codec : cd_codecs) {
        for (std::uint32_t hunk_size : {2448u * 8 + 1, 2447u, 2352u}) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(hunk_size));
            Decoder decoder(codec.type, hunk_size);
            EXPECT_EQ(decoder.init_result(), ErrorCode::CodecError);
            // Every CD codec looks at the size first and takes nothing for a size it refuses.
            EXPECT_EQ(frame_buffer_of(decoder.state(), codec.type), nullptr);
        }
    }
}

TEST(CdCodecs, FreeCopesWithStateNeverInitialised) {
    for (const CdCodec& codec : cd_codecs) {
        SCOPED_TRACE(codec.name);
        const CodecDescriptor* row = find_codec(codec.type);
        ASSERT_NE(row, nullptr);
        void* state = std::calloc(1, row->state_size);
        ASSERT_NE(state, nullptr);
        row->free(state);
        EXPECT_EQ(frame_buffer_of(state, codec.type), nullptr);
        std::free(state);
    }
}

}  // namespace
