// SPDX-License-Identifier: BSD-3-Clause
// Hunk encoder of the four CD-ROM codecs, as an authoring tool writes them.
//
// The sector bytes and the subcode bytes of all frames go into two separate streams. For
// "cdzl", "cdlz" and "cdzs" a frame whose sync field and P/Q parity are exactly what the reader
// would rebuild is flagged in the bit map, and those 288 bytes are zeroed before compression;
// any other frame (audio, damaged or unusual sectors) is stored as it is. "cdfl" codes the
// sectors as big-endian 16-bit stereo samples with FLAC and puts the subcode right behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/byte_order.h"
#include "codecs/cd.h"
#include "codecs/cd_ecc.h"
#include "codecs/codec.h"
#include "support/encoders.h"

using namespace chd;


namespace testimg {

namespace {

constexpr std::size_t BITS_PER_BITMAP_BYTE = 8;
// Same threshold as the reader: hunks of 65536 bytes or more carry a 3-byte length.
constexpr std::size_t LONG_LENGTH_HUNK_BYTES = 65536;
constexpr int SHORT_LENGTH_BYTES = 2;
constexpr int LONG_LENGTH_BYTES = 3;
constexpr std::size_t PARITY_BYTES = CD_SECTOR_BYTES - CD_ECC_P_OFFSET;

// True when the sector's sync field and parity are exactly what regeneration produces, so
// the reader can rebuild them from the rest of the sector.
bool rebuildable(const std::uint8_t* sector) {
    if (std::memcmp(sector, cd_sync_pattern, CD_SYNC_BYTES) != 0) return false;
    std::array<std::uint8_t, CD_SECTOR_BYTES> rebuilt;
    std::memcpy(rebuilt.data(), sector, CD_SECTOR_BYTES);
    cd_ecc_regenerate(rebuilt.data());
    return std::memcmp(rebuilt.data() + CD_ECC_P_OFFSET, sector + CD_ECC_P_OFFSET, PARITY_BYTES) ==
           0;
}

struct Streams {
    Bytes sectors;
    Bytes subcode;
};

Streams split_frames(const std::uint8_t* data, std::size_t frames) {
    Streams streams;
    streams.sectors.reserve(frames * CD_SECTOR_BYTES);
    streams.subcode.reserve(frames * CD_SUBCODE_BYTES);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = data + i * CD_FRAME_BYTES;
        streams.sectors.insert(streams.sectors.end(), frame, frame + CD_SECTOR_BYTES);
        streams.subcode.insert(streams.subcode.end(), frame + CD_SECTOR_BYTES,
                               frame + CD_FRAME_BYTES);
    }
    return streams;
}

using StreamEncoder = Bytes (*)(const std::uint8_t* data, std::size_t length);

// The base and subcode encoders of the three codecs with a bit map.
struct BitmapCodec {
    std::uint32_t type;
    StreamEncoder base;
    StreamEncoder subcode;
};

Bytes deflate_stream(const std::uint8_t* data, std::size_t length) {
    return encode_deflate(data, length);
}
Bytes lzma_stream(const std::uint8_t* data, std::size_t length) {
    return encode_lzma(data, length);
}
Bytes zstd_stream(const std::uint8_t* data, std::size_t length) {
    return encode_zstd(data, length);
}

constexpr BitmapCodec bitmap_codecs[] = {
    {CODEC_CDZL, deflate_stream, deflate_stream},
    {CODEC_CDLZ, lzma_stream, deflate_stream},
    {CODEC_CDZS, zstd_stream, zstd_stream},
};

std::optional<Bytes> encode_bitmap_codec(const BitmapCodec& codec, const std::uint8_t* data,
                                         std::size_t length) {
    const std::size_t frames = length / CD_FRAME_BYTES;
    Streams streams = split_frames(data, frames);

    Bytes hunk((frames + BITS_PER_BITMAP_BYTE - 1) / BITS_PER_BITMAP_BYTE, 0);
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t* sector = streams.sectors.data() + i * CD_SECTOR_BYTES;
        if (!rebuildable(sector)) continue;
        hunk[i / BITS_PER_BITMAP_BYTE] |= std::uint8_t(1u << (i % BITS_PER_BITMAP_BYTE));
        std::memset(sector, 0, CD_SYNC_BYTES);
        std::memset(sector + CD_ECC_P_OFFSET, 0, PARITY_BYTES);
    }

    const Bytes base = codec.base(streams.sectors.data(), streams.sectors.size());
    const Bytes coded_subcode = codec.subcode(streams.subcode.data(), streams.subcode.size());

    const int length_bytes =
        length >= LONG_LENGTH_HUNK_BYTES ? LONG_LENGTH_BYTES : SHORT_LENGTH_BYTES;
    if (base.size() >> (8 * length_bytes) != 0) return std::nullopt;  // does not fit its field
    const std::size_t length_offset = hunk.size();
    hunk.resize(length_offset + std::size_t(length_bytes));
    put_be(hunk.data() + length_offset, base.size(), length_bytes);
    hunk.insert(hunk.end(), base.begin(), base.end());
    hunk.insert(hunk.end(), coded_subcode.begin(), coded_subcode.end());
    return hunk;
}

Bytes encode_flac_codec(const std::uint8_t* data, std::size_t length) {
    const std::size_t frames = length / CD_FRAME_BYTES;
    const Streams streams = split_frames(data, frames);
    // The reader stores every decoded sample most significant byte first.
    Bytes hunk = encode_flac_frames(streams.sectors.data(), streams.sectors.size(), true,
                                    cdfl_block_size(std::uint32_t(frames)));
    const Bytes coded_subcode = encode_deflate(streams.subcode.data(), streams.subcode.size());
    hunk.insert(hunk.end(), coded_subcode.begin(), coded_subcode.end());
    return hunk;
}

}  // namespace

std::optional<Bytes> encode_cd(std::uint32_t codec, const std::uint8_t* data, std::size_t length) {
    if (length % CD_FRAME_BYTES != 0) return std::nullopt;
    if (codec == CODEC_CDFL) return encode_flac_codec(data, length);
    for (const BitmapCodec& bitmap_codec : bitmap_codecs) {
        if (bitmap_codec.type == codec) return encode_bitmap_codec(bitmap_codec, data, length);
    }
    return std::nullopt;
}

}  // namespace testimg
