// SPDX-License-Identifier: BSD-3-Clause
#include "support/sweep_images.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "codecs/codec.h"
#include "support/sample_data.h"

namespace testimg {

using namespace chd;

namespace {

// Builds the sweep table by describing each image as a recipe, encoding it and keeping the bytes
// its hunks must read as. Contents come from seeded or computed samples, so the images do not
// change between runs. The builders go through sweep_image_of, which takes the expected bytes from
// the recipe's own hunks, except for the child: its references read from a separate parent, so its
// expected bytes are put together by hand.
constexpr std::uint32_t HUNK = 4096;
constexpr std::uint32_t CD_FRAMES_PER_HUNK = 4;

// 16-bit stereo samples of two tones, little-endian: what FLAC is made for.
Bytes audio_sample(std::size_t length, double pitch) {
    Bytes bytes(length);
    // Only whole 4-byte stereo samples are written; up to 3 bytes left over at the end stay zero.
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        const double t = double(i / 4);
        // The peaks of 9000 and 7000 fit in 16 signed bits. Going on to uint16_t keeps the bit
        // pattern and makes the shift work on a non-negative value: -2 becomes 0xFFFE and is
        // stored as FE FF.
        const auto left = std::uint16_t(std::int16_t(9000.0 * std::sin(t * pitch)));
        const auto right = std::uint16_t(std::int16_t(7000.0 * std::sin(t * pitch * 1.5 + 1.0)));
        bytes[i] = std::uint8_t(left & 0xFF);
        bytes[i + 1] = std::uint8_t(left >> 8);
        bytes[i + 2] = std::uint8_t(right & 0xFF);
        bytes[i + 3] = std::uint8_t(right >> 8);
    }
    return bytes;
}

// Gives the right expectation only when each hunk of the recipe carries its full contents, copies
// and patterns included.
std::vector<Bytes> data_of(const ImageRecipe& recipe) {
    std::vector<Bytes> hunks;
    for (const Hunk& hunk : recipe.hunks) hunks.push_back(hunk.data);
    return hunks;
}

SweepImage sweep_image_of(std::string name, const ImageRecipe& recipe) {
    return SweepImage{std::move(name), build_image(recipe).bytes, data_of(recipe), {},
                      recipe.compressors};
}

ImageRecipe v5_recipe() {
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = HUNK;
    // A hunk is 4096 / 512 = 8 units; the parent references in child_sweep_image are counted in
    // these units.
    recipe.unit_size = 512;
    return recipe;
}

}  // namespace

SweepImage v5_sweep_image(const std::string& name, std::uint32_t codec) {
    ImageRecipe recipe = v5_recipe();
    recipe.compressors = {codec, 0, 0, 0};
    recipe.metadata.push_back({make_tag('T', 'E', 'S', 'T'), 0x01, mixed_sample(40, 1)});
    recipe.metadata.push_back({make_tag('M', 'O', 'R', 'E'), 0x00, mixed_sample(24, 2)});
    for (std::uint32_t i = 0; i < 3; ++i) {
        // The pitch or seed changes with i, so the three hunks differ and one read in place of
        // another shows up.
        const Bytes data =
            codec == CODEC_FLAC ? audio_sample(HUNK, 0.01 + 0.02 * i) : mixed_sample(HUNK, 10 + i);
        recipe.hunks.push_back(
            data_hunk(data, codec == CODEC_NONE ? HunkForm::Stored : HunkForm::Compressed));
    }
    return sweep_image_of("v5 " + name, recipe);
}

SweepImage four_slot_sweep_image() {
    ImageRecipe recipe = v5_recipe();
    recipe.compressors = {CODEC_LZMA, CODEC_ZLIB, CODEC_HUFF, CODEC_FLAC};
    recipe.metadata.push_back({make_tag('T', 'E', 'S', 'T'), 0x01, mixed_sample(40, 3)});
    for (int slot = 0; slot < 4; ++slot) {
        const Bytes data =
            slot == 3 ? audio_sample(HUNK, 0.05) : mixed_sample(HUNK, 80 + std::uint32_t(slot));
        // Hunk and slot numbers match, so the order of the compressors above matters: slot 3 has
        // to stay FLAC, as hunk 3 is the one holding tones.
        recipe.hunks.push_back(data_hunk(data, HunkForm::Compressed, slot));
    }
    return sweep_image_of("v5 four codecs in four slots", recipe);
}

SweepImage cd_sweep_image(const std::string& name, std::uint32_t codec, bool subcode) {
    const bool audio = codec == CODEC_CDFL;
    Bytes frames;
    for (std::uint32_t lba = 0; lba < 3 * CD_FRAMES_PER_HUNK; ++lba) {
        // Adding 1 keeps the pitch of frame 0 above zero; at pitch 0 both channels would be
        // constant.
        const Bytes user =
            audio ? audio_sample(2352, 0.003 * (lba + 1)) : mixed_sample(2048, 30 + lba);
        Bytes frame = cd_frame(audio ? SectorMode::Audio : SectorMode::Mode1, lba, user.data());
        // The first 2352 bytes of a frame are the sector and the rest is subcode, so only the
        // subcode is cleared.
        if (!subcode) std::fill(frame.begin() + 2352, frame.end(), std::uint8_t{0});
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ImageRecipe recipe = cd_image_recipe(frames, audio ? "AUDIO" : "MODE1_RAW", {codec, 0, 0, 0},
                                         CD_FRAMES_PER_HUNK);
    for (Hunk& hunk : recipe.hunks) hunk.form = HunkForm::Compressed;
    return sweep_image_of("v5 " + name + (subcode ? " with subcode" : " without subcode"), recipe);
}

SweepImage disk_sweep_image(std::uint32_t version, std::uint32_t codec) {
    Bytes data;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const Bytes hunk = mixed_sample(HUNK, 50 + i);
        data.insert(data.end(), hunk.begin(), hunk.end());
    }
    // The geometry has to match the data or the recipe is refused: 4 * 1 * 8 * 512 = 16384 bytes,
    // which is four hunks of 8 sectors.
    ImageRecipe recipe =
        hard_disk_image_recipe(data, DiskGeometry{4, 1, 8, 512}, {codec, 0, 0, 0}, 8, version);
    recipe.hunks[0].form = HunkForm::Compressed;
    recipe.hunks[1].form = HunkForm::Stored;
    recipe.hunks[2].form = HunkForm::Compressed;
    if (version >= 3) {
        // Replaces the hunk cut from the data. The bytes of hunk 0 are passed along so that
        // data_of still finds what the copy must read as.
        recipe.hunks[2] = reference_hunk(HunkForm::CopyHunk, 0, recipe.hunks[0].data);
        Hunk pattern;
        pattern.form = HunkForm::Pattern;
        pattern.reference = 0x0102030405060708;
        // The reference value written out from its highest byte: 01 02 up to 08, then 01 again at
        // byte 8, 512 times over.
        for (std::uint32_t i = 0; i < HUNK; ++i) pattern.data.push_back(std::uint8_t(1 + i % 8));
        recipe.hunks[3] = pattern;
    }
    return sweep_image_of("v" + std::to_string(version) + " hard disk", recipe);
}

SweepImage child_sweep_image() {
    ImageRecipe parent = v5_recipe();
    parent.compressors = {CODEC_ZLIB, 0, 0, 0};
    parent.sha1[0] = 0x5A;
    for (std::uint32_t i = 0; i < 3; ++i)
        parent.hunks.push_back(data_hunk(mixed_sample(HUNK, 60 + i)));
    const std::vector<Bytes> p = data_of(parent);

    // Copying the parent first gives the child the same version, hunk and unit sizes and codecs.
    // Its own hash is then cleared, and parent_sha1 takes the parent's hash, so the two must be
    // kept equal.
    ImageRecipe child = parent;
    child.sha1 = {};
    child.parent_sha1 = parent.sha1;
    child.metadata.push_back({make_tag('T', 'E', 'S', 'T'), 0x01, mixed_sample(30, 71)});
    const Bytes own = mixed_sample(HUNK, 70);
    // Unit 8 is parent hunk 1, unit 4 the second half of hunk 0 and the first of hunk 1.
    child.hunks = {reference_hunk(HunkForm::FromParent, 8), data_hunk(own, HunkForm::Compressed),
                   reference_hunk(HunkForm::FromParent, 4),
                   reference_hunk(HunkForm::FromParent, 16)};
    // Starting at unit 4 means byte 2048: the last 2048 bytes of parent hunk 0, then the first
    // 2048 of hunk 1.
    Bytes straddle(p[0].begin() + HUNK / 2, p[0].end());
    straddle.insert(straddle.end(), p[1].begin(), p[1].begin() + HUNK / 2);
    // The expected hunks follow the order of child.hunks. The last one, unit 16, is byte 8192 and
    // so parent hunk 2.
    return SweepImage{"v5 child with its parent", build_image(child).bytes,
                      {p[1], own, straddle, p[2]}, build_image(parent).bytes, child.compressors};
}

std::vector<SweepImage> every_sweep_image() {
    std::vector<SweepImage> images;
    // The first element is spelled std::pair to fix the list's element type; the bare braces after
    // it convert to that type.
    for (const auto& [name, codec] : {std::pair{"zlib", CODEC_ZLIB}, {"lzma", CODEC_LZMA},
                                      {"huff", CODEC_HUFF}, {"flac", CODEC_FLAC},
                                      {"zstd", CODEC_ZSTD}, {"uncompressed", CODEC_NONE}})
        images.push_back(v5_sweep_image(name, codec));
    for (bool subcode : {true, false})
        for (const auto& [name, codec] : {std::pair{"cdzl", CODEC_CDZL}, {"cdlz", CODEC_CDLZ},
                                          {"cdzs", CODEC_CDZS}, {"cdfl", CODEC_CDFL}})
            images.push_back(cd_sweep_image(name, codec, subcode));
    images.push_back(four_slot_sweep_image());
    images.push_back(child_sweep_image());
    // The codec constant has to suit the version, since disk_sweep_image puts it into slot 0
    // unchanged.
    images.push_back(disk_sweep_image(1, CODEC_LEGACY_ZLIB));
    images.push_back(disk_sweep_image(2, CODEC_LEGACY_ZLIB));
    images.push_back(disk_sweep_image(3, CODEC_LEGACY_ZLIB_PLUS));
    images.push_back(disk_sweep_image(4, CODEC_ZLIB));
    return images;
}

}  // namespace testimg
