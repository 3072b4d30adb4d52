// SPDX-License-Identifier: BSD-3-Clause
// chdiso's refusals, run as a user runs it: a wrong number of arguments (status 2), inputs that
// do not open as images, and images or track descriptions that the converter does not take
// (status 20). In every case nothing may be created: the temporary directory must hold only
// the input afterwards. Each image case starts from one valid image and changes one thing, and
// the valid image itself is shown to convert, so that a refusal cannot come from a broken base.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace {

using namespace e2e;
using testimg::HunkForm;
using testimg::ImageRecipe;
using testimg::MetadataEntry;

// Ten frames do not fill whole hunks of 4: they take three hunks, which have room for 12 frames.
// The last hunk therefore carries padding, and a track text may overstate the frames by two before
// it passes the end of the hunks.
constexpr std::size_t TRACK_FRAMES = 10;
constexpr std::uint32_t FRAMES_PER_HUNK = 4;

// Built on the first call and shared by every later one, so the recipes and the expected output of
// the base conversion come from the same bytes. The reference stays valid until the program ends.
const Bytes& track_frames() {
    static const Bytes frames = patterned_frames(TRACK_FRAMES, 7);
    return frames;
}

// The valid base image: version 5 without codecs, MODE1_RAW, 10 frames in hunks of 4.
ImageRecipe valid_recipe() { return stored_track(track_frames(), "MODE1_RAW", FRAMES_PER_HUNK); }

// For entries that hold text and carry the flag value 0x01. Cases that need another flag value, or
// a payload of raw or zero bytes, build the MetadataEntry by hand instead.
MetadataEntry entry(const char* tag_name, const std::string& data) {
    return {tag(tag_name), 0x01, text(data)};
}

// The refused CHT2 texts are mostly this one with a single field altered. If the converter stopped
// taking this form, those cases would still pass, but for the wrong reason.
constexpr char VALID_CHT2[] =
    "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0";
// Besides being the base for CHTR-only cases, this stands beside a bad CHT2 entry as a usable
// alternative, to show that the converter does not turn to it.
constexpr char VALID_CHTR[] = "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10";

// The base image's hunks cut again at `hunk_size` bytes.
void rehunk(ImageRecipe& recipe, std::uint32_t hunk_size) {
    // The bytes come from track_frames(), not from the recipe's present hunks, so this suits only
    // recipes made from those frames. `hunk_size` must not be 0, or the loop below would never
    // advance.
    const Bytes& frames = track_frames();
    recipe.hunk_size = hunk_size;
    recipe.hunks.clear();
    // With 2448-byte frames the data is 24480 bytes. At 4 * 2448 + 16 = 9808 bytes per hunk, the
    // starts are 0, 9808 and 19616, and the copies are 9808, 9808 and 4864 bytes long.
    for (std::size_t start = 0; start < frames.size(); start += hunk_size) {
        testimg::Hunk hunk;
        hunk.form = HunkForm::Stored;
        // Filled to full size first, so the last hunk keeps zeros after its shorter copy and every
        // hunk has the size the recipe states.
        hunk.data.assign(hunk_size, 0);
        const std::size_t length = std::min<std::size_t>(hunk_size, frames.size() - start);
        std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(start), length, hunk.data.begin());
        recipe.hunks.push_back(std::move(hunk));
    }
    // Counts the padding of the last hunk too: three hunks of 9808 bytes give 29424, not the 24480
    // bytes of frames.
    recipe.logical_size = std::uint64_t{hunk_size} * recipe.hunks.size();
}

// The refusals below must come from the converter's own checks, not from the image failing to
// open: the library opens every one of these images.
bool opens_as_image(const std::string& path) {
    ChdImage* image = nullptr;
    if (image_open_path(path.c_str(), OpenMode::Read, nullptr, &image) != ErrorCode::NoError)
        return false;
    // Only the success of the open matters, so the handle is released before the converter is run
    // on the same path.
    image_close(image);
    return true;
}

// The comparison is exact: a missing name fails as well as an extra one, and several names would
// have to be listed in the order entries() returns them.
void expect_only(const TempDir& dir, const std::vector<std::string>& names) {
    EXPECT_EQ(dir.entries(), names) << "files were created or removed";
}

TEST(ConverterArguments, BaseImageConverts) {
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", valid_recipe());
    ASSERT_EQ(convert(input, dir / "out.iso"), EXIT_CONVERTED);
    // A raw Mode 1 sector has 12 sync bytes and 4 header bytes before its user data, hence the 16.
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers.
    EXPECT_TRUE(read_bytes(dir / "out.iso") == user_data(track_frames(), 16, TRACK_FRAMES));
}

TEST(ConverterArguments, WrongCountGivesTwoAndCreatesNothing) {
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", valid_recipe());
    // The counts are 0, 1, 3 and 4, on both sides of the two arguments that a conversion takes.
    // The input is a valid image, so only the count can be at fault.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {input},
        {input, dir / "out.iso", dir / "extra.iso"},
        {input, dir / "out.iso", dir / "out.iso", dir / "out.iso"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        EXPECT_EQ(run_chdiso(args), EXIT_USAGE);
        expect_only(dir, {"in.chd"});
    }
}

// Inputs that cannot be opened, or that open as a file but not as an image.
TEST(ConverterInput, UnopenableInputsGiveTwentyAndNoOutput) {
    // The truncated and patched cases are all cut from this one build, and each works on its own
    // copy.
    const Bytes valid = testimg::build_image(valid_recipe()).bytes;
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;  // creates the input at path
    };
    // The returned function keeps its own copy of the bytes, because it runs in the loop below,
    // long after the argument is gone.
    auto bytes_of = [](Bytes b) { return [b](const std::string& p) { testimg::write_file(p, b); }; };
    // Overwrites one byte of the finished file. The magic fills bytes 0 to 7, and the version is a
    // big-endian 32-bit number in bytes 12 to 15, so writing 6 at offset 15 turns version 5 into
    // version 6.
    auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes b = valid;
        b[offset] = value;
        return bytes_of(b);
    };
    // Changes the recipe before the image is built, unlike patched(), which edits the built bytes.
    auto image_of = [](std::function<void(ImageRecipe&)> change) {
        return [change](const std::string& p) {
            ImageRecipe recipe = valid_recipe();
            change(recipe);
            testimg::write_file(p, testimg::build_image(recipe).bytes);
        };
    };
    // A version 5 header is 124 bytes long: 16 bytes stop right after the version field, and 100
    // stop inside the rest of the header.
    const Case cases[] = {
        {"no such file", [](const std::string&) {}},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"an empty file", bytes_of({})},
        {"only the first 16 header bytes", bytes_of(Bytes(valid.begin(), valid.begin() + 16))},
        {"the header cut short", bytes_of(Bytes(valid.begin(), valid.begin() + 100))},
        {"a wrong magic", patched(0, 'm')},
        {"the last magic byte wrong", patched(7, 'd')},
        {"version 6", patched(15, 6)},
        {"version 5 that needs a parent (parent SHA-1 set)",
         image_of([](ImageRecipe& s) { s.parent_sha1[19] = 1; })},
        {"version 3 that needs a parent (HasParent flag)",
         image_of([](ImageRecipe& s) {
             // This assignment replaces the whole recipe, so the flag and the parent MD5 must be
             // set after it.
             s = stored_track(track_frames(), "MODE1_RAW", FRAMES_PER_HUNK, 3);
             s.flags = HeaderFlag::HasParent;
             s.parent_md5[0] = 1;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir / "in.chd");
        // Taken after the input is made and before the converter runs, because the expected
        // listing differs by case: with "no such file" the directory is empty.
        const std::vector<std::string> before = dir.entries();
        EXPECT_EQ(convert(dir / "in.chd", dir / "out.iso"), EXIT_INPUT);
        expect_only(dir, before);
    }
}

// One table row: `what` labels a failure, and `change` edits a fresh valid recipe in place.
struct Refusal {
    const char* what;
    std::function<void(ImageRecipe&)> change;
};

// Replaces the whole metadata list, so the given text is the image's only entry. The text is
// captured by copy since the table's arguments are temporaries.
std::function<void(ImageRecipe&)> track_text(const std::string& cht2_text) {
    return [cht2_text](ImageRecipe& s) { s.metadata = {entry("CHT2", cht2_text)}; };
}

// Also replaces the whole list; an empty one leaves the image without metadata.
std::function<void(ImageRecipe&)> metadata(std::vector<MetadataEntry> entries) {
    return [entries](ImageRecipe& s) { s.metadata = entries; };
}

// Every field except the type matches VALID_CHT2, so a refusal can only be due to the type name.
std::function<void(ImageRecipe&)> track_type(const std::string& type) {
    return track_text("TRACK:1 TYPE:" + type +
                      " SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0");
}

// A CHT2 text padded with spaces before "POSTGAP:" so that its digit is byte `index`.
std::string cht2_with_postgap_digit_at(std::size_t index) {
    const std::string head =
        "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 PGSUB:RW ";
    const std::string tail = "POSTGAP:0";
    // `head` has 77 characters and `tail` 9, so index 511 needs 512 - 77 - 9 = 426 spaces and
    // gives a text of 512 bytes. Its first 511 bytes end in "POSTGAP:" with no digit. An index
    // below 85 would make the unsigned subtraction wrap around.
    return head + std::string(index + 1 - head.size() - tail.size(), ' ') + tail;
}

// The table is filled before main, but the `change` functions run only inside the test. Each row
// gets its own recipe, so their order does not matter. FRAMES:13 is the smallest count beyond the
// 12 frames that three hunks hold.
const Refusal REFUSALS[] = {
    // Geometry
    {"unit size 512", [](ImageRecipe& s) { s.unit_size = 512; }},
    {"version 4 hard-disk image: its geometry text gives 512-byte units",
     [](ImageRecipe& s) {
         // A version 4 header has no unit size field, so the size has to be worked out from
         // metadata. The track entry stays in the list behind GDDD, which leaves the geometry text
         // as the only difference.
         s = stored_track(track_frames(), "MODE1_RAW", FRAMES_PER_HUNK, 4);
         s.metadata.insert(s.metadata.begin(), entry("GDDD", "CYLS:10,HEADS:4,SECS:8,BPS:512"));
     }},
    {"version 2 image with 2448-byte sectors: no metadata chain, so no track",
     [](ImageRecipe& s) {
         // `s` is reset on the next line, so the copy is what keeps the hunks available for the
         // new recipe.
         const ImageRecipe base = s;
         s = ImageRecipe{};
         s.version = 2;
         // Here the hunk size is given as sector size times sectors per hunk, 2448 * 4 = 9792
         // bytes, which matches the hunks carried over from the base.
         s.bytes_per_sector = FRAME_BYTES;
         s.sectors_per_hunk = FRAMES_PER_HUNK;
         s.hunks = base.hunks;
     }},
    {"hunk size not a multiple of 2448", [](ImageRecipe& s) { rehunk(s, 4 * FRAME_BYTES + 16); }},
    // Metadata
    {"no metadata at all", metadata({})},
    {"no track entry, only CHCD", metadata({{tag("CHCD"), 0, Bytes(16, 0)}})},
    {"CHT2 with seven fields, beside a valid CHTR (no fallback)",
     metadata({entry("CHT2",
                     "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 PGSUB:RW"),
               entry("CHTR", VALID_CHTR)})},
    {"CHT2 in the CHTR form, beside a valid CHTR", metadata({entry("CHT2", VALID_CHTR),
                                                             entry("CHTR", VALID_CHTR)})},
    {"CHT2 with its fields in another order",
     track_text("TYPE:MODE1_RAW TRACK:1 SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                "POSTGAP:0")},
    {"CHT2 with a non-numeric frame count",
     track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:ten PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                "POSTGAP:0")},
    {"CHT2 of an empty text", metadata({{tag("CHT2"), 1, Bytes{}}})},
    {"CHT2 whose last field lies in byte 512, beyond the 511 bytes read",
     track_text(cht2_with_postgap_digit_at(511))},
    {"a second CHT2 entry", metadata({entry("CHT2", VALID_CHT2), entry("CHT2", VALID_CHT2)})},
    {"a second CHT2 entry after other metadata",
     metadata({entry("CHT2", VALID_CHT2), {tag("CHCD"), 0, Bytes(16, 0)},
               entry("CHT2",
                     "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:AUDIO PGSUB:RW "
                     "POSTGAP:0")})},
    {"CHTR with three fields", metadata({entry("CHTR", "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE")})},
    {"a second CHTR entry", metadata({entry("CHTR", VALID_CHTR), entry("CHTR", VALID_CHTR)})},
    // Type
    {"type AUDIO", track_type("AUDIO")},
    {"type MODE1_RAWX (a known type with a suffix)", track_type("MODE1_RAWX")},
    {"type MODE2_RAW_", track_type("MODE2_RAW_")},
    {"type mode1_raw (lower case)", track_type("mode1_raw")},
    {"type MODE1/2048", track_type("MODE1/2048")},
    {"type MODE2", track_type("MODE2")},
    {"type MODE2_FORM2", track_type("MODE2_FORM2")},
    {"type MODE2_FORM_MIX", track_type("MODE2_FORM_MIX")},
    {"type MODE (a prefix of the known names)", track_type("MODE")},
    {"type of 64 characters", track_type("MODE1_RAW" + std::string(55, 'X'))},
    // Track
    {"track number 2", track_text("TRACK:2 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 "
                                  "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"track number 0", track_text("TRACK:0 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 "
                                  "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"track number -1", track_text("TRACK:-1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 "
                                   "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"track number 2 in a CHTR-only image",
     metadata({entry("CHTR", "TRACK:2 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10")})},
    {"FRAMES 0", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:0 PREGAP:0 PGTYPE:MODE1 "
                            "PGSUB:RW POSTGAP:0")},
    {"FRAMES -1", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:-1 PREGAP:0 PGTYPE:MODE1 "
                             "PGSUB:RW POSTGAP:0")},
    {"FRAMES -400000", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:-400000 PREGAP:0 "
                                  "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"PREGAP 150", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:150 "
                              "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"PREGAP -1", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:-1 "
                             "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"POSTGAP 2", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 "
                             "PGTYPE:MODE1 PGSUB:RW POSTGAP:2")},
    {"more frames than the logical size holds",
     track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:13 PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                "POSTGAP:0")},
    // Numbers past 32 bits, each of which would read as the valid value if taken modulo 2^32
    {"FRAMES 2^32 + 10", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4294967306 "
                                    "PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"FRAMES 2^32 + 10 in a CHTR-only image",
     metadata({entry("CHTR", "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4294967306")})},
    {"track number 2^32 + 1", track_text("TRACK:4294967297 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 "
                                         "PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"PREGAP 2^32", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:4294967296 "
                               "PGTYPE:MODE1 PGSUB:RW POSTGAP:0")},
    {"POSTGAP -2^32", track_text("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 "
                                 "PGTYPE:MODE1 PGSUB:RW POSTGAP:-4294967296")},
};

TEST(ConverterRefusal, RefusedImageGivesTwentyAndNoOutput) {
    for (const Refusal& refusal : REFUSALS) {
        SCOPED_TRACE(refusal.what);
        TempDir dir;
        ImageRecipe recipe = valid_recipe();
        refusal.change(recipe);
        const std::string input = write_image(dir, "in.chd", recipe);
        // Status 20 also stands for an input that does not open, so the status alone could not
        // tell the two apart. A failure here is reported without skipping the conversion.
        EXPECT_TRUE(opens_as_image(input));
        EXPECT_EQ(convert(input, dir / "out.iso"), EXIT_INPUT);
        expect_only(dir, {"in.chd"});
    }
}

// A refused image must not touch an output file that is already there.
TEST(ConverterRefusal, RefusalLeavesAnExistingOutputAlone) {
    TempDir dir;
    ImageRecipe recipe = valid_recipe();
    // track_type() returns a function, which is applied to the recipe at once.
    track_type("AUDIO")(recipe);
    const std::string input = write_image(dir, "in.chd", recipe);
    // 5000 is not a multiple of 2048, so no output of whole sectors could have this length, and
    // the comparison at the end would notice truncation as well as overwriting.
    const Bytes old_output(5000, 0xAA);
    testimg::write_file(dir / "out.iso", old_output);
    EXPECT_EQ(convert(input, dir / "out.iso"), EXIT_INPUT);
    EXPECT_TRUE(read_bytes(dir / "out.iso") == old_output);
}

}  // namespace
