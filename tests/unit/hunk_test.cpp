// SPDX-License-Identifier: BSD-3-Clause
// Hunk reading through the public interface: every entry kind of every map form, references
// within the image and into a parent, and the checks on indexes, lengths and CRCs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/codec.h"
#include "support/image_builder.h"
#include "support/memory_source.h"
#include "support/sample_data.h"

using namespace chd;

namespace {

using namespace testimg;

// An image of the builder opened from memory.
struct Opened : MemoryImage {
    // Builds the image from the recipe and opens it at once. The outcome lands in result, so a
    // test checks that before it reads; without a parent the image is opened on its own.
    explicit Opened(const ImageRecipe& recipe, ChdImage* parent = nullptr)
        : MemoryImage(build_image(recipe).bytes, parent) {}
    // Takes finished file bytes, for tests that cut, damage or hand-write an image after or
    // instead of the builder's work.
    explicit Opened(Bytes bytes) : MemoryImage(std::move(bytes)) {}
};

// Common starting point of the recipes. Version 5 states its unit size, one CD frame of 2448
// bytes, while older versions get a CHCD metadata entry instead. The hunk size has to be a whole
// number of units, so version 5 tests with hunks of 4096 bytes replace the unit size afterwards.
ImageRecipe recipe_of(std::uint32_t version, std::uint32_t hunk_size, std::array<std::uint32_t, 4> compressors = {}) {
    ImageRecipe recipe;
    recipe.version = version;
    recipe.hunk_size = hunk_size;
    recipe.unit_size = version == 5 ? 2448 : 0;
    recipe.compressors = compressors;
    if (version < 5) recipe.metadata.push_back({TAG_CHCD, 0, {}});
    return recipe;
}

}  // namespace

TEST(HunkRead, IndexAndImageChecks) {
    ImageRecipe recipe = recipe_of(5, 4096);
    // 4096 is not a multiple of the 2448 that recipe_of sets; with 512 a hunk is exactly 8 units.
    recipe.unit_size = 512;
    recipe.hunks = {data_hunk(mixed_sample(4096, 1)), data_hunk(mixed_sample(4096, 2))};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    EXPECT_EQ(img.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, mixed_sample(4096, 2));
    // Two hunks make 0 and 1 the valid indexes, so 2 is the first one past the end.
    EXPECT_EQ(img.read(2, out), ErrorCode::HunkOutOfRange);
    EXPECT_EQ(image_read_hunk(nullptr, 0, out.data()), ErrorCode::InvalidParameter);
    EXPECT_EQ(image_read_hunk(img.image, 0, nullptr), ErrorCode::InvalidParameter);
}

// One image holds a stored, a pattern, a compressed and two copy entries, so each read goes
// through a different branch for the entry kind.
TEST(HunkRead, Version3EntryKinds) {
    ImageRecipe recipe = recipe_of(3, 16, {CODEC_ZLIB});
    Bytes pattern = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes text(16, 'a');
    Hunk pattern_hunk = data_hunk(pattern, HunkForm::Pattern);
    // The eight pattern bytes sit in the entry's offset field, most significant first: this value
    // unfolds to 01 02 ... 08, and a hunk of 16 bytes repeats it twice.
    pattern_hunk.reference = 0x0102030405060708ull;
    recipe.hunks = {data_hunk(mixed_sample(16, 3), HunkForm::Stored), pattern_hunk,
                  data_hunk(text, HunkForm::Compressed), reference_hunk(HunkForm::CopyHunk, 2),
                  reference_hunk(HunkForm::CopyHunk, 3)};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, mixed_sample(16, 3));
    ASSERT_EQ(img.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, pattern);
    // Hunk 3 copies hunk 2, and hunk 4 copies hunk 3, which is itself a copy. Reading 4 therefore
    // has to follow two links before it reaches the compressed bytes.
    for (std::uint32_t i : {2u, 3u, 4u}) {
        ASSERT_EQ(img.read(i, out), ErrorCode::NoError) << i;
        EXPECT_EQ(out, text) << i;
    }
}

// The images open without error although their copy entries lead nowhere: the targets are judged
// when a hunk is read. A reader that followed the links without a limit would not return from
// hunks 0 and 1.
TEST(HunkRead, CopyChainsThatLoopEndWithInvalidData) {
    for (std::uint32_t version : {3u, 5u}) {
        SCOPED_TRACE(version);
        ImageRecipe recipe = recipe_of(version, 2448 * 2, {version == 5 ? CODEC_CDZL : CODEC_ZLIB});
        recipe.map_shortcuts = false;
        // Hunk 0 names itself, hunks 1 and 2 name each other, and hunk 3 names index 9 in an image
        // of four hunks.
        recipe.hunks = {reference_hunk(HunkForm::CopyHunk, 0), reference_hunk(HunkForm::CopyHunk, 2),
                      reference_hunk(HunkForm::CopyHunk, 1), reference_hunk(HunkForm::CopyHunk, 9)};
        Opened img(recipe);
        ASSERT_EQ(img.result, ErrorCode::NoError);
        Bytes out;
        EXPECT_EQ(img.read(0, out), ErrorCode::InvalidData) << "a hunk that copies itself";
        EXPECT_EQ(img.read(1, out), ErrorCode::InvalidData) << "two hunks copying each other";
        // A target outside the image is reported as a bad index, not as bad data, because the
        // chain ends there instead of looping.
        EXPECT_EQ(img.read(3, out), ErrorCode::HunkOutOfRange);
    }
}

TEST(HunkRead, Version1CompressedHunkUsesSlotZero) {
    ImageRecipe recipe = recipe_of(1, 4096, {CODEC_LEGACY_ZLIB});
    // Version 1 describes its size by disk geometry: 2 x 1 x 8 = 16 sectors at 8 to a hunk give
    // the two hunks below, and 4096 / 8 makes a sector 512 bytes.
    recipe.cylinders = 2;
    recipe.heads = 1;
    recipe.sectors_per_track = 8;
    recipe.sectors_per_hunk = 8;
    // Drops the entry that recipe_of adds below version 5; a version 1 header has no field that
    // could point to metadata.
    recipe.metadata.clear();
    const Bytes text(4096, 'z');
    recipe.hunks = {data_hunk(text, HunkForm::Compressed), data_hunk(mixed_sample(4096, 4), HunkForm::Stored)};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, text);
    ASSERT_EQ(img.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, mixed_sample(4096, 4));
}

TEST(HunkRead, CompressedLengthAgainstBufferAndFile) {
    // A compressed hunk longer than the hunk: unreadable into the compressed-data buffer, but
    // read in place once the file is precached.
    ImageRecipe recipe = recipe_of(3, 4096, {CODEC_ZLIB});
    const Bytes text(4096, 'q');
    Hunk hunk = data_hunk(text, HunkForm::Compressed);
    Bytes stream = encode_deflate(text.data(), text.size());
    stream.resize(4097, 0);  // trailing bytes after the Deflate stream are ignored
    // Setting the payload by hand gives the entry a compressed length of 4097, one byte more than
    // the hunk size of 4096.
    hunk.payload = stream;
    recipe.hunks = {hunk};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    // This read has to come before the precaching, which changes the path the compressed bytes
    // take and would hide the length limit.
    EXPECT_EQ(img.read(0, out), ErrorCode::ReadError);
    ASSERT_EQ(image_precache(img.image), ErrorCode::NoError);
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, text);
}

TEST(HunkRead, CompressedBytesReachingTheEndOfTheFile) {
    ImageRecipe recipe = recipe_of(4, 4096, {CODEC_ZLIB});
    const Bytes text(4096, 'r');
    recipe.hunks = {data_hunk(text, HunkForm::Compressed)};
    BuiltImage built = build_image(recipe);
    // One past the hunk's last compressed byte. The assertion after it keeps the iterator
    // arithmetic of the cut inside the built file.
    const std::uint64_t end = built.layout.hunk_offset[0] + built.layout.hunk_length[0];
    ASSERT_GE(built.bytes.size(), end);
    // Move the metadata away: cut the file right after the hunk's bytes.
    Bytes bytes(built.bytes.begin(), built.bytes.begin() + std::ptrdiff_t(end));
    // Offset plus length equals the file size here, the largest value the bounds check may accept.
    Opened exact(bytes);
    ASSERT_EQ(exact.result, ErrorCode::NoError);
    Bytes out;
    EXPECT_EQ(exact.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, text);
    // One byte less and the same entry reaches past the end. The refusal comes at opening, so no
    // read is attempted.
    bytes.pop_back();
    Opened short_by_one(bytes);
    EXPECT_EQ(short_by_one.result, ErrorCode::InvalidFile) << "the map check refuses data past the end";
}

// The same child recipe is opened twice, alone and with a parent, to show that a map entry of 0
// changes its meaning with the parent's presence.
TEST(HunkRead, Version5WithoutCodecs) {
    ImageRecipe parent_recipe = recipe_of(5, 4096);
    parent_recipe.unit_size = 512;
    // The two samples differ from each other and from the child's, so the bytes read back tell
    // which hunk of which image they came from.
    parent_recipe.hunks = {data_hunk(mixed_sample(4096, 7)), data_hunk(mixed_sample(4096, 8))};
    Opened parent(parent_recipe);
    ASSERT_EQ(parent.result, ErrorCode::NoError);

    ImageRecipe recipe = recipe_of(5, 4096);
    recipe.unit_size = 512;
    recipe.hunks = {data_hunk(mixed_sample(4096, 9)), reference_hunk(HunkForm::Zero, 0)};
    Opened alone(recipe);
    ASSERT_EQ(alone.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(alone.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, Bytes(4096, 0)) << "entry 0 without a parent is a hunk of zeros";
    ASSERT_EQ(alone.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, mixed_sample(4096, 9));

    Opened child(recipe, parent.release());
    ASSERT_EQ(child.result, ErrorCode::NoError);
    ASSERT_EQ(child.read(1, out), ErrorCode::NoError);
    // The parent's hunk is taken by the same index: child hunk 1 gives sample 8, the parent's hunk
    // 1, and not sample 7.
    EXPECT_EQ(out, mixed_sample(4096, 8)) << "entry 0 with a parent is the parent's hunk";
}

// A version 5 image without codecs written byte by byte: hunks of 64 bytes in units of 16,
// map entries 5 and 0. Entry 5 names the 64 bytes at file offset 5 x 64 = 320, whatever the
// unit size; entry 0 is a hunk of zeros.
TEST(HunkRead, Version5WithoutCodecsFromExactBytes) {
    // Layout: header at 0 to 123, two map entries of 4 bytes at 124 to 131, filler from 132 on.
    // Hunk 0 occupies 320 to 383, so it fits in the 400 bytes.
    Bytes file(400, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(&file[8], 124, 4);   // header length
    put_be(&file[12], 5, 4);    // version
    put_be(&file[32], 128, 8);  // logical size: two hunks
    put_be(&file[40], 124, 8);  // map offset, right after the header
    put_be(&file[56], 64, 4);   // hunk size
    put_be(&file[60], 16, 4);   // unit size
    // Entries count in hunk sizes. Read as a count of 16-byte units, 5 would give offset 80,
    // inside the header, and the comparison below would fail.
    put_be(&file[124], 5, 4);   // hunk 0 at position 5
    put_be(&file[128], 0, 4);   // hunk 1 not stored
    // Each filler byte is its distance from 132, modulo 256. Offset 320 holds 188 and offset 383
    // holds 251, so a read that is off by even one byte does not match.
    for (std::size_t i = 0; i < 400 - 132; ++i) file[132 + i] = std::uint8_t(i);
    Opened img(file);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, Bytes(file.begin() + 320, file.begin() + 384));
    ASSERT_EQ(img.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, Bytes(64, 0));
    EXPECT_EQ(img.read(2, out), ErrorCode::HunkOutOfRange);
}

// The CRCs cover the decoded hunk, not the compressed stream. Opening accepts the two entries with
// wrong CRCs; the mismatch shows when those hunks are read.
TEST(HunkRead, Version5StoredAndCompressedAreCrcChecked) {
    ImageRecipe recipe = recipe_of(5, 2448 * 4, {CODEC_CDZL, CODEC_NONE});
    const Bytes a = mixed_sample(2448 * 4, 11);
    const Bytes b = mixed_sample(2448 * 4, 12);
    Hunk bad_stored = data_hunk(b, HunkForm::Stored);
    // Flips the lowest bit of the CRC, while the compressed case flips the highest, 0x8000. A
    // comparison that dropped either end of the 16 bits would let one of them pass.
    bad_stored.crc = std::uint16_t(crc16_ccitt(b.data(), std::uint32_t(b.size())) ^ 1);
    Hunk bad_compressed = data_hunk(a, HunkForm::Compressed);
    bad_compressed.crc = std::uint16_t(crc16_ccitt(a.data(), std::uint32_t(a.size())) ^ 0x8000);
    Hunk slot1 = data_hunk(a, HunkForm::Compressed);
    slot1.slot = 1;
    recipe.hunks = {data_hunk(a, HunkForm::Compressed), data_hunk(b, HunkForm::Stored), bad_stored,
                  bad_compressed, reference_hunk(HunkForm::CopyHunk, 0), reference_hunk(HunkForm::CopyHunk, 4)};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_EQ(out, a);
    ASSERT_EQ(img.read(1, out), ErrorCode::NoError);
    EXPECT_EQ(out, b);
    EXPECT_EQ(img.read(2, out), ErrorCode::DecompressionError);
    EXPECT_EQ(out, b) << "stored bytes are read as they are, then checked";
    EXPECT_EQ(img.read(3, out), ErrorCode::DecompressionError);
    // Hunk 5 names hunk 4, itself a copy, and hunk 0 supplies the bytes.
    ASSERT_EQ(img.read(5, out), ErrorCode::NoError) << "copy chain 5 -> 4 -> 0";
    EXPECT_EQ(out, a);
}

TEST(HunkRead, Version5StoredHunkOfSixteenMiBOrMoreIsReadWhole) {
    // The entry's 24-bit length holds only the low bits of such a hunk size.
    const std::uint32_t hunk_size = (1u << 24) + 4096;
    // The size is 16777216 + 4096 = 16781312, whose low 24 bits are 4096. A reader that trusted
    // the entry's length would fetch just the first 4096 bytes, so for stored hunks the length has
    // to come from the hunk size.
    ImageRecipe recipe = recipe_of(5, hunk_size, {CODEC_ZLIB});
    // The hunk is 4097 units of this size; the preset 2448 would not divide it.
    recipe.unit_size = 4096;
    recipe.hunks = {data_hunk(mixed_sample(hunk_size, 5), HunkForm::Stored)};
    Opened img(recipe);
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    ASSERT_EQ(img.read(0, out), ErrorCode::NoError);
    EXPECT_TRUE(out == mixed_sample(hunk_size, 5));
}

TEST(HunkRead, Version5SlotWithoutCodecIsCodecError) {
    ImageRecipe recipe = recipe_of(5, 2448, {CODEC_CDLZ, CODEC_NONE});
    Hunk hunk = data_hunk(mixed_sample(2448, 1), HunkForm::Compressed);
    // These bytes need not be a valid stream, since slot 1 has no codec to decode them.
    hunk.payload = Bytes{1, 2, 3};
    hunk.slot = 1;
    recipe.hunks = {hunk};
    Opened img(recipe);
    // An empty slot named by a map entry does not stop the image from opening; the error belongs
    // to the hunk that needs the codec.
    ASSERT_EQ(img.result, ErrorCode::NoError);
    Bytes out;
    EXPECT_EQ(img.read(0, out), ErrorCode::CodecError);
}

namespace {

// A parent of four 8-unit hunks and a child that refers to it by unit.
constexpr std::uint32_t UNIT = 2448;
// Units per hunk. A parent of four such hunks covers units 0 to 31, and unit u lies in parent hunk
// u / 8 at unit u % 8.
constexpr std::uint32_t UNITS = 8;

ImageRecipe parent_images_recipe() {
    ImageRecipe recipe = recipe_of(5, UNIT * UNITS, {CODEC_CDZL});
    // Has to equal parent_sha1 in child_recipe, or the child is refused at opening. Tests of the
    // read path rely on this match.
    recipe.sha1[0] = 0x5A;
    // Parent hunk i holds sample 20 + i, which is how the expected bytes are named in the tests
    // below.
    for (std::uint32_t i = 0; i < 4; ++i) recipe.hunks.push_back(data_hunk(mixed_sample(UNIT * UNITS, 20 + i)));
    return recipe;
}

// Makes one child hunk per listed unit, each covering 8 parent units from that one on. A unit that
// is a multiple of 8 maps to one whole parent hunk; another value straddles two.
ImageRecipe child_recipe(std::vector<std::uint64_t> units, bool shortcuts = true) {
    ImageRecipe recipe = recipe_of(5, UNIT * UNITS, {CODEC_CDZL});
    recipe.parent_sha1[0] = 0x5A;
    recipe.map_shortcuts = shortcuts;
    for (std::uint64_t unit : units) recipe.hunks.push_back(reference_hunk(HunkForm::FromParent, unit));
    return recipe;
}

}  // namespace

TEST(HunkRead, ParentReferencesAlignedAndStraddling) {
    // Both settings of map_shortcuts have to read back the same bytes.
    for (bool shortcuts : {true, false}) {
        SCOPED_TRACE(shortcuts);
        Opened parent(parent_images_recipe());
        ASSERT_EQ(parent.result, ErrorCode::NoError);
        // Units 16 (hunk 2 whole), 19 (units 3-7 of hunk 2, then 0-2 of hunk 3), 8, 16, 24.
        Opened child(child_recipe({16, 19, 8, 16, 24}, shortcuts), parent.release());
        ASSERT_EQ(child.result, ErrorCode::NoError);
        Bytes out;
        ASSERT_EQ(child.read(0, out), ErrorCode::NoError);
        EXPECT_EQ(out, mixed_sample(UNIT * UNITS, 22));
        ASSERT_EQ(child.read(1, out), ErrorCode::NoError);
        const Bytes whole = mixed_sample(UNIT * UNITS, 22);
        // Unit 19 is 2 x 8 + 3: the last 5 units of parent hunk 2 come first, then the first 3 of
        // hunk 3 complete the 8.
        Bytes expected(whole.begin() + 3 * UNIT, whole.end());
        const Bytes next = mixed_sample(UNIT * UNITS, 23);
        expected.insert(expected.end(), next.begin(), next.begin() + 3 * UNIT);
        EXPECT_EQ(out, expected);
        for (std::uint32_t i = 2; i < 5; ++i) {
            ASSERT_EQ(child.read(i, out), ErrorCode::NoError);
            // Child hunks 2, 3 and 4 name units 8, 16 and 24, which are parent hunks 1, 2 and 3,
            // hence i - 1.
            EXPECT_EQ(out, mixed_sample(UNIT * UNITS, 20 + (i - 1))) << i;
        }
    }
}

TEST(HunkRead, ParentReferenceFailures) {
    Bytes out;
    {
        // Straddling past the parent's last hunk, and an aligned unit beyond it.
        Opened parent(parent_images_recipe());
        // Unit 27 is 3 x 8 + 3, so its first 5 units exist and the remaining 3 would come from a
        // parent hunk 4. Unit 32 is the start of that same absent hunk. Both pass opening and fail
        // when read.
        Opened child(child_recipe({27, 32}), parent.release());
        ASSERT_EQ(child.result, ErrorCode::NoError);
        EXPECT_EQ(child.read(0, out), ErrorCode::HunkOutOfRange);
        EXPECT_EQ(child.read(1, out), ErrorCode::HunkOutOfRange);
    }
    {
        // A parent of other geometry: the unit arithmetic does not hold.
        ImageRecipe other = parent_images_recipe();
        other.hunk_size = UNIT * 4;
        // The data has to shrink with the hunk size. The digest stays as it was, so the child
        // opens and the differing geometry is met only by the read.
        for (auto& h : other.hunks) h.data.resize(UNIT * 4);
        Opened parent(other);
        ASSERT_EQ(parent.result, ErrorCode::NoError);
        Opened child(child_recipe({8}), parent.release());
        ASSERT_EQ(child.result, ErrorCode::NoError);
        EXPECT_EQ(child.read(0, out), ErrorCode::InvalidParent);
    }
    {
        // Without a parent the image does not open; with a parent of other digests neither.
        Opened alone(child_recipe({8}));
        EXPECT_EQ(alone.result, ErrorCode::RequiresParent);
        ImageRecipe other = parent_images_recipe();
        // One differing byte in the digest is enough for the refusal, although the parent's hunks
        // are the ones the child expects.
        other.sha1[0] = 0x5B;
        Opened parent(other);
        ChdImage* p = parent.release();
        Opened child(child_recipe({8}), p);
        EXPECT_EQ(child.result, ErrorCode::InvalidParent);
    }
}

// ---- The CRC-32 of versions 3 and 4 ------------------------------------------------------

namespace {

// Two CD frames: versions 3 and 4 with a CD metadata entry have units of 2448 bytes, which a
// version 5 child must share to refer to them by unit.
constexpr std::uint32_t CRC_HUNK = 2 * UNIT;
// Shared by changed() and in_hunk(), so that a stored hunk damaged in the file reads back exactly
// as changed(data). Moving one without the other would break the expected bytes.
constexpr std::size_t CHANGED_BYTE = 100;

// Works on its own copy; the caller's bytes stay intact and can still serve as the original.
Bytes changed(Bytes bytes) {
    bytes[CHANGED_BYTE] ^= 0x01;
    return bytes;
}

// Marks the entry as having no CRC to check, which turns an expected DecompressionError into a
// successful read of the altered bytes.
Hunk without_crc(Hunk hunk) {
    hunk.no_crc = true;
    return hunk;
}

std::uint32_t crc32_of(const Bytes& bytes) {
    return std::uint32_t(crc32(0L, bytes.data(), uInt(bytes.size())));
}

// Flips one bit of the byte at the offset the layout gives, if any.
using Damage = std::function<std::optional<std::uint64_t>(const Layout&)>;

// The index is captured by value because the returned function runs after this call has ended.
Damage in_hunk(std::size_t hunk) {
    return [hunk](const Layout& layout) { return layout.hunk_offset[hunk] + CHANGED_BYTE; };
}

const Damage nothing = [](const Layout&) { return std::nullopt; };

// The bit is flipped after the image is built, so the CRC in the map still describes the undamaged
// data. Damage that returns no offset leaves the file as built.
Bytes damaged(const ImageRecipe& recipe, const Damage& damage) {
    BuiltImage built = build_image(recipe);
    if (const auto offset = damage(built.layout)) built.bytes[*offset] ^= 0x01;
    return built.bytes;
}

}  // namespace

TEST(HunkRead, Version3And4EntriesAreCheckedAgainstTheirCrc32) {
    const Bytes data = mixed_sample(CRC_HUNK, 61);
    // A stream the codec decodes without complaint, to bytes other than the entry describes.
    Hunk other_bytes = data_hunk(data, HunkForm::Compressed);
    // The payload is replaced but the hunk's data is not, so the entry's CRC belongs to the
    // original bytes. The temporary from changed() lives until the end of this statement, long
    // enough for the encoder to read it.
    other_bytes.payload = encode_deflate(changed(data).data(), CRC_HUNK);
    Hunk wrong_copy = reference_hunk(HunkForm::CopyHunk, 1);
    // The copied hunk passes its own check, so only a check of the copy entry itself can find this
    // wrong bit.
    wrong_copy.crc32 = crc32_of(data) ^ 1;
    const Hunk copy = reference_hunk(HunkForm::CopyHunk, 1);
    const Hunk stored = data_hunk(data, HunkForm::Stored);
    const Hunk pattern = reference_hunk(HunkForm::Pattern, 0x0102030405060708);
    // The last byte of the pattern, in the first map entry's offset field: 08 becomes 09.
    const Damage in_pattern = [](const Layout& layout) { return layout.map_offset + 7; };
    Bytes changed_pattern(CRC_HUNK);
    // Expected bytes of the damaged pattern: positions 0 to 6 of every eight give 1 to 7, and
    // position 7 gives 9 instead of 8.
    for (std::size_t i = 0; i < changed_pattern.size(); ++i)
        changed_pattern[i] = std::uint8_t(i % 8 == 7 ? 9 : i % 8 + 1);

    struct Case {
        const char* what;
        std::vector<Hunk> hunks;  // hunk 0 is read
        Damage damage;
        ErrorCode expected;
        Bytes read_as;  // with NoError
    };
    const Case cases[] = {
        {"stored, a byte changed in the file", {stored}, in_hunk(0), ErrorCode::DecompressionError, {}},
        {"the same, NoCrc", {without_crc(stored)}, in_hunk(0), ErrorCode::NoError, changed(data)},
        {"compressed, decoding to a changed byte", {other_bytes}, nothing,
         ErrorCode::DecompressionError, {}},
        {"the same, NoCrc", {without_crc(other_bytes)}, nothing, ErrorCode::NoError, changed(data)},
        {"copy of a hunk whose byte changed", {copy, stored}, in_hunk(1),
         ErrorCode::DecompressionError, {}},
        {"the same, NoCrc on the copy", {without_crc(copy), stored}, in_hunk(1), ErrorCode::NoError,
         changed(data)},
        {"copy whose own CRC is wrong, of an intact hunk", {wrong_copy, stored}, nothing,
         ErrorCode::DecompressionError, {}},
        {"pattern, a byte changed in its entry", {pattern}, in_pattern,
         ErrorCode::DecompressionError, {}},
        {"the same, NoCrc", {without_crc(pattern)}, in_pattern, ErrorCode::NoError, changed_pattern},
    };
    for (std::uint32_t version : {3u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + c.what);
            ImageRecipe recipe = recipe_of(version, CRC_HUNK, {CODEC_ZLIB});
            recipe.hunks = c.hunks;
            Bytes out;
            // Where damage is applied, the undamaged image is read first, which shows that the
            // failure comes from the flipped bit and not from the recipe. The other cases carry
            // their mismatch in the recipe and have no intact form to compare.
            if (c.damage(build_image(recipe).layout)) {
                Opened intact(recipe);
                ASSERT_EQ(intact.result, ErrorCode::NoError);
                EXPECT_EQ(intact.read(0, out), ErrorCode::NoError) << "before the damage";
            }
            Opened img(damaged(recipe, c.damage));
            // Opening has to succeed even for damaged files; the hunk CRCs come into play on
            // reading.
            ASSERT_EQ(img.result, ErrorCode::NoError);
            EXPECT_EQ(img.read(0, out), c.expected);
            if (c.expected == ErrorCode::NoError) {
                EXPECT_EQ(out, c.read_as);
            }
        }
    }
}

// Two checks can refuse such a read: the parent's entry checks the parent's bytes, then a version
// 4 child entry checks what it received. NoCrc on the child lifts the second check and leaves the
// first.
TEST(HunkRead, ParentReferencesOfVersion4AreCheckedOnBothSides) {
    const Bytes p0 = mixed_sample(CRC_HUNK, 62), p1 = mixed_sample(CRC_HUNK, 63);
    ImageRecipe parent = recipe_of(4, CRC_HUNK, {CODEC_ZLIB});
    parent.sha1[0] = 0x5A;
    parent.hunks = {data_hunk(p0, HunkForm::Stored), data_hunk(p1, HunkForm::Stored)};
    const Hunk to_p0 = reference_hunk(HunkForm::FromParent, 0, p0);
    // The third argument supplies the bytes the entry claims to describe. Here they differ by one
    // bit from what the parent really holds, while the parent itself is intact.
    const Hunk to_changed_p0 = reference_hunk(HunkForm::FromParent, 0, changed(p0));

    struct Case {
        const char* what;
        std::uint32_t child_version;
        Hunk hunk;
        Damage parent_damage;
        ErrorCode expected;
    };
    // Version 5 refers to parent units (two to a hunk): unit 0 is parent hunk 0, unit 1
    // straddles hunks 0 and 1. Its entries carry no CRC; the parent checks its own.
    const Case cases[] = {
        {"the parent's hunk as the entry describes it", 4, to_p0, nothing, ErrorCode::NoError},
        {"the parent's hunk differs from what the entry describes", 4, to_changed_p0, nothing,
         ErrorCode::DecompressionError},
        {"the same, NoCrc", 4, without_crc(to_changed_p0), nothing, ErrorCode::NoError},
        {"a parent hunk with a changed byte fails its own entry", 4, without_crc(to_p0), in_hunk(0),
         ErrorCode::DecompressionError},
        {"version 5, aligned unit of a changed parent hunk", 5,
         reference_hunk(HunkForm::FromParent, 0), in_hunk(0), ErrorCode::DecompressionError},
        {"version 5, straddling unit into a changed parent hunk", 5,
         reference_hunk(HunkForm::FromParent, 1), in_hunk(1), ErrorCode::DecompressionError},
        {"version 5, aligned unit of an intact parent hunk", 5,
         reference_hunk(HunkForm::FromParent, 0), in_hunk(1), ErrorCode::NoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened opened_parent(damaged(parent, c.parent_damage));
        ASSERT_EQ(opened_parent.result, ErrorCode::NoError);
        ImageRecipe child = recipe_of(c.child_version, CRC_HUNK, {CODEC_ZLIB});
        // Version 4 announces its parent by a header flag. Version 5 has no such flag and is
        // recognised by a parent digest that is set.
        child.flags = c.child_version < 5 ? HeaderFlag::HasParent : 0;
        child.parent_sha1[0] = 0x5A;
        child.hunks = {c.hunk};
        Opened img(child, opened_parent.release());
        ASSERT_EQ(img.result, ErrorCode::NoError);
        Bytes out;
        EXPECT_EQ(img.read(0, out), c.expected);
        if (c.expected == ErrorCode::NoError) {
            // Each case that succeeds reads parent hunk 0 whole. In the last one the damage sits
            // in hunk 1, which an aligned unit 0 does not touch.
            EXPECT_EQ(out, p0);
        }
    }
}
