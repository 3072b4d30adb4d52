// SPDX-License-Identifier: BSD-3-Clause
// make_seeds: writes the seed corpora of the fuzz targets, made by the test image builder
// and the real encoders at run time (nothing binary is kept in the source tree).
//
//   make_seeds OUTPUT_DIRECTORY
//
// creates OUTPUT_DIRECTORY/image, /codec and /bits. The image seeds are whole images of every
// version, every codec and every form of hunk map and map entry; the codec seeds one real hunk
// per codec table row and hunk size; the bit seeds bit reader scripts, both forms of Huffman
// code description, and bit-packed version 5 maps. Seeds are kept small (a few hunks of a few
// kilobytes), because a fuzzer mutates small inputs faster; the structure is what counts.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/cd.h"
#include "codecs/codec.h"
#include "fuzz/input_layout.h"
#include "support/encoders.h"
#include "support/image_builder.h"
#include "support/map_v5_writer.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using testimg::Bytes;
using testimg::data_hunk;
using testimg::Hunk;
using testimg::HunkForm;
using testimg::ImageRecipe;
using testimg::reference_hunk;

constexpr std::uint32_t SMALL_HUNK = 4096;
constexpr std::uint32_t SECTOR_BYTES = 512;
constexpr std::uint32_t ISO_SECTOR_BYTES = 2048;

class SeedWriter {
public:
    explicit SeedWriter(std::filesystem::path directory) : directory_(std::move(directory)) {
        std::filesystem::create_directories(directory_);
    }
    void write(const std::string& name, const Bytes& bytes) {
        testimg::write_file((directory_ / name).string(), bytes);
        ++written_;
    }
    int written() const { return written_; }

private:
    std::filesystem::path directory_;
    int written_ = 0;
};

// `count` frames of raw Mode 1 sectors around sample text, as a CD image holds them.
Bytes cd_frames(std::size_t count, std::uint32_t seed) {
    const Bytes user = testimg::mixed_sample(count * ISO_SECTOR_BYTES, seed);
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame = testimg::cd_frame(testimg::SectorMode::Mode1, std::uint32_t(i),
                                              user.data() + i * ISO_SECTOR_BYTES);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// A slow stereo sweep of 16-bit samples, most significant byte first: what FLAC codes well.
Bytes audio(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const auto sample = std::uint16_t(i * 37 % 65536);
        bytes[i] = std::uint8_t(sample >> 8);
        bytes[i + 1] = std::uint8_t(sample);
    }
    return bytes;
}

std::string codec_name(std::uint32_t type) {
    if (type <= CODEC_LEGACY_ZLIB_PLUS) return "legacy" + std::to_string(type);
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) name[std::size_t(i)] = char(type >> (24 - 8 * i));
    return name;
}

// ---- Images ------------------------------------------------------------------------------

// Versions 1 and 2: hard-disk images of compressed and stored hunks.
ImageRecipe hard_disk_image(std::uint32_t version, std::uint32_t compressor) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = SMALL_HUNK;
    recipe.bytes_per_sector = version == 2 ? ISO_SECTOR_BYTES : SECTOR_BYTES;
    recipe.compressors = {compressor, 0, 0, 0};
    recipe.hunks = {data_hunk(testimg::mixed_sample(SMALL_HUNK, 1)),
                  data_hunk(testimg::mixed_sample(SMALL_HUNK, 2), HunkForm::Stored),
                  data_hunk(testimg::mixed_sample(SMALL_HUNK, 3))};
    return recipe;
}

// Versions 3 and 4: every kind of entry, and metadata that gives the unit size.
ImageRecipe every_entry_kind(std::uint32_t version, std::uint32_t compressor,
                           std::vector<testimg::MetadataEntry> metadata) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = SMALL_HUNK;
    recipe.compressors = {compressor, 0, 0, 0};
    recipe.metadata = std::move(metadata);
    // An image without a codec can only store its data hunks.
    const HunkForm compressed = compressor == CODEC_NONE ? HunkForm::Stored : HunkForm::Compressed;
    recipe.hunks = {data_hunk(testimg::mixed_sample(SMALL_HUNK, 4), compressed),
                  data_hunk(testimg::mixed_sample(SMALL_HUNK, 5), HunkForm::Stored),
                  reference_hunk(HunkForm::Pattern, 0x0102030405060708),
                  reference_hunk(HunkForm::CopyHunk, 0),
                  reference_hunk(HunkForm::CopyHunk, 3),
                  // No parent comes with the seed; the data only gives the entry's CRC-32.
                  reference_hunk(HunkForm::FromParent, 1, testimg::mixed_sample(SMALL_HUNK, 5))};
    return recipe;
}

ImageRecipe plain_v5_image() {
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = SMALL_HUNK;
    recipe.unit_size = SECTOR_BYTES;
    recipe.hunks = {data_hunk(testimg::mixed_sample(SMALL_HUNK, 6)),
                  reference_hunk(HunkForm::Zero, 0), reference_hunk(HunkForm::CopyHunk, 0),
                  data_hunk(testimg::mixed_sample(SMALL_HUNK, 7))};
    recipe.metadata = {{TAG_CHT2, 1, testimg::cht2_text(1, "MODE1", 6)}};
    return recipe;
}

// Version 5 with one codec: compressed hunks, a stored one, copies and parent units.
ImageRecipe codec_v5_image(std::uint32_t codec, bool shortcuts) {
    const bool flac = codec == CODEC_FLAC;
    auto content = [&](std::uint32_t seed) {
        return flac ? audio(SMALL_HUNK) : testimg::mixed_sample(SMALL_HUNK, seed);
    };
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = SMALL_HUNK;
    recipe.unit_size = SECTOR_BYTES;
    recipe.compressors = {codec, 0, 0, 0};
    recipe.map_shortcuts = shortcuts;
    recipe.hunks = {data_hunk(content(8), HunkForm::Compressed),
                  data_hunk(content(9), HunkForm::Compressed),
                  data_hunk(testimg::mixed_sample(SMALL_HUNK, 10), HunkForm::Stored),
                  reference_hunk(HunkForm::CopyHunk, 0),
                  reference_hunk(HunkForm::CopyHunk, 1),
                  reference_hunk(HunkForm::FromParent, 8),    // parent hunk 1, whole
                  reference_hunk(HunkForm::FromParent, 19)};  // straddles parent hunks 2 and 3
    return recipe;
}

// Version 5 with all four slots in use, long runs of entries and every shortcut symbol.
ImageRecipe mixed_v5_image() {
    const Bytes frames = cd_frames(2, 11);
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = 2 * CD_FRAME_BYTES;
    recipe.unit_size = CD_FRAME_BYTES;
    recipe.compressors = {CODEC_CDLZ, CODEC_CDZL, CODEC_CDFL, CODEC_CDZS};
    for (int slot = 0; slot < 4; ++slot)
        recipe.hunks.push_back(data_hunk(frames, HunkForm::Compressed, slot));
    for (std::uint64_t copy = 0; copy < 20; ++copy)
        recipe.hunks.push_back(reference_hunk(HunkForm::CopyHunk, copy % 4));
    for (std::uint64_t unit = 0; unit < 24; unit += 2)
        recipe.hunks.push_back(reference_hunk(HunkForm::FromParent, unit));
    recipe.metadata = {{TAG_CHT2, 1, testimg::cht2_text(1, "MODE1_RAW", 72)}};
    return recipe;
}

void write_image_seeds(SeedWriter& out) {
    auto write = [&](const std::string& name, const ImageRecipe& recipe) {
        out.write(name, testimg::build_image(recipe).bytes);
    };
    write("v1-legacy-zlib", hard_disk_image(1, CODEC_LEGACY_ZLIB));
    write("v2-legacy-zlib-plus", hard_disk_image(2, CODEC_LEGACY_ZLIB_PLUS));
    write("v1-zlib", hard_disk_image(1, CODEC_ZLIB));

    const std::string geometry_text = "CYLS:6,HEADS:1,SECS:8,BPS:512";
    Bytes geometry_bytes(geometry_text.begin(), geometry_text.end());
    geometry_bytes.push_back(0);
    const testimg::MetadataEntry geometry{TAG_GDDD, 0, geometry_bytes};
    for (std::uint32_t version : {3u, 4u}) {
        const std::string v = "v" + std::to_string(version);
        write(v + "-entries-zlib-cht2",
              every_entry_kind(version, CODEC_ZLIB,
                               {{TAG_CHT2, 1, testimg::cht2_text(1, "MODE1", 10)}}));
        write(v + "-entries-zstd-chtr",
              every_entry_kind(version, CODEC_ZSTD,
                               {{TAG_CHTR, 1, testimg::chtr_text(1, "MODE1", 10)},
                                {TAG_CHCD, 0, {}}}));
        write(v + "-entries-huff-gddd", every_entry_kind(version, CODEC_HUFF, {geometry}));
        write(v + "-entries-lzma-none", every_entry_kind(version, CODEC_LZMA, {}));
        write(v + "-entries-none", every_entry_kind(version, CODEC_NONE, {}));
    }

    write("v5-plain", plain_v5_image());
    for (const std::uint32_t codec : {CODEC_ZLIB, CODEC_LZMA, CODEC_HUFF, CODEC_FLAC, CODEC_ZSTD}) {
        write("v5-" + codec_name(codec) + "-shortcuts", codec_v5_image(codec, true));
        write("v5-" + codec_name(codec) + "-explicit", codec_v5_image(codec, false));
    }
    write("v5-four-slots", mixed_v5_image());

    // Single-track CD images as the converter reads them, with every CD codec and version.
    const Bytes frames = cd_frames(4, 12);
    for (const std::uint32_t codec : {CODEC_CDZL, CODEC_CDLZ, CODEC_CDFL, CODEC_CDZS}) {
        for (std::uint32_t version : {3u, 4u, 5u}) {
            write("cd-v" + std::to_string(version) + "-" + codec_name(codec),
                  testimg::cd_image_recipe(frames, "MODE1_RAW", {codec, 0, 0, 0}, 2, version));
        }
    }
    ImageRecipe stored_cd = testimg::cd_image_recipe(frames, "MODE2_RAW", {}, 1, 5);
    for (Hunk& hunk : stored_cd.hunks) hunk.form = HunkForm::Stored;
    write("cd-v5-plain", stored_cd);
}

// ---- Codec hunks -------------------------------------------------------------------------

void write_codec_seeds(SeedWriter& out) {
    for (int row = fuzz::FIRST_CODEC_ROW; row < CODEC_TABLE_ROWS; ++row) {
        const std::uint32_t type = codec_table[row].type;
        for (int size_index = 0; size_index < fuzz::HUNK_SIZE_CHOICES; ++size_index) {
            const std::uint8_t selector = fuzz::encode_codec_choice(row, size_index);
            const std::uint32_t hunk_size = fuzz::decode_codec_choice(selector).hunk_size;
            const Bytes content = fuzz::is_cd_codec(type) ? cd_frames(hunk_size / CD_FRAME_BYTES, 13)
                                  : type == CODEC_FLAC   ? audio(hunk_size)
                                                         : testimg::mixed_sample(hunk_size, 14);
            const std::optional<Bytes> hunk = testimg::encode_hunk(type, content.data(), hunk_size);
            if (!hunk) continue;
            Bytes seed{selector};
            seed.insert(seed.end(), hunk->begin(), hunk->end());
            out.write("row" + std::to_string(row) + "-" + codec_name(type) + "-" +
                          std::to_string(hunk_size),
                      seed);
        }
    }
}

// ---- Bit-level data ----------------------------------------------------------------------

Bytes with_mode(fuzz::BitsMode mode, const Bytes& data) {
    Bytes seed{std::uint8_t(mode)};
    seed.insert(seed.end(), data.begin(), data.end());
    return seed;
}

// Expanded entries of a version 5 map that use every entry type and shortcut.
std::vector<V5MapEntry> map_entries(std::uint32_t hunk_size, std::uint32_t unit_size,
                                    std::uint64_t first_offset) {
    std::vector<V5MapEntry> entries;
    std::uint64_t offset = first_offset;
    // Runs of codec types, so that the writer uses its repeat symbols.
    constexpr std::uint8_t CODEC_TYPES[] = {0, 1, 2, 3, 0, 0, 0, 0, 1};
    for (const std::uint8_t type : CODEC_TYPES) {
        const auto length = std::uint32_t(100 + 37 * entries.size());
        entries.push_back({type, length, offset, std::uint16_t(0x1234 + entries.size())});
        offset += length;
    }
    entries.push_back({std::uint8_t(V5EntryType::Stored), hunk_size, offset, 0x5678});
    // An explicit copy, the same again, then the next ones.
    constexpr std::uint64_t COPIES[] = {2, 2, 3, 4, 5, 6};
    for (const std::uint64_t copy : COPIES)
        entries.push_back({std::uint8_t(V5EntryType::CopyHunk), 0, copy, 0});
    // A parent reference at the hunk's own position, the next, the same, and an explicit one.
    const std::uint64_t units = hunk_size / unit_size;
    const std::uint64_t here = std::uint64_t(entries.size()) * units;
    const std::uint64_t parent_units[] = {here, here + units, here + units, 3};
    for (const std::uint64_t unit : parent_units)
        entries.push_back({std::uint8_t(V5EntryType::FromParent), 0, unit, 0});
    return entries;
}

void write_bits_seeds(SeedWriter& out) {
    using fuzz::BitOperation;
    using fuzz::encode_bit_operation;

    // Scripts over a few data bytes: every operation, requests up to 25 bits, past the end.
    const Bytes data = {0xB4, 0x0F, 0x77, 0x00, 0xFF, 0x5A, 0xC3};
    const std::vector<Bytes> scripts = {
        {encode_bit_operation(BitOperation::Read, 3), encode_bit_operation(BitOperation::Read, 9),
         encode_bit_operation(BitOperation::Read, 4), encode_bit_operation(BitOperation::Peek, 8),
         encode_bit_operation(BitOperation::Read, 1),
         encode_bit_operation(BitOperation::Overran, 0),
         encode_bit_operation(BitOperation::Align, 0)},
        {encode_bit_operation(BitOperation::Peek, 25),
         encode_bit_operation(BitOperation::SkipPeeked, 24),
         encode_bit_operation(BitOperation::Read, 25),
         encode_bit_operation(BitOperation::Position, 0),
         encode_bit_operation(BitOperation::ReadTwice, 7),
         encode_bit_operation(BitOperation::Read, 25), encode_bit_operation(BitOperation::Read, 25),
         encode_bit_operation(BitOperation::Overran, 0),
         encode_bit_operation(BitOperation::Align, 0),
         encode_bit_operation(BitOperation::PeekZero, 0)},
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        Bytes body{std::uint8_t(scripts[i].size())};
        body.insert(body.end(), scripts[i].begin(), scripts[i].end());
        body.insert(body.end(), data.begin(), data.end());
        out.write("script-" + std::to_string(i), with_mode(fuzz::BitsMode::BitReaderScript, body));
    }

    // Huffman-coded code descriptions and codes: real Huffman codec hunks.
    out.write("tree-huffman-text",
              with_mode(fuzz::BitsMode::TreeHuffman,
                        testimg::encode_huffman(testimg::mixed_sample(SMALL_HUNK, 15).data(),
                                                SMALL_HUNK)));
    const Bytes skewed(SMALL_HUNK, 0x41);
    out.write("tree-huffman-one-symbol",
              with_mode(fuzz::BitsMode::TreeHuffman,
                        testimg::encode_huffman(skewed.data(), skewed.size())));

    // Bit-packed maps: the RLE code description with type symbols behind it, and whole maps
    // for each geometry of the made-up image.
    for (int geometry = 0; geometry < fuzz::MAP_V5_GEOMETRIES; ++geometry) {
        const std::uint32_t hunk_size = fuzz::MAP_V5_HUNK_SIZES[geometry];
        const std::uint32_t unit_size = fuzz::MAP_V5_UNIT_SIZES[geometry];
        for (bool shortcuts : {true, false}) {
            const std::vector<V5MapEntry> entries = map_entries(hunk_size, unit_size, 0x1000);
            const Bytes map = testimg::encode_map_v5(entries, 0x1000, hunk_size, unit_size,
                                                     shortcuts);
            const std::string suffix =
                std::to_string(hunk_size) + (shortcuts ? "-shortcuts" : "-explicit");
            out.write("tree-rle-" + suffix,
                      with_mode(fuzz::BitsMode::TreeRle,
                                Bytes(map.begin() + V5_MAP_HEADER_BYTES, map.end())));
            Bytes body(fuzz::MAP_V5_PARAMETER_BYTES);
            fuzz::encode_map_v5_parameters(std::uint32_t(entries.size()), geometry, body.data());
            body.insert(body.end(), map.begin(), map.end());
            out.write("map-v5-" + suffix, with_mode(fuzz::BitsMode::MapV5, body));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTPUT_DIRECTORY\n");
        return 2;
    }
    try {
        const std::filesystem::path root(argv[1]);
        SeedWriter image(root / "image");
        SeedWriter codec(root / "codec");
        SeedWriter bits(root / "bits");
        write_image_seeds(image);
        write_codec_seeds(codec);
        write_bits_seeds(bits);
        std::printf("%d image, %d codec, %d bits seeds in %s\n", image.written(), codec.written(),
                    bits.written(), argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
