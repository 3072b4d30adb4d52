// SPDX-License-Identifier: BSD-3-Clause
// chd verify: one verdict line per image on standard output, for every version and kind of
// image; damaged data, metadata and digests are found and named, for any number of workers;
// and the digests agree with sha1sum and md5sum run over the extracted data.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include "e2e/chd_support.h"

namespace {

using namespace chde2e;
using testimg::Digests;
using testimg::ImageRecipe;

template <std::size_t N>
std::array<std::uint8_t, N> inverted_first(std::array<std::uint8_t, N> digest) {
    digest[0] = static_cast<std::uint8_t>(~digest[0]);
    return digest;
}

RunResult verify(const std::vector<std::string>& images, unsigned jobs = 0,
                 const std::string& parent = "") {
    std::vector<std::string> args = {"verify"};
    if (jobs != 0) args.insert(args.end(), {"-j", std::to_string(jobs)});
    if (!parent.empty()) args.insert(args.end(), {"--parent", parent});
    args.insert(args.end(), images.begin(), images.end());
    return run_chd(args);
}

struct VersionCase {
    const char* name;
    ImageRecipe recipe;
    // The digests the version records, as verify names them.
    std::vector<std::string> names;
};

std::vector<VersionCase> version_cases() {
    const Bytes disk = random_bytes(6 * 2 * 8 * 512, 11);
    const testimg::DiskGeometry geometry{6, 2, 8, 512};
    const Bytes dvd = testimg::mixed_sample(40 * 2048, 12);
    return {
        {"v1_disk", testimg::hard_disk_image_recipe(disk, geometry, codec_slots({"1"}), 8, 1), {"md5"}},
        {"v2_disk", testimg::hard_disk_image_recipe(disk, {6, 2, 4, 1024}, codec_slots({"2"}), 4, 2), {"md5"}},
        {"v3_disk", testimg::hard_disk_image_recipe(disk, geometry, codec_slots({"zlib"}), 8, 3), {"md5", "sha1"}},
        {"v4_cd", testimg::cd_image_recipe(sector_frames(testimg::SectorMode::Mode1, 20, 13), "MODE1_RAW",
                                           codec_slots({"cdzl"}), 8, 4),
         {"raw_sha1", "sha1"}},
        {"v5_cd", testimg::cd_image_recipe(sector_frames(testimg::SectorMode::Mode2Form1, 30, 14),
                                           "MODE2_RAW", codec_slots({"cdlz", "cdzl", "cdfl"}), 8, 5),
         {"raw_sha1", "sha1"}},
        {"v5_plain", stored_track(patterned_frames(9, 15), "MODE1"), {"raw_sha1", "sha1"}},
        {"v5_dvd", testimg::dvd_image_recipe(dvd, codec_slots({"zstd", "zlib"})), {"raw_sha1", "sha1"}},
    };
}

TEST(ChdVerify, CorrectDigestsOfEveryVersionAreOk) {
    TempDir dir;
    for (VersionCase& c : version_cases()) {
        SCOPED_TRACE(c.name);
        c.recipe.digests = Digests::Correct;
        const std::string image = write_image(dir, std::string(c.name) + ".chd", c.recipe);
        for (unsigned jobs : {1u, 3u, 0u}) {
            const RunResult result = verify({image}, jobs);
            EXPECT_EQ(result.status, STATUS_OK) << result.err;
            EXPECT_EQ(result.out, image + ": ok\n");
            EXPECT_EQ(result.err, "");
        }
    }
}

// The verdict names each digest that differs with the header's and the computed value.
TEST(ChdVerify, WrongDigestsAreNamed) {
    TempDir dir;
    for (VersionCase& c : version_cases()) {
        SCOPED_TRACE(c.name);
        const testimg::ImageDigests right = testimg::image_digests(c.recipe);
        c.recipe.digests = Digests::Wrong;
        const std::string image = write_image(dir, std::string(c.name) + ".chd", c.recipe);
        std::string reason;
        for (const std::string& name : c.names) {
            const std::string header = name == "md5" ? hex_of(inverted_first(right.md5))
                                     : name == "sha1" ? hex_of(inverted_first(right.sha1))
                                                      : hex_of(inverted_first(right.raw_sha1));
            const std::string computed = name == "md5" ? hex_of(right.md5)
                                       : name == "sha1" ? hex_of(right.sha1)
                                                        : hex_of(right.raw_sha1);
            reason += (reason.empty() ? "" : "; ") + name + " differs: header " + header +
                      ", computed " + computed;
        }
        const RunResult result = verify({image}, 2);
        EXPECT_EQ(result.status, STATUS_FAILED);
        EXPECT_EQ(result.out, image + ": BAD (" + reason + ")\n");
        EXPECT_EQ(result.err, "chd: " + image + ": " + reason + "\n");
    }
}

TEST(ChdVerify, DigestsNotRecordedAreNotFailures) {
    TempDir dir;
    for (const VersionCase& c : version_cases()) {
        SCOPED_TRACE(c.name);
        const std::string image = write_image(dir, std::string(c.name) + ".chd", c.recipe);
        std::string notes;
        for (const std::string& name : c.names) notes += (notes.empty() ? "" : "; ") + name + " not recorded";
        const RunResult result = verify({image});
        EXPECT_EQ(result.status, STATUS_OK);
        EXPECT_EQ(result.out, image + ": ok (" + notes + ")\n");
    }
}

// One byte of data changed where no hunk CRC guards it (an uncompressed version 5 image): the
// data's SHA-1 differs, and with it the overall one.
TEST(ChdVerify, ChangedDataByteIsFound) {
    TempDir dir;
    ImageRecipe recipe = checked_track(patterned_frames(16, 16), "MODE1");
    testimg::BuiltImage built = testimg::build_image(recipe);
    built.bytes[built.layout.hunk_offset[2] + 100] ^= 0x01;
    const std::string image = dir / "changed.chd";
    testimg::write_file(image, built.bytes);
    const RunResult result = verify({image});
    EXPECT_EQ(result.status, STATUS_FAILED);
    const std::string right = hex_of(testimg::image_digests(recipe).raw_sha1);
    EXPECT_EQ(result.out.rfind(image + ": BAD (raw_sha1 differs: header " + right + ", computed ", 0), 0u)
        << result.out;
    EXPECT_NE(result.out.find("; sha1 differs: header "), std::string::npos) << result.out;
    EXPECT_EQ(lines_of(result.out).size(), 1u);
}

// A checksummed metadata entry is part of the overall SHA-1; an entry without the flag is not.
TEST(ChdVerify, ChangedMetadataTextIsFoundOnlyWhenChecksummed) {
    TempDir dir;
    ImageRecipe recipe = checked_track(patterned_frames(8, 17), "MODE1");
    recipe.metadata.push_back({tag("NOTE"), 0x00, text("free text")});
    const testimg::ImageDigests right = testimg::image_digests(recipe);
    struct Case {
        const char* name;
        std::size_t entry;
        std::size_t byte;  // within the entry's data
        bool found;
    };
    for (const Case& c : {Case{"track text", 0, 24, true}, Case{"unchecksummed note", 1, 2, false}}) {
        SCOPED_TRACE(c.name);
        testimg::BuiltImage built = testimg::build_image(recipe);
        built.bytes[built.layout.metadata_offset[c.entry] + 16 + c.byte] ^= 0x20;
        const std::string image = dir / "meta.chd";
        testimg::write_file(image, built.bytes);
        const RunResult result = verify({image});
        if (c.found) {
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_EQ(result.out.rfind(image + ": BAD (sha1 differs: header " + hex_of(right.sha1) + ", computed ", 0), 0u)
                << result.out;
            EXPECT_EQ(result.out.find("raw_sha1"), std::string::npos) << result.out;
        } else {
            EXPECT_EQ(result.status, STATUS_OK);
            EXPECT_EQ(result.out, image + ": ok\n");
        }
    }
}

// The lowest failing hunk is reported, whatever the number of workers and however the ranges
// fall to them; the other images are still verified.
TEST(ChdVerify, FailingHunkIsTheSameForEveryNumberOfWorkers) {
    TempDir dir;
    ImageRecipe recipe = testimg::cd_image_recipe(sector_frames(testimg::SectorMode::Mode1, 800, 18),
                                                  "MODE1_RAW", codec_slots({"cdzl"}), 2);
    recipe.digests = Digests::Correct;
    recipe.jobs = 4;
    testimg::BuiltImage built = testimg::build_image(recipe);
    for (std::size_t hunk : {std::size_t{300}, std::size_t{350}, std::size_t{70}}) {
        ASSERT_GT(built.layout.hunk_length[hunk], 16u);
        for (std::uint32_t i = 0; i < 8; ++i)
            built.bytes[built.layout.hunk_offset[hunk] + built.layout.hunk_length[hunk] / 2 + i] ^= 0xA5;
    }
    const std::string damaged = dir / "damaged.chd";
    testimg::write_file(damaged, built.bytes);
    recipe.jobs = 1;
    const std::string good = write_image(dir, "good.chd", recipe);
    std::string first;
    for (unsigned jobs : {1u, 2u, 3u, 8u, 16u}) {
        SCOPED_TRACE(jobs);
        const RunResult result = verify({damaged, good}, jobs);
        EXPECT_EQ(result.status, STATUS_FAILED);
        const std::vector<std::string> out = lines_of(result.out);
        ASSERT_EQ(out.size(), 2u) << result.out;
        EXPECT_EQ(out[0].rfind(damaged + ": BAD (hunk 70: ", 0), 0u) << out[0];
        EXPECT_EQ(out[1], good + ": ok");
        const std::vector<std::string> err = lines_of(result.err);
        ASSERT_EQ(err.size(), 1u) << result.err;
        EXPECT_EQ(err[0].rfind("chd: " + damaged + ": hunk 70: ", 0), 0u) << err[0];
        if (first.empty()) first = result.out;
        EXPECT_EQ(result.out, first);
    }
}

// Every worker reads the image through a descriptor of its own. When they cannot open it
// (here for want of descriptors: the caller holds the one it may have), the run fails with the
// reason, as a failure of the image, for verify and hash alike.
TEST(ChdVerify, AWorkerThatCannotOpenTheImageFailsTheRun) {
    if (const auto why = why_no_descriptor_limit()) GTEST_SKIP() << *why;
    TempDir dir;
    const std::string image =
        write_image(dir, "disc.chd", stored_track(patterned_frames(256, 3), "MODE1", 4));
    const RunOptions only_the_image = open_files_beside_the_standard_streams(1);
    const RunResult verified = run_chd({"verify", "-j", "4", image}, only_the_image);
    EXPECT_EQ(verified.status, STATUS_FAILED);
    EXPECT_EQ(verified.out, image + ": BAD (Too many open files)\n");
    EXPECT_EQ(verified.err, "chd: " + image + ": Too many open files\n");
    const RunResult hashed = run_chd({"hash", "-j", "4", image}, only_the_image);
    EXPECT_EQ(hashed.status, STATUS_FAILED);
    EXPECT_EQ(hashed.out, "");
    EXPECT_EQ(hashed.err, "chd: " + image + ": Too many open files\n");
}

// The same for the parent that every worker opens with its image: what failed is told as the
// system tells it.
TEST(ChdVerify, AWorkerThatCannotOpenTheParentFailsTheRun) {
    if (const auto why = why_no_descriptor_limit()) GTEST_SKIP() << *why;
    TempDir dir;
    const ImageRecipe parent = checked_disk(random_bytes(8 * 2 * 8 * 512, 27));
    const std::string parent_path = write_image(dir, "parent.chd", parent);
    const std::string child_path =
        write_image(dir, "child.chd", difference_image(parent, parent, {2}));
    const RunOptions image_and_parent = open_files_beside_the_standard_streams(2);
    const RunResult verified =
        run_chd({"verify", "-j", "4", "--parent", parent_path, child_path}, image_and_parent);
    EXPECT_EQ(verified.status, STATUS_FAILED);
    EXPECT_EQ(verified.out, child_path + ": BAD (Too many open files)\n");
    EXPECT_EQ(verified.err, "chd: " + parent_path + ": Too many open files\n");
    const RunResult hashed =
        run_chd({"hash", "-j", "4", "--parent", parent_path, child_path}, image_and_parent);
    EXPECT_EQ(hashed.status, STATUS_FAILED);
    EXPECT_EQ(hashed.out, "");
    EXPECT_EQ(hashed.err, "chd: " + parent_path + ": Too many open files\n");
}

TEST(ChdVerify, UnreadableImagesGetAVerdictToo) {
    TempDir dir;
    const std::string missing = dir / "missing.chd";
    const RunResult result = verify({missing});
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.out, missing + ": BAD (No such file or directory)\n");
    EXPECT_EQ(result.err, "chd: " + missing + ": No such file or directory\n");
}

// A directory in an image's place (a folder named instead of the files in it) is told as
// what it is, not as a failing read, by every command.
TEST(ChdVerify, DirectoryInAnImagesPlaceIsNamedAsOne) {
    TempDir dir;
    const std::string folder = dir / "images.chd";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> runs = {
        {"info", folder},
        {"info", "--json", folder},
        {"verify", folder},
        {"hash", folder},
        {"extract", "-q", "-o", dir / "out.img", folder},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const RunResult result = run_chd(args);
        EXPECT_EQ(result.status, STATUS_FAILED);
        EXPECT_EQ(result.err, "chd: " + folder + ": Is a directory\n");
    }
    EXPECT_EQ(verify({folder}).out, folder + ": BAD (Is a directory)\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"images.chd"}));
}

// A difference image verifies against its parent, and only with it.
TEST(ChdVerify, ChildImageWithItsParent) {
    TempDir dir;
    const ImageRecipe parent = checked_disk(random_bytes(8 * 2 * 8 * 512, 19));
    // The child keeps hunks 1 and 5 of its own and takes the others from the parent.
    ImageRecipe flat = parent;
    flat.hunks[1] = testimg::data_hunk(random_bytes(4096, 20));
    flat.hunks[5] = testimg::data_hunk(random_bytes(4096, 21));
    const ImageRecipe child = difference_image(parent, flat, {1, 5});
    const std::string parent_path = write_image(dir, "parent.chd", parent);
    const std::string child_path = write_image(dir, "child.chd", child);

    for (unsigned jobs : {1u, 4u}) {
        const RunResult result = verify({child_path}, jobs, parent_path);
        EXPECT_EQ(result.status, STATUS_OK) << result.err;
        EXPECT_EQ(result.out, child_path + ": ok\n");
    }
    // Without one, the parent is named by the digest the child records, for every command.
    const RunResult alone = verify({child_path});
    EXPECT_EQ(alone.status, STATUS_FAILED);
    const std::string wanted =
        "requires parent: SHA-1 " + hex_of(testimg::image_digests(parent).sha1);
    EXPECT_EQ(alone.out, child_path + ": BAD (" + wanted + ")\n");
    for (const char* command : {"info", "verify", "extract", "hash"}) {
        const RunResult refused = run_chd({command, child_path});
        EXPECT_EQ(refused.status, STATUS_FAILED) << command;
        EXPECT_EQ(refused.err, "chd: " + child_path + ": " + wanted + "\n") << command;
    }
    // Another image is not its parent: the parent digest in the child's header tells.
    const RunResult wrong = verify({child_path}, 1, child_path);
    EXPECT_EQ(wrong.status, STATUS_FAILED);
    EXPECT_EQ(wrong.out, child_path + ": BAD (requires parent)\n");
    const std::string stranger = write_image(dir, "stranger.chd", flat);
    const RunResult unrelated = verify({child_path}, 1, stranger);
    EXPECT_EQ(unrelated.status, STATUS_FAILED);
    EXPECT_EQ(unrelated.out, child_path + ": BAD (invalid parent)\n");
    const RunResult extracted =
        run_chd({"extract", "-q", "--parent", parent_path, "--format", "raw", "-o", dir / "child.img", child_path});
    EXPECT_EQ(extracted.status, STATUS_OK) << extracted.err;
    EXPECT_TRUE(read_bytes(dir / "child.img") == testimg::image_data(flat));
}

// One --parent serves the difference images of a run; the other images are read as they are.
// A version 5 image without codecs leaves the hunks it never stored out of its map: without
// a parent of its own they are zeros, not the parent's hunks of the same index.
TEST(ChdVerify, ParentOfTheRunLeavesImagesWithoutParentAsTheyAre) {
    TempDir dir;
    const ImageRecipe parent = checked_disk(random_bytes(8 * 2 * 8 * 512, 23));
    ImageRecipe flat = parent;
    flat.hunks[3] = testimg::data_hunk(random_bytes(4096, 24));
    const std::string parent_path = write_image(dir, "parent.chd", parent);
    const std::string child_path =
        write_image(dir, "child.chd", difference_image(parent, flat, {3}));

    Bytes sparse_data = random_bytes(8 * 2 * 8 * 512, 25);
    std::fill(sparse_data.begin() + 2 * 4096, sparse_data.begin() + 5 * 4096, 0);
    ImageRecipe sparse = checked_disk(sparse_data);
    for (const std::size_t i : {2u, 3u, 4u})
        sparse.hunks[i] = testimg::reference_hunk(testimg::HunkForm::Zero, 0);
    const std::string sparse_path = write_image(dir, "sparse.chd", sparse);

    for (unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        const RunResult result = verify({child_path, sparse_path}, jobs, parent_path);
        EXPECT_EQ(result.status, STATUS_OK) << result.err;
        EXPECT_EQ(result.out, child_path + ": ok\n" + sparse_path + ": ok\n");
    }
    const RunResult extracted = run_chd({"extract", "-q", "--parent", parent_path, "--format",
                                         "raw", "-o", dir / "out", child_path, sparse_path});
    EXPECT_EQ(extracted.status, STATUS_OK) << extracted.err;
    EXPECT_TRUE(read_bytes(dir / "out/child.img") == testimg::image_data(flat));
    EXPECT_TRUE(read_bytes(dir / "out/sparse.img") == sparse_data);
}

// ---- Outside checks: the digests as sha1sum and md5sum see the bytes ----------------------

// A read-only loop device over a file, detached when it ends; its path is empty when none
// could be set up (no loop devices, not root, all of them taken).
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return;
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (number < 0) return;
        const std::string device = "/dev/loop" + std::to_string(number);
        descriptor_ = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        const int backing = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor_ >= 0 && backing >= 0 && ioctl(descriptor_, LOOP_SET_FD, backing) == 0) {
            path_ = device;
            // Detached by the kernel once the last descriptor closes, should the test die first.
            loop_info64 status{};
            status.lo_flags = LO_FLAGS_AUTOCLEAR;
            (void)ioctl(descriptor_, LOOP_SET_STATUS64, &status);
        }
        if (backing >= 0) close(backing);
    }
    ~LoopDevice() {
        if (!path_.empty()) (void)ioctl(descriptor_, LOOP_CLR_FD, 0);
        if (descriptor_ >= 0) close(descriptor_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::string path_;
};

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An image on a block device (a partition, a loop device) is the same image as in a file: the
// same description, verdict and digests, its size being where the device ends.
TEST(ChdVerify, ImageOnABlockDeviceIsReadLikeItsFile) {
    TempDir dir;
    const std::string image = write_image(dir, "disc.chd", checked_track(patterned_frames(40, 21), "MODE1"));
    // A loop device holds whole 512-byte sectors of its file: zeros after the image fill the last.
    Bytes bytes = read_bytes(image);
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    testimg::write_file(image, bytes);
    const LoopDevice device(image);
    if (device.path().empty()) GTEST_SKIP() << "no loop device to set up";
    const std::vector<std::string> commands[] = {
        {"info"}, {"info", "--json"}, {"verify"}, {"hash"}, {"hash", "--json"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(describe(command));
        std::vector<std::string> on_file = command, on_device = command;
        on_file.push_back(image);
        on_device.push_back(device.path());
        const RunResult from_file = run_chd(on_file);
        const RunResult from_device = run_chd(on_device);
        EXPECT_EQ(from_file.status, STATUS_OK) << from_file.err;
        EXPECT_EQ(from_device.status, STATUS_OK) << from_device.err;
        EXPECT_EQ(from_device.out, replaced_all(from_file.out, image, device.path()));
    }
}

Bytes from_hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(ChdVerify, DigestsAgreeWithSha1sumAndMd5sum) {
    TempDir dir;
    const testimg::DiskGeometry geometry{10, 4, 8, 512};
    const Bytes note = text("made by the test");
    ImageRecipe v5 = testimg::hard_disk_image_recipe(random_bytes(10 * 4 * 8 * 512, 22), geometry,
                                                     codec_slots({"zlib", "lzma"}));
    v5.metadata.push_back({tag("ABCD"), 0x01, note});               // sorts before GDDD
    v5.metadata.push_back({tag("ZZZZ"), 0x00, text("not summed")});  // left out
    v5.digests = Digests::Correct;
    ImageRecipe v3 = testimg::hard_disk_image_recipe(random_bytes(10 * 4 * 8 * 512, 23), geometry,
                                                     codec_slots({"zlib"}), 8, 3);
    v3.digests = Digests::Correct;
    const std::string v5_path = write_image(dir, "v5.chd", v5);
    const std::string v3_path = write_image(dir, "v3.chd", v3);
    EXPECT_EQ(verify({v5_path, v3_path}).out, v5_path + ": ok\n" + v3_path + ": ok\n");

    ASSERT_EQ(run_chd({"extract", "-q", "--format", "raw", v5_path, v3_path}).status, STATUS_OK);
    const json info = parse_json(run_chd({"info", "--json", v5_path, v3_path}).out);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0]["raw_sha1"], digest_tool("/usr/bin/sha1sum", dir / "v5.img"));
    EXPECT_EQ(info[1]["md5"], digest_tool("/usr/bin/md5sum", dir / "v3.img"));
    EXPECT_EQ(info[1]["sha1"], digest_tool("/usr/bin/sha1sum", dir / "v3.img"));

    // The overall SHA-1 by hand: the data's SHA-1, then ABCD and GDDD records (tag, SHA-1 of
    // the entry's data) in ascending order.
    testimg::write_file(dir / "abcd", note);
    testimg::write_file(dir / "gddd", testimg::gddd_text(geometry));
    Bytes overall = from_hex(digest_tool("/usr/bin/sha1sum", dir / "v5.img"));
    for (const char* entry : {"ABCD", "GDDD"}) {
        overall.insert(overall.end(), entry, entry + 4);
        const std::string lower = entry[0] == 'A' ? "abcd" : "gddd";
        const Bytes sum = from_hex(digest_tool("/usr/bin/sha1sum", dir / lower));
        overall.insert(overall.end(), sum.begin(), sum.end());
    }
    ASSERT_EQ(overall.size(), 20u + 2 * 24u);
    testimg::write_file(dir / "overall", overall);
    EXPECT_EQ(info[0]["sha1"], digest_tool("/usr/bin/sha1sum", dir / "overall"));
}

}  // namespace
