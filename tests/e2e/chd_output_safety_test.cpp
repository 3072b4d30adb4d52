// SPDX-License-Identifier: BSD-3-Clause
// What extract leaves on disk when things go wrong: an existing output is kept unless -f, the
// input is never the output, and a failing hunk, a signal, a full file system or a file size
// limit leave neither a partial output nor a temporary file, and an old output untouched.
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <thread>

#include "e2e/chd_support.h"

namespace {

using namespace chde2e;
using testimg::Digests;
using testimg::ImageRecipe;
namespace fs = std::filesystem;

const Bytes OLD_OUTPUT = {'o', 'l', 'd'};

std::string small_image(const TempDir& dir, const std::string& name = "disc.chd") {
    return write_image(dir, name, stored_track(patterned_frames(8, 1), "MODE1", 4));
}

TEST(ChdOutputSafety, ExistingOutputNeedsForce) {
    TempDir dir;
    const std::string image = small_image(dir);
    const std::string output = dir / "disc.iso";
    testimg::write_file(output, OLD_OUTPUT);
    const RunResult refused = run_chd({"extract", image});
    EXPECT_EQ(refused.status, STATUS_FAILED);
    EXPECT_EQ(refused.err, "chd: " + output + ": exists (use -f to overwrite)\n");
    EXPECT_TRUE(read_bytes(output) == OLD_OUTPUT);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "disc.iso"}));

    const RunResult forced = run_chd({"extract", "-f", image});
    EXPECT_EQ(forced.status, STATUS_OK) << forced.err;
    EXPECT_EQ(read_bytes(output).size(), 8u * ISO_SECTOR_BYTES);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "disc.iso"}));
    // The new file has the permissions of any file created under the umask.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ChdOutputSafety, TheInputIsNeverTheOutput) {
    TempDir dir;
    const std::string image = small_image(dir);
    ASSERT_EQ(symlink(image.c_str(), (dir / "symlink.iso").c_str()), 0);
    ASSERT_EQ(link(image.c_str(), (dir / "hardlink.iso").c_str()), 0);
    for (const std::string& output : {image, dir / "symlink.iso", dir / "hardlink.iso"}) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(output + (force ? " -f" : ""));
            std::vector<std::string> args = {"extract", "-o", output, image};
            if (force) args.insert(args.begin() + 1, "-f");
            const RunResult result = run_chd(args);  // checks that the image is untouched
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_EQ(result.err, "chd: " + output + ": is the input image\n");
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "hardlink.iso", "symlink.iso"}));
        }
    }
}

// The parent of a difference image is an input too: it is never replaced by the output.
TEST(ChdOutputSafety, TheParentIsNeverTheOutput) {
    TempDir dir;
    const ImageRecipe parent = checked_disk(random_bytes(4 * 2 * 8 * 512, 5));
    const ImageRecipe child = difference_image(parent, parent, {0});
    const std::string parent_path = write_image(dir, "parent.chd", parent);
    const std::string child_path = write_image(dir, "child.chd", child);
    ASSERT_EQ(link(parent_path.c_str(), (dir / "hardlink.img").c_str()), 0);
    for (const std::string& output : {parent_path, dir / "hardlink.img"}) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(output + (force ? " -f" : ""));
            std::vector<std::string> args = {"extract", "--parent", parent_path, "-o", output, child_path};
            if (force) args.insert(args.begin() + 1, "-f");
            const RunResult result = run_chd(args);  // checks that both images are untouched
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_EQ(result.err, "chd: " + output + ": is the parent image\n");
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"child.chd", "hardlink.img", "parent.chd"}));
            struct stat kept {}, original {};
            ASSERT_EQ(stat(output.c_str(), &kept), 0);
            ASSERT_EQ(stat(parent_path.c_str(), &original), 0);
            EXPECT_EQ(kept.st_ino, original.st_ino) << "the parent's name now holds another file";
        }
    }
}

// With -f too, an output never replaces a file the run reads or has written: a later image
// (here a CHD file named like an ISO) or an earlier image's output of the same name.
TEST(ChdOutputSafety, TheRunsOtherFilesAreNeverAnOutput) {
    TempDir dir;
    const Bytes first_frames = patterned_frames(8, 1);
    const std::string first = write_image(dir, "disc.chd", stored_track(first_frames, "MODE1", 4));
    const std::string later = write_image(dir, "disc.iso", stored_track(patterned_frames(8, 2), "MODE1", 4));
    const Bytes later_bytes = read_bytes(later);
    const RunResult over_input = run_chd({"extract", "-f", "-q", first, later});
    EXPECT_EQ(over_input.status, STATUS_FAILED);
    EXPECT_EQ(over_input.err, "chd: " + later + ": is an input image\n");
    EXPECT_TRUE(read_bytes(later) == later_bytes) << "the later image was replaced";
    EXPECT_TRUE(read_bytes(dir / "disc.iso.iso") == user_data(patterned_frames(8, 2), 0, 8));

    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    const std::string a = write_image(dir, "a/disc.chd", stored_track(first_frames, "MODE1", 4));
    const std::string b = write_image(dir, "b/disc.chd", stored_track(patterned_frames(8, 3), "MODE1", 4));
    for (const std::string format : {"iso", "cue"}) {
        SCOPED_TRACE(format);
        const std::string out = dir / ("out-" + format);
        const RunResult twice = run_chd({"extract", "-f", "-q", "--format", format, "-o", out, a, b});
        EXPECT_EQ(twice.status, STATUS_FAILED);
        EXPECT_EQ(twice.err, "chd: " + out + "/disc." + format + ": is the output of an earlier image\n");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        if (format == "iso") {
            EXPECT_EQ(left, std::vector<std::string>{"disc.iso"});
            EXPECT_TRUE(read_bytes(out + "/disc.iso") == user_data(first_frames, 0, 8));
        } else {
            EXPECT_EQ(left, (std::vector<std::string>{"disc.bin", "disc.cue"}));
            EXPECT_TRUE(read_bytes(out + "/disc.bin") == user_data(first_frames, 0, 8));
        }
    }
}

// An output is a regular file: a FIFO or a device in its place (-o /dev/null) is not replaced
// by one, with -f or without.
TEST(ChdOutputSafety, WhatIsNotARegularFileIsNotReplaced) {
    TempDir dir;
    const std::string image = small_image(dir);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<std::string> outputs = {fifo};
    const std::string device = dir / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) outputs.push_back(device);
    for (const std::string& output : outputs) {
        for (const std::string format : {"iso", "cue"}) {
            for (bool force : {false, true}) {
                SCOPED_TRACE(output + " " + format + (force ? " -f" : ""));
                std::vector<std::string> args = {"extract", "-q", "--format", format, "-o", output, image};
                if (force) args.insert(args.begin() + 1, "-f");
                const RunResult result = run_chd(args);
                EXPECT_EQ(result.status, STATUS_FAILED);
                EXPECT_EQ(result.err, "chd: " + output + ": is not a regular file\n");
                struct stat st {};
                ASSERT_EQ(lstat(output.c_str(), &st), 0);
                EXPECT_FALSE(S_ISREG(st.st_mode)) << "replaced by a regular file";
            }
        }
    }
    EXPECT_EQ(dir.entries().size(), outputs.size() + 1) << "something was left beside them";
}

// A worker that cannot open its own view of the image fails the run, which leaves nothing. The
// caller, itself the first worker, holds the image and the temporary output.
TEST(ChdOutputSafety, AWorkerThatCannotOpenTheImageLeavesNothing) {
    if (const auto why = why_no_descriptor_limit()) GTEST_SKIP() << *why;
    TempDir dir;
    const std::string image =
        write_image(dir, "disc.chd", stored_track(patterned_frames(256, 1), "MODE1", 4));
    const RunResult result =
        run_chd({"extract", "-q", "-j", "4", image}, open_files_beside_the_standard_streams(2));
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + image + ": Too many open files\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"disc.chd"});
}

TEST(ChdOutputSafety, FailingHunkLeavesNothing) {
    TempDir dir;
    ImageRecipe recipe = testimg::cd_image_recipe(sector_frames(testimg::SectorMode::Mode1, 400, 2),
                                                  "MODE1_RAW", codec_slots({"cdzl"}), 2);
    testimg::BuiltImage built = testimg::build_image(recipe);
    const std::size_t damaged = 150;
    ASSERT_GT(built.layout.hunk_length[damaged], 16u);
    for (std::uint32_t i = 0; i < 8; ++i)
        built.bytes[built.layout.hunk_offset[damaged] + built.layout.hunk_length[damaged] / 2 + i] ^= 0x5A;
    const std::string image = dir / "disc.chd";
    testimg::write_file(image, built.bytes);
    for (const char* jobs : {"1", "4"}) {
        for (bool old : {false, true}) {
            SCOPED_TRACE(std::string("-j ") + jobs + (old ? " over an old output" : ""));
            if (old) testimg::write_file(dir / "disc.iso", OLD_OUTPUT);
            const RunResult result = run_chd({"extract", "-f", "-j", jobs, image});
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_EQ(result.err.rfind("chd: " + image + ": hunk 150: ", 0), 0u) << result.err;
            EXPECT_EQ(lines_of(result.err).size(), 1u);
            if (old) {
                EXPECT_TRUE(read_bytes(dir / "disc.iso") == OLD_OUTPUT);
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "disc.iso"}));
                fs::remove(dir / "disc.iso");
            } else {
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd"}));
            }
        }
    }
}

// An image of 256 MiB of zero hunks: tiny on disk, long enough to extract that a signal can
// come in the middle.
std::string long_image(const TempDir& dir) {
    ImageRecipe recipe;
    recipe.hunk_size = 1 << 20;
    recipe.unit_size = 512;
    recipe.hunks.assign(256, testimg::reference_hunk(testimg::HunkForm::Zero, 0));
    return write_image(dir, "long.chd", recipe);
}

bool has_temporary(const TempDir& dir) {
    for (const std::string& name : dir.entries())
        if (name.rfind(".long.img.", 0) == 0) return true;
    return false;
}

// The signal comes while the temporary output is being written: the program ends by that
// signal, the temporary file is gone and the old output is as it was.
// Starts `chd extract -f -j 1 IMAGE` in the background, its output and messages discarded, so
// that a test can act on the files while the extraction runs. The child starts with SIGINT,
// SIGTERM and SIGHUP at their default action whatever this process does with them (a test run
// in the background of a script ignores SIGINT), except `ignored`, when not 0, which it starts
// with ignored, as under nohup. The child's pid, or -1.
pid_t start_forced_extract(const std::string& image, int ignored = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP})  // kept across exec
            signal(signal_number, signal_number == ignored ? SIG_IGN : SIG_DFL);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execl(CHD_BINARY, CHD_BINARY, "extract", "-f", "-j", "1", image.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// How a run of start_forced_extract ended; `sent` tells whether the signal reached it while
// its temporary output existed.
struct SignalledRun {
    bool sent = false;
    int status = 0;
};

// Starts `chd extract -f` over `image` (with `ignored` as start_forced_extract takes it), sends
// it `signal_number` once its temporary output exists, and waits for its end; or waits for the
// end of a run that finished before. Nothing when the run could not be started or waited for.
std::optional<SignalledRun> signal_while_writing(const TempDir& dir, const std::string& image,
                                                 int signal_number, int ignored = 0) {
    const pid_t pid = start_forced_extract(image, ignored);
    if (pid < 0) return std::nullopt;
    SignalledRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_temporary(dir)) {
            run.sent = kill(pid, signal_number) == 0;
            break;
        }
        if (waitpid(pid, &run.status, WNOHANG) == pid) return run;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (waitpid(pid, &run.status, 0) != pid) return std::nullopt;
    return run;
}

TEST(ChdOutputSafety, SignalLeavesNoPartialFile) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        const std::string image = long_image(dir);
        testimg::write_file(dir / "long.img", OLD_OUTPUT);
        bool interrupted = false;
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            const std::optional<SignalledRun> run = signal_while_writing(dir, image, signal_number);
            ASSERT_TRUE(run) << "the extraction could not be started or waited for";
            interrupted = WIFSIGNALED(run->status) && WTERMSIG(run->status) == signal_number;
            if (!interrupted) {
                ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
                    << "status " << run->status;
                testimg::write_file(dir / "long.img", OLD_OUTPUT);  // it finished first: again
            }
        }
        ASSERT_TRUE(interrupted) << "the signal never came during the extraction";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"long.chd", "long.img"}));
        EXPECT_TRUE(read_bytes(dir / "long.img") == OLD_OUTPUT);
    }
}

// A signal that the program was started with ignored (nohup for SIGHUP, a background job of a
// script for SIGINT) stays ignored: the extraction goes on to its complete output.
TEST(ChdOutputSafety, SignalIgnoredAtStartStaysIgnored) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        const std::string image = long_image(dir);
        testimg::write_file(dir / "long.img", OLD_OUTPUT);
        bool sent = false;
        for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
            const std::optional<SignalledRun> run =
                signal_while_writing(dir, image, signal_number, signal_number);
            ASSERT_TRUE(run) << "the extraction could not be started or waited for";
            sent = run->sent;
            EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
                << "status " << run->status;
        }
        ASSERT_TRUE(sent) << "the signal never came during the extraction";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"long.chd", "long.img"}));
        EXPECT_EQ(fs::file_size(dir / "long.img"), std::uintmax_t{256} << 20);
    }
}

// The output's name becomes a link to the input, or a directory, while the output is written:
// the final rename finds that out in the same step as it replaces the name, and puts back what
// it found.
TEST(ChdOutputSafety, InputLinkOrDirectoryPutInPlaceOfTheOutputMeanwhileIsKept) {
    TempDir dir;
    const std::string image = long_image(dir);
    const std::string output = dir / "long.img";
    const std::optional<FileSnapshot> before = FileSnapshot::take(image);
    ASSERT_TRUE(before);
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory" : "a link to the input");
        bool placed = false;
        for (int attempt = 0; attempt < 5 && !placed; ++attempt) {
            std::error_code ignored;
            fs::remove(output, ignored);
            const pid_t pid = start_forced_extract(image);
            ASSERT_GE(pid, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline && !placed) {
                if (has_temporary(dir))
                    placed = (directory ? mkdir(output.c_str(), 0755) : link(image.c_str(), output.c_str())) == 0;
                if (!placed) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // It could only be placed while the output's name was free, before the run gave
            // its output that name; otherwise the attempt is made again.
            if (placed) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == STATUS_FAILED) << status;
            }
        }
        ASSERT_TRUE(placed) << "nothing was placed during the extraction";
        struct stat out {};
        ASSERT_EQ(stat(output.c_str(), &out), 0);
        if (directory) {
            EXPECT_TRUE(S_ISDIR(out.st_mode)) << "the directory was replaced";
        } else {
            EXPECT_EQ(out.st_ino, before->st.st_ino) << "the link to the input was replaced";
        }
        before->expect_unchanged();
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"long.chd", "long.img"}));
    }
}

// A DVD of 2 MiB cannot go where only 1 MiB fits: the error names the output, and nothing is
// left. The file size limit stands in for a full disk wherever no file system can be mounted.
TEST(ChdOutputSafety, FileSizeLimitReportedAndNothingLeft) {
    TempDir dir;
    const std::string image = write_image(dir, "dvd.chd", testimg::dvd_image_recipe(random_bytes(1024 * 2048, 3), {}));
    RunOptions limited;
    limited.file_size_limit = 1 << 20;
    const RunResult result = run_chd({"extract", image}, limited);
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + (dir / "dvd.iso") + ": File too large\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dvd.chd"}));
}

TEST(ChdOutputSafety, FullFileSystemReportedAndNothingLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    const std::string image = write_image(dir, "dvd.chd", testimg::dvd_image_recipe(random_bytes(1024 * 2048, 4), {}));
    const std::string small = dir / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const RunResult result = run_chd({"extract", "-o", small + "/dvd.iso", image});
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + small + "/dvd.iso: No space left on device\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(small)) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(umount(small.c_str()), 0) << std::strerror(errno);
}

// The first of `candidates` that exists, or empty.
std::string first_existing(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates)
        if (fs::exists(path)) return path;
    return {};
}

// A file system that cannot reserve space (here ext2, as NFS and others) gets a sparse output
// whose writes can fail part-way, once the workers have begun. A failing hunk before the write
// that fails is what -j 1 reports, having written nothing after it; so must every number of
// workers, although some wrote ranges after that hunk and found the disk full. The image: a
// first range of slow stored hunks whose last has a wrong CRC, then ranges of zeros that decode
// at once and are each larger than the whole file system.
TEST(ChdOutputSafety, FailingHunkBeforeAFullDiskIsReportedForEveryNumberOfWorkers) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const std::string mkfs = first_existing({"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"});
    const std::string mount_program = first_existing({"/usr/bin/mount", "/bin/mount"});
    if (mkfs.empty() || mount_program.empty()) GTEST_SKIP() << "no mkfs.ext2 or mount";
    constexpr std::uint32_t HUNK_BYTES = 1 << 20;
    constexpr std::size_t BAD_HUNK = 3;  // the last of the first range of 4 MiB
    ImageRecipe recipe;
    recipe.hunk_size = HUNK_BYTES;
    recipe.unit_size = 512;
    recipe.compressors = codec_slots({"zlib"});
    for (std::uint32_t i = 0; i < 64; ++i) {
        recipe.hunks.push_back(i <= BAD_HUNK ? testimg::data_hunk(random_bytes(HUNK_BYTES, 40 + i),
                                                                  testimg::HunkForm::Stored)
                                             : testimg::data_hunk(Bytes(HUNK_BYTES, 0)));
    }
    recipe.hunks[BAD_HUNK].crc = 0x1234;
    TempDir dir;
    const std::string image = write_image(dir, "disk.chd", recipe);
    const std::string volume = dir / "volume.ext2";
    testimg::write_file(volume, Bytes(2 << 20, 0));
    const RunResult made = run_program({mkfs, "-q", "-F", volume});
    if (made.status != 0) GTEST_SKIP() << "mkfs.ext2: " << made.err;
    const std::string small = dir / "small";
    fs::create_directories(small);
    const RunResult mounted = run_program({mount_program, "-o", "loop", volume, small});
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount an ext2 volume: " << mounted.err;
    const std::string output = small + "/disk.img";
    const RunResult verified = run_chd({"verify", "-j", "1", image});
    const std::string expected = "chd: " + image + ": hunk 3: decompression error\n";
    EXPECT_EQ(verified.err, expected);
    for (const char* jobs : {"1", "2", "3", "8", "15", "64"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const RunResult result = run_chd({"extract", "-q", "-j", jobs, "-o", output, image});
        EXPECT_EQ(result.status, STATUS_FAILED);
        EXPECT_EQ(result.err, expected);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(small))
            if (entry.path().filename() != "lost+found") left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    EXPECT_EQ(umount(small.c_str()), 0) << std::strerror(errno);
}

TEST(ChdOutputSafety, UncreatableOutputIsReported) {
    TempDir dir;
    const std::string image = small_image(dir);
    const std::string output = dir / "no/such/dir/out.iso";
    const RunResult result = run_chd({"extract", "-o", output, image});
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + output + ": No such file or directory\n");
}

}  // namespace
