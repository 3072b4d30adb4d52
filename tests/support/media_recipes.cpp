// SPDX-License-Identifier: BSD-3-Clause
// Recipes for DVD and hard-disk images: the data cut into hunks, and the metadata that tells
// what kind of medium the image holds.
#include <cstring>
#include <stdexcept>

#include "chd/chd.h"
#include "support/image_builder.h"

namespace testimg {

namespace {

// Turns plain sector data into an ImageRecipe for a DVD or a hard disk. Both builders check their
// arguments and throw before a recipe exists, then set sizes and codec slots by version, and let
// hunks_of cut the data with the hunk size just stored in the recipe. The version also decides how
// the medium is described: a DVD needs a metadata entry, while a hard disk below version 3 carries
// its geometry in recipe fields instead.
constexpr std::uint32_t TAG_DVD = chd::make_tag('D', 'V', 'D', ' ');
constexpr std::uint32_t FIRST_METADATA_VERSION = 3;
constexpr std::uint32_t SLOTTED_VERSION = 5;

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("media recipe: " + why);
}

// `data` in hunks of `hunk_bytes`, the last one zero-padded.
std::vector<Hunk> hunks_of(const Bytes& data, std::size_t hunk_bytes) {
    std::vector<Hunk> hunks;
    // Empty data gives no hunks. With 10240 bytes in 4096-byte hunks, start takes 0, 4096 and
    // 8192; the last round copies the 2048 bytes left, and the zeros set by assign fill the rest.
    for (std::size_t start = 0; start < data.size(); start += hunk_bytes) {
        Hunk hunk;
        hunk.data.assign(hunk_bytes, 0);
        std::memcpy(hunk.data.data(), data.data() + start, std::min(hunk_bytes, data.size() - start));
        hunks.push_back(std::move(hunk));
    }
    return hunks;
}

}  // namespace

ImageRecipe dvd_image_recipe(const Bytes& sectors, std::array<std::uint32_t, 4> compressors,
                             std::uint32_t sectors_per_hunk, std::uint32_t version) {
    if (version < FIRST_METADATA_VERSION || version > SLOTTED_VERSION)
        refuse("a DVD image needs a metadata chain (versions 3 to 5)");
    if (sectors.empty() || sectors.size() % DVD_SECTOR_BYTES != 0 || sectors_per_hunk == 0)
        refuse("a DVD is whole 2048-byte sectors, in hunks of at least one");
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = sectors_per_hunk * DVD_SECTOR_BYTES;
    // Only version 5 gets a unit size and all four codec slots; earlier versions keep slot 0 and
    // drop the others.
    recipe.unit_size = version == SLOTTED_VERSION ? DVD_SECTOR_BYTES : 0;
    recipe.compressors = version == SLOTTED_VERSION ? compressors
                                                    : std::array<std::uint32_t, 4>{compressors[0], 0, 0, 0};
    recipe.metadata.push_back({TAG_DVD, 0x01, {}});
    recipe.hunks = hunks_of(sectors, recipe.hunk_size);
    // The length before padding, so the zeros that fill up a last partial hunk do not count as
    // disc contents.
    recipe.logical_size = sectors.size();
    return recipe;
}

Bytes gddd_text(const DiskGeometry& g) {
    const std::string text = "CYLS:" + std::to_string(g.cylinders) + ",HEADS:" +
                             std::to_string(g.heads) + ",SECS:" + std::to_string(g.sectors) +
                             ",BPS:" + std::to_string(g.bytes_per_sector);
    Bytes bytes(text.begin(), text.end());
    // The closing zero byte is part of the metadata: geometry 4, 1, 8, 512 gives
    // CYLS:4,HEADS:1,SECS:8,BPS:512 and 30 bytes in all.
    bytes.push_back(0);
    return bytes;
}

ImageRecipe hard_disk_image_recipe(const Bytes& data, const DiskGeometry& geometry,
                                   std::array<std::uint32_t, 4> compressors,
                                   std::uint32_t sectors_per_hunk, std::uint32_t version) {
    // Widening the first factor makes the whole product 64-bit. A zero in any field makes the size
    // 0, which is refused even when the data is empty too.
    const std::uint64_t size = std::uint64_t{geometry.cylinders} * geometry.heads *
                               geometry.sectors * geometry.bytes_per_sector;
    if (size == 0 || size != data.size()) refuse("the data is not the disk's size");
    if (version == 0 || version > SLOTTED_VERSION || sectors_per_hunk == 0)
        refuse("no such version, or no sectors in a hunk");
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = sectors_per_hunk * geometry.bytes_per_sector;
    recipe.compressors = version == SLOTTED_VERSION ? compressors
                                                    : std::array<std::uint32_t, 4>{compressors[0], 0, 0, 0};
    if (version < FIRST_METADATA_VERSION) {
        if (version == 1 && geometry.bytes_per_sector != 512) refuse("version 1 has 512-byte sectors");
        recipe.cylinders = geometry.cylinders;
        recipe.heads = geometry.heads;
        recipe.sectors_per_track = geometry.sectors;
        recipe.sectors_per_hunk = sectors_per_hunk;
        recipe.bytes_per_sector = geometry.bytes_per_sector;
    } else {
        recipe.metadata.push_back({chd::TAG_GDDD, 0x01, gddd_text(geometry)});
        recipe.unit_size = version == SLOTTED_VERSION ? geometry.bytes_per_sector : 0;
        recipe.logical_size = size;
    }
    recipe.hunks = hunks_of(data, recipe.hunk_size);
    return recipe;
}

}  // namespace testimg
