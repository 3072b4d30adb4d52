// SPDX-License-Identifier: BSD-3-Clause
// chd info: what it says about images of every kind, as text and as JSON parsed back.
#include <algorithm>

#include "e2e/chd_support.h"

namespace {

using namespace chde2e;
using testimg::ImageRecipe;
using testimg::MetadataEntry;

// Runs info --json on the given images and parses what comes out on standard output. The shape of
// the result follows the number of images named, not the number read: one image gives an object,
// several give an array, even when only one of them could be described.
json info_json(const std::vector<std::string>& images, int expected_status = STATUS_OK) {
    std::vector<std::string> args = {"info", "--json"};
    args.insert(args.end(), images.begin(), images.end());
    const RunResult result = run_chd(args);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
    // json cannot do. After a wrong status the parsing still goes ahead, so callers check the
    // shape of the result before they index into it.
    EXPECT_EQ(result.status, expected_status) << result.err;
    return parse_json(result.out);
}

TEST(ChdInfo, SingleTrackCdAsJson) {
    TempDir dir;
    // Ten frames do not fill whole hunks of four, so the image holds 12 frames of data. The
    // logical size below counts the two frames of padding, while the track still reports its own
    // 10.
    const ImageRecipe recipe = checked_track(patterned_frames(10, 1), "MODE1_RAW");
    const std::string image = write_image(dir, "disc.chd", recipe);
    const testimg::ImageDigests digests = testimg::image_digests(recipe);
    const json info = info_json({image});
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_EQ(info["path"], image);
    EXPECT_EQ(info["version"], 5);
    EXPECT_EQ(info["kind"], "cd");
    EXPECT_EQ(info["logical_size"], 12u * FRAME_BYTES);  // three hunks of four frames
    EXPECT_EQ(info["hunk_size"], 4u * FRAME_BYTES);
    EXPECT_EQ(info["hunk_count"], 3);
    EXPECT_EQ(info["unit_size"], FRAME_BYTES);
    EXPECT_EQ(info["codecs"], json::array());
    // A digest that the image does not have is a null under its usual key, not a missing key. The
    // constant json is indexed directly here, and that needs the key to exist.
    EXPECT_EQ(info["md5"], nullptr);
    EXPECT_EQ(info["sha1"], hex_of(digests.sha1));
    EXPECT_EQ(info["raw_sha1"], hex_of(digests.raw_sha1));
    EXPECT_EQ(info["parent_sha1"], nullptr);
    ASSERT_EQ(info["metadata"].size(), 1u);
    const json& entry = info["metadata"][0];
    EXPECT_EQ(entry["tag"], "CHT2");
    EXPECT_EQ(entry["index"], 0);
    EXPECT_EQ(entry["flags"], 1);
    EXPECT_EQ(entry["length"], testimg::cht2_text(1, "MODE1_RAW", 10).size());
    // PGTYPE has no leading V here, which is why pregap_stored is expected to be false below. The
    // multi-track test has the opposite case, PGTYPE:VAUDIO.
    EXPECT_EQ(entry["text"], "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10 PREGAP:0 PGTYPE:MODE1 "
                             "PGSUB:RW POSTGAP:0");
    ASSERT_EQ(info["tracks"].size(), 1u);
    const json& track = info["tracks"][0];
    EXPECT_EQ(track["number"], 1);
    EXPECT_EQ(track["type"], "MODE1_RAW");
    EXPECT_EQ(track["subtype"], "NONE");
    EXPECT_EQ(track["frames"], 10);
    EXPECT_EQ(track["pregap"], 0);
    EXPECT_EQ(track["pregap_stored"], false);
    EXPECT_EQ(track["postgap"], 0);
    EXPECT_EQ(track["start_frame"], 0);
}

// Tracks follow each other in the image, each starting on a multiple of four frames.
TEST(ChdInfo, MultiTrackTableWithGapsAndStartFrames) {
    TempDir dir;
    // The 28 frames are the three tracks with their padding: 10 + 2, 7 + 1 and 5 + 3, that is 12 +
    // 8 + 8. A changed frame count below needs this total and the later start frames changed with
    // it.
    ImageRecipe recipe = stored_track(patterned_frames(28, 2), "MODE1_RAW");
    recipe.metadata = {
        {tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1_RAW", 10)},
        {tag("CHT2"), 0x01,
         text("TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:7 PREGAP:150 PGTYPE:VAUDIO PGSUB:RW "
              "POSTGAP:0")},
        {tag("CHT2"), 0x01, testimg::cht2_text(3, "AUDIO", 5, 75, 2)},
    };
    const json info = info_json({write_image(dir, "multi.chd", recipe)});
    ASSERT_EQ(info["tracks"].size(), 3u) << info.dump();
    struct Expected {
        int number;
        const char* type;
        int frames, pregap;
        bool stored;
        int postgap;
        std::uint64_t start;
        const char* kind;
        std::uint64_t index1, padding;
    };
    // Each start is the previous start plus that track's frames and padding: 0 + 10 + 2 = 12, then
    // 12 + 7 + 1 = 20. A stored pregap moves index 1 past the start, 12 + 150 = 162, although
    // track 2 has just seven frames. A pregap of silence is not in the image, so index 1 of track
    // 3 stays at its start, 20. The postgap of 2 moves nothing.
    const Expected expected[] = {
        {1, "MODE1_RAW", 10, 0, false, 0, 0, "none", 0, 2},
        {2, "AUDIO", 7, 150, true, 0, 12, "stored", 162, 1},
        {3, "AUDIO", 5, 75, false, 2, 20, "silence", 20, 3},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& t = info["tracks"][i];
        EXPECT_EQ(t["number"], expected[i].number);
        EXPECT_EQ(t["type"], expected[i].type);
        EXPECT_EQ(t["frames"], expected[i].frames);
        EXPECT_EQ(t["pregap"], expected[i].pregap);
        EXPECT_EQ(t["pregap_stored"], expected[i].stored);
        EXPECT_EQ(t["postgap"], expected[i].postgap);
        EXPECT_EQ(t["start_frame"], expected[i].start);
        EXPECT_EQ(t["pregap_kind"], expected[i].kind);
        EXPECT_EQ(t["index1_frame"], expected[i].index1);
        EXPECT_EQ(t["padding"], expected[i].padding);
    }
    // The text table: frames, pregap and its kind, postgap, start, index 1, padding.
    const RunResult text_out = run_chd({"info", dir / "multi.chd"});
    EXPECT_EQ(text_out.status, STATUS_OK);
    // Whole rows are compared, spaces and line end included, so a change of column width has to be
    // made here too. Each row is searched for on its own, and their order in the output is not
    // checked.
    for (const char* row : {"    3  AUDIO          NONE           5       75 silence         2         20         20       3\n",
                            "    2  AUDIO          NONE           7      150 stored          0         12        162       1\n"})
        EXPECT_NE(text_out.out.find(row), std::string::npos) << text_out.out;
    // The metadata keeps each entry's index among the entries of its tag.
    ASSERT_EQ(info["metadata"].size(), 3u);
    EXPECT_EQ(info["metadata"][2]["index"], 2);
}

// The kind comes from the metadata tag, not from the sector data: the three CD-like recipes start
// from the same stored track and differ in the entry that replaces its metadata. An image without
// a known tag is "other", with a null kind_tag.
TEST(ChdInfo, KindsOfImage) {
    TempDir dir;
    const Bytes disk = random_bytes(4 * 2 * 8 * 512, 3);
    const testimg::DiskGeometry geometry{4, 2, 8, 512};
    ImageRecipe gdrom = stored_track(patterned_frames(8, 4), "MODE1");
    gdrom.metadata = {{tag("CHGD"), 0x01, Bytes(64, 0xAB)}};
    ImageRecipe chcd = stored_track(patterned_frames(8, 4), "MODE1");
    chcd.metadata = {{tag("CHCD"), 0x01, Bytes(32, 0)}};
    // No metadata at all, and a single hunk of 4096 bytes. The unit size expected for it below is
    // the same 4096.
    ImageRecipe other;
    other.hunk_size = 4096;
    other.hunks = {testimg::data_hunk(random_bytes(4096, 5))};
    ImageRecipe chtr = stored_track(patterned_frames(8, 4), "MODE1");
    chtr.metadata = {{tag("CHTR"), 0x01, testimg::chtr_text(1, "MODE2_FORM1", 8)}};
    struct Case {
        const char* name;
        ImageRecipe recipe;
        const char* kind;
        // Held as json so that a row can expect either a string or, for the image without a tag,
        // null.
        json kind_tag;
        std::uint32_t unit_size;
        std::size_t tracks;  // 0 also when there is no track table
    };
    // Tags are four characters, hence the space that ends "DVD ". The disk rows repeat one
    // geometry across header versions and must give the same kind and unit size, 512, which is the
    // geometry's bytes per sector.
    const Case cases[] = {
        {"dvd", testimg::dvd_image_recipe(random_bytes(20 * 2048, 6), {}), "dvd", "DVD ", 2048, 0},
        {"disk5", testimg::hard_disk_image_recipe(disk, geometry, {}), "harddisk", "GDDD", 512, 0},
        {"disk4", testimg::hard_disk_image_recipe(disk, geometry, {}, 8, 4), "harddisk", "GDDD", 512, 0},
        {"disk1", testimg::hard_disk_image_recipe(disk, geometry, {}, 8, 1), "harddisk", "GDDD", 512, 0},
        {"gdrom", gdrom, "gdrom", "CHGD", FRAME_BYTES, 0},
        {"chcd", chcd, "cd", "CHCD", FRAME_BYTES, 0},
        {"chtr", chtr, "cd", "CHTR", FRAME_BYTES, 1},
        {"other", other, "other", nullptr, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json info = info_json({write_image(dir, std::string(c.name) + ".chd", c.recipe)});
        EXPECT_EQ(info["kind"], c.kind);
        EXPECT_EQ(info["kind_tag"], c.kind_tag);
        EXPECT_EQ(info["unit_size"], c.unit_size);
        // The key depends on the kind, not on whether tracks were found: the CHCD image is a cd
        // and has an empty array, while the CHGD image has no tracks key at all.
        EXPECT_EQ(info.contains("tracks"), std::string(c.kind) == "cd");
        if (info.contains("tracks")) {
            EXPECT_EQ(info["tracks"].size(), c.tracks);
        }
    }
    // A version 1 image has no metadata of its own; the geometry is made up from its header.
    const json disk1 = info_json({dir / "disk1.chd"});
    ASSERT_EQ(disk1["metadata"].size(), 1u);
    EXPECT_EQ(disk1["metadata"][0]["text"], "CYLS:4,HEADS:2,SECS:8,BPS:512");
    EXPECT_EQ(disk1["logical_size"], disk.size());
}

TEST(ChdInfo, CodecsDigestsAndBinaryMetadata) {
    TempDir dir;
    ImageRecipe cd = testimg::cd_image_recipe(sector_frames(testimg::SectorMode::Mode1, 16, 7),
                                              "MODE1_RAW", codec_slots({"cdlz", "cdzl", "cdfl"}));
    // Added after the track entry, so it is metadata[1] below. Its bytes are not readable text:
    // info must give the length, 4, and a null text instead of a damaged string.
    cd.metadata.push_back({tag("WXYZ"), 0x00, Bytes{0x00, 0x01, 0xFF, 0x41}});
    // The codec slot of this version 3 image is given as the number 1, and info must show it by
    // name, as zlib. The image reports an MD5 and a SHA-1, with null for the raw SHA-1.
    ImageRecipe v3 = testimg::hard_disk_image_recipe(random_bytes(2 * 2 * 8 * 512, 8),
                                                     {2, 2, 8, 512}, codec_slots({"1"}), 8, 3);
    v3.digests = testimg::Digests::Correct;
    const testimg::ImageDigests v3_digests = testimg::image_digests(v3);
    const json both = info_json({write_image(dir, "cd.chd", cd), write_image(dir, "v3.chd", v3)});
    ASSERT_TRUE(both.is_array());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["codecs"], json({"cdlz", "cdzl", "cdfl"}));
    const json& binary = both[0]["metadata"][1];
    EXPECT_EQ(binary["tag"], "WXYZ");
    EXPECT_EQ(binary["flags"], 0);
    EXPECT_EQ(binary["length"], 4);
    EXPECT_EQ(binary["text"], nullptr);
    EXPECT_EQ(both[1]["version"], 3);
    EXPECT_EQ(both[1]["codecs"], json({"zlib"}));
    EXPECT_EQ(both[1]["md5"], hex_of(v3_digests.md5));
    EXPECT_EQ(both[1]["sha1"], hex_of(v3_digests.sha1));
    EXPECT_EQ(both[1]["raw_sha1"], nullptr);
}

TEST(ChdInfo, FailingImagesAreReportedAndTheOthersStillDescribed) {
    TempDir dir;
    const std::string good = write_image(dir, "good.chd", stored_track(patterned_frames(4, 9), "MODE1"));
    const std::string junk = dir / "junk.chd";
    testimg::write_file(junk, Bytes(200, 0x55));
    const std::string missing = dir / "missing.chd";
    // The good image stands between the two bad ones, which shows that a failure neither stops the
    // run nor spoils what follows. The messages are compared as a whole: one line for each
    // failure, in the order of the arguments, and nothing about the good image.
    const RunResult result = run_chd({"info", "--json", junk, good, missing});
    EXPECT_EQ(result.status, STATUS_FAILED);
    const json all = parse_json(result.out);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["path"], good);
    EXPECT_EQ(lines_of(result.err),
              (std::vector<std::string>{"chd: " + junk + ": invalid data",
                                        "chd: " + missing + ": No such file or directory"}));
}

TEST(ChdInfo, TextListsHeaderMetadataAndTracks) {
    TempDir dir;
    const ImageRecipe recipe = checked_track(patterned_frames(10, 1), "MODE2_RAW");
    const std::string image = write_image(dir, "disc.chd", recipe);
    const RunResult result = run_chd({"info", image});
    EXPECT_EQ(result.status, STATUS_OK);
    EXPECT_EQ(result.err, "");
    const std::string& out = result.out;
    // The pieces are looked for separately, so this checks that each is present, not their order.
    // The literals are wrapped in std::string because a braced list in a range-based for needs
    // elements of one type.
    for (const std::string& piece :
         {image + "\n", std::string("version:       5\n"), std::string("kind:          cd (CHT2)\n"),
          std::string("hunk count:    3\n"), std::string("md5:           none\n"),
          "sha1:          " + hex_of(testimg::image_digests(recipe).sha1) + "\n",
          std::string("CHT2 0  flags 0x01"), std::string("TYPE:MODE2_RAW"),
          std::string("tracks:        1\n")})
        EXPECT_NE(out.find(piece), std::string::npos) << "missing " << piece << " in\n" << out;
}


// A JSON string is Unicode: a path or track word that is not UTF-8 is written with U+FFFD in
// place of each byte that cannot be read, and the document stays valid.
TEST(ChdInfo, JsonOfBytesThatAreNotUtf8) {
    TempDir dir;
    ImageRecipe recipe = stored_track(patterned_frames(4, 3), "MODE1");
    recipe.metadata[0].data = text("TRACK:1 TYPE:MODE1 SUBTYPE:N\xffNE FRAMES:4 PREGAP:0 PGTYPE:MODE1 "
                                   "PGSUB:RW POSTGAP:0");
    const std::string image = write_image(dir, "disc\xff.chd", recipe);
    // U+FFFD is the three bytes EF BF BD in UTF-8, so the single byte FF in the file name grows to
    // three in the JSON. The file on disk keeps its own name.
    const std::string shown = dir / "disc\xef\xbf\xbd.chd";
    for (const std::string command : {"info", "hash"}) {
        SCOPED_TRACE(command);
        const RunResult result = run_chd({command, "--json", image});
        EXPECT_EQ(result.status, STATUS_OK) << result.err;
        const json one = parse_json(result.out);
        ASSERT_TRUE(one.is_object()) << result.out;
        EXPECT_EQ(one["path"], shown);
        // Naming the same image twice forces the array form, and looking at its second element
        // shows that later entries get the same replacement as the first.
        const json all = parse_json(run_chd({command, "--json", image, image}).out);
        ASSERT_TRUE(all.is_array() && all.size() == 2u) << all.dump();
        EXPECT_EQ(all[1]["path"], shown);
    }
    // The subtype is checked for info alone, since the tracks that hash prints have no such key.
    const json info = parse_json(run_chd({"info", "--json", image}).out);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["tracks"][0]["subtype"], "N\xef\xbf\xbdNE");
}

// JSON keys come in the order the text shows its fields and the man page lists them (path
// first, a track's number first), not sorted: the same document for one image alone and in
// an array of several.
TEST(ChdInfo, JsonKeysKeepTheirOrder) {
    TempDir dir;
    const std::string image = write_image(dir, "disc.chd", checked_track(patterned_frames(8, 5), "MODE1"));
    // Takes an ordered_json, which keeps keys in the order they were parsed. The plain json type
    // of this library sorts them, and with it this test could not see a wrong order.
    const auto keys_of = [](const nlohmann::ordered_json& object) {
        std::vector<std::string> keys;
        for (const auto& item : object.items()) keys.push_back(item.key());
        return keys;
    };
    // The smaller of the two counts is used because resize would otherwise fill a short object's
    // list with empty names.
    const auto first_keys = [&](const nlohmann::ordered_json& object, std::size_t count) {
        std::vector<std::string> keys = keys_of(object);
        keys.resize(std::min(count, keys.size()));
        return keys;
    };
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "several images" : "one image");
        const auto document = [&](const std::string& command) {
            std::vector<std::string> args = {command, "--json", image};
            if (several) args.push_back(image);
            const RunResult result = run_chd(args);
            EXPECT_EQ(result.status, STATUS_OK) << result.err;
            // The last argument turns exceptions off: invalid output gives a discarded value,
            // which is then reported together with the text.
            const auto parsed = nlohmann::ordered_json::parse(result.out, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << result.out;
            // Gives a copy of the first element when an array was asked for and came. Anything
            // else is returned as it is, and the caller's ASSERT on is_object and tracks then
            // stops the test before it indexes.
            return several && parsed.is_array() && !parsed.empty() ? parsed[0] : parsed;
        };
        const nlohmann::ordered_json hash = document("hash");
        ASSERT_TRUE(hash.is_object() && hash.contains("tracks")) << hash.dump();
        EXPECT_EQ(keys_of(hash), (std::vector<std::string>{"path", "tracks"}));
        EXPECT_EQ(keys_of(hash["tracks"][0]),
                  (std::vector<std::string>{"number", "mode", "size", "crc32", "md5", "sha1"}));
        const nlohmann::ordered_json info = document("info");
        ASSERT_TRUE(info.is_object() && info.contains("tracks")) << info.dump();
        // Only the leading keys are compared, so fields added further down do not break this. The
        // keys of hash are compared in full.
        EXPECT_EQ(first_keys(info, 4),
                  (std::vector<std::string>{"path", "file_size", "version", "kind"}));
        EXPECT_EQ(first_keys(info["tracks"][0], 3),
                  (std::vector<std::string>{"number", "type", "subtype"}));
    }
}

// Track words and entries are text from the image: shown with every byte outside printable
// ASCII as \xNN, so that a crafted image can neither drive the terminal nor forge a line.
TEST(ChdInfo, ControlBytesFromTheImageAreShownEscaped) {
    // A line feed is allowed because it separates the lines of the listing. Bytes from 0x80 up
    // pass whether char is signed or not: they are either negative or above 0x20.
    const auto without_control_bytes = [](const std::string& shown) {
        return std::none_of(shown.begin(), shown.end(), [](char c) {
            return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7f;
        });
    };
    TempDir dir;
    ImageRecipe odd_type = stored_track(patterned_frames(4, 3), "MODE1");
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. The same holds for \x07 before "chd" further down.
    odd_type.metadata[0].data = text("TRACK:1 TYPE:MO\x1b[2JDE1 SUBTYPE:N\x7f" "E FRAMES:4 "
                                     "PREGAP:0 PGTYPE:MODE1 PGSUB:RW POSTGAP:0");
    const std::string odd = write_image(dir, "odd.chd", odd_type);
    const RunResult described = run_chd({"info", odd});
    EXPECT_EQ(described.status, STATUS_OK) << described.err;
    // Columns are padded by the width of the escaped text: the nine bytes of the type become 12
    // characters, and three spaces bring them to 15, the same column as AUDIO and its ten spaces.
    EXPECT_NE(described.out.find("MO\\x1b[2JDE1   N\\x7fE"), std::string::npos) << described.out;
    EXPECT_TRUE(without_control_bytes(described.out)) << described.out;
    // An unknown type does not stop info, which describes the track, but extract refuses it, and
    // its message must escape the word in the same way.
    const RunResult extracted = run_chd({"extract", odd, "-o", dir / "odd.cue"});
    EXPECT_EQ(extracted.status, STATUS_FAILED);
    EXPECT_EQ(extracted.err, "chd: " + odd + ": track 1: unknown type MO\\x1b[2JDE1\n");

    ImageRecipe forged = stored_track(patterned_frames(4, 3), "MODE1");
    // Unescaped, the line feed would make the rest of the entry look like a message of chd's own.
    // In the expected error it is \x0a, so the whole refusal stays on one line.
    forged.metadata[0].data = text("TRACK:one\n\x07" "chd: all images verified\xff");
    const std::string unparsed = write_image(dir, "forged.chd", forged);
    for (const char* command : {"info", "extract", "hash"}) {
        SCOPED_TRACE(command);
        const RunResult refused = run_chd({command, unparsed});
        EXPECT_EQ(refused.status, STATUS_FAILED);
        EXPECT_EQ(refused.err, "chd: " + unparsed + ": track entry 0 does not parse: "
                               "TRACK:one\\x0a\\x07chd: all images verified\\xff\n");
    }
}

// A track number written past 32 bits is not read modulo 2^32: each text below would read as
// the valid track of the image's four frames if it were, and instead is refused by every
// command that reads the track table.
TEST(ChdInfo, TrackNumbersPastThirtyTwoBitsAreRefused) {
    struct Case {
        const char* tag;
        const char* text;
    };
    // Modulo 2^32, 4294967300 is 4, the real frame count; 4294967297 is track 1; and 4294967296,
    // with either sign, is a gap of 0. Each row has one such number and is otherwise valid, so a
    // refusal can come from nothing else.
    const Case cases[] = {
        {"CHT2", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4294967300 PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                 "POSTGAP:0"},
        {"CHT2", "TRACK:4294967297 TYPE:MODE1 SUBTYPE:NONE FRAMES:4 PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                 "POSTGAP:0"},
        {"CHT2", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4 PREGAP:4294967296 PGTYPE:MODE1 PGSUB:RW "
                 "POSTGAP:0"},
        {"CHT2", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4 PREGAP:0 PGTYPE:MODE1 PGSUB:RW "
                 "POSTGAP:-4294967296"},
        {"CHTR", "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4294967300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new directory for each case. Extract is run without -o and would write beside the
        // image, so finding disc.chd alone at the end proves that nothing was written.
        TempDir dir;
        ImageRecipe recipe = stored_track(patterned_frames(4, 3), "MODE1");
        recipe.metadata = {{tag(c.tag), 0x01, text(c.text)}};
        const std::string image = write_image(dir, "disc.chd", recipe);
        for (const char* command : {"info", "extract", "hash"}) {
            SCOPED_TRACE(command);
            const RunResult refused = run_chd({command, image});
            EXPECT_EQ(refused.status, STATUS_FAILED) << refused.out;
            EXPECT_EQ(refused.err,
                      "chd: " + image + ": track entry 0 does not parse: " + c.text + "\n");
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"disc.chd"}) << "an output was written";
    }
}

}  // namespace
