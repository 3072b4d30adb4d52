// SPDX-License-Identifier: BSD-3-Clause
// chd extract: what it writes for each kind of image and format, where it puts it, and that
// the bytes are the same for any number of workers. A real ISO 9660 file system made by
// xorriso comes back identical to the original and to chdiso's output.
#include <pty.h>

#include <filesystem>
#include <thread>

#include "e2e/chd_support.h"
#include "support/cd_disc.h"

namespace {

using namespace chde2e;
using testimg::ImageRecipe;
namespace fs = std::filesystem;

const char* XORRISO = "/usr/bin/xorriso";

RunResult extract(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"extract"};
    all.insert(all.end(), args.begin(), args.end());
    return run_chd(all);
}

// Extraction that must succeed silently: standard error is not a terminal here, so not even a
// progress line, and extract never prints to standard output.
void extract_ok(const std::vector<std::string>& args) {
    const RunResult result = extract(args);
    EXPECT_EQ(result.status, STATUS_OK) << describe(args) << ": " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(ChdExtract, RealFileSystemMatchesTheOriginalAndChdiso) {
    TempDir dir;
    const std::string content = dir / "content";
    fs::create_directories(content);
    for (const char* from : {"/usr/share/common-licenses"}) fs::copy(from, content, fs::copy_options::recursive);
    const RunResult made = run_program({XORRISO, "-as", "mkisofs", "-quiet", "-R", "-J", "-o", dir / "source.iso", content});
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes iso = read_bytes(dir / "source.iso");
    ASSERT_GT(iso.size(), 100000u);

    struct Case {
        const char* type;
        testimg::SectorMode mode;
        std::vector<std::string> codecs;
    };
    for (const Case& c : {Case{"MODE1_RAW", testimg::SectorMode::Mode1, {"cdlz", "cdzl", "cdfl"}},
                          Case{"MODE2_RAW", testimg::SectorMode::Mode2Form1, {"cdzs", "cdzl"}}}) {
        SCOPED_TRACE(c.type);
        Bytes frames;
        for (std::size_t i = 0; i < iso.size() / ISO_SECTOR_BYTES; ++i) {
            const Bytes frame = testimg::cd_frame(c.mode, std::uint32_t(i), iso.data() + i * ISO_SECTOR_BYTES);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        ImageRecipe recipe = testimg::cd_image_recipe(frames, c.type, codec_slots(c.codecs), 8);
        recipe.jobs = 4;
        const std::string image = write_image(dir, "disc.chd", recipe);
        ASSERT_EQ(convert(image, dir / "chdiso.iso"), EXIT_CONVERTED);
        for (const char* jobs : {"1", "8"}) {
            extract_ok({"-f", "-j", jobs, image});
            const Bytes out = read_bytes(dir / "disc.iso");
            EXPECT_TRUE(out == iso) << "-j " << jobs << ": differs from the original";
            EXPECT_TRUE(out == read_bytes(dir / "chdiso.iso")) << "-j " << jobs << ": differs from chdiso";
        }
        const RunResult listed = run_program({XORRISO, "-indev", dir / "disc.iso", "-find", "/", "-type", "f"});
        EXPECT_EQ(listed.status, 0) << listed.err;
    }
}

TEST(ChdExtract, EachTrackTypeGivesItsUserBytes) {
    const Bytes frames = patterned_frames(11, 1);
    struct Case {
        const char* type;
        std::size_t offset;
        bool chtr;
    };
    for (const Case& c : {Case{"MODE1_RAW", 16, false}, Case{"MODE2_RAW", 24, false}, Case{"MODE1", 0, false},
                          Case{"MODE2_FORM1", 0, false}, Case{"MODE2_RAW", 24, true}}) {
        SCOPED_TRACE(std::string(c.type) + (c.chtr ? " CHTR" : ""));
        TempDir dir;
        ImageRecipe recipe = stored_track(frames, c.type, 4);
        if (c.chtr) recipe.metadata = {{tag("CHTR"), 0x01, testimg::chtr_text(1, c.type, 11)}};
        extract_ok({write_image(dir, "disc.chd", recipe)});
        EXPECT_TRUE(read_bytes(dir / "disc.iso") == user_data(frames, c.offset, 11));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "disc.iso"}));
    }
}

// The BIN bytes of frames: the first `stored` bytes of each, every 16-bit sample swapped for
// audio.
Bytes bin_of(const Bytes& frames, std::size_t stored, bool audio) {
    Bytes bin;
    for (std::size_t f = 0; f < frames.size() / FRAME_BYTES; ++f) {
        const auto start = frames.begin() + static_cast<std::ptrdiff_t>(f * FRAME_BYTES);
        bin.insert(bin.end(), start, start + static_cast<std::ptrdiff_t>(stored));
    }
    if (audio)
        for (std::size_t i = 0; i + 1 < bin.size(); i += 2) std::swap(bin[i], bin[i + 1]);
    return bin;
}

// What auto chooses, and what each format writes, for each kind of image.
TEST(ChdExtract, FormatsForEveryKindOfImage) {
    const Bytes dvd_sectors = testimg::mixed_sample(37 * 2048, 2);
    const Bytes disk = random_bytes(5 * 2 * 8 * 512, 3);
    const Bytes frames = patterned_frames(10, 4);
    ImageRecipe cd = stored_track(frames, "MODE1_RAW", 4);
    ImageRecipe pregap = cd;
    pregap.metadata = {{tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1_RAW", 10, 2)}};
    ImageRecipe stored_pregap = cd;
    stored_pregap.metadata = {
        {tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1_RAW", 10, 3, 0, "NONE", "VMODE1_RAW")}};
    ImageRecipe audio = cd;
    audio.metadata = {{tag("CHT2"), 0x01, testimg::cht2_text(1, "AUDIO", 10)}};
    const Bytes cd_raw = testimg::image_data(cd);
    const Bytes frames_after_pregap(frames.begin() + 3 * FRAME_BYTES, frames.end());
    struct Case {
        const char* name;
        ImageRecipe recipe;
        std::string format;
        const char* output;  // empty: refused
        Bytes expected;
        std::size_t files = 2;  // in the directory afterwards, the image included
    };
    const Case cases[] = {
        {"dvd", testimg::dvd_image_recipe(dvd_sectors, codec_slots({"zlib"})), "auto", "dvd.iso", dvd_sectors},
        {"dvd", testimg::dvd_image_recipe(dvd_sectors, codec_slots({"zlib"})), "raw", "dvd.img", dvd_sectors},
        {"dvd", testimg::dvd_image_recipe(dvd_sectors, {}, 8, 4), "iso", "dvd.iso", dvd_sectors},
        {"dvd", testimg::dvd_image_recipe(dvd_sectors, {}, 8, 4), "cue", "", {}},
        {"disk", testimg::hard_disk_image_recipe(disk, {5, 2, 8, 512}, codec_slots({"zstd"})), "auto", "disk.img", disk},
        {"disk", testimg::hard_disk_image_recipe(disk, {5, 2, 8, 512}, {}, 4, 1), "raw", "disk.img", disk},
        {"disk", testimg::hard_disk_image_recipe(disk, {5, 2, 8, 512}, {}), "iso", "", {}},
        {"cd", cd, "raw", "cd.img", cd_raw},
        {"cd", cd, "iso", "cd.iso", user_data(frames, 16, 10)},
        {"cd", cd, "cue", "cd.bin", bin_of(frames, 2352, false), 3},
        {"pregap", pregap, "auto", "pregap.bin", bin_of(frames, 2352, false), 3},
        {"pregap", pregap, "iso", "pregap.iso", user_data(frames, 16, 10)},
        {"storedpregap", stored_pregap, "iso", "storedpregap.iso", user_data(frames_after_pregap, 16, 7)},
        {"audio", audio, "auto", "audio.bin", bin_of(frames, 2352, true), 3},
        {"audio", audio, "raw", "audio.img", cd_raw},
        {"audio", audio, "iso", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.format);
        TempDir dir;
        const std::string image = write_image(dir, std::string(c.name) + ".chd", c.recipe);
        const RunResult result = extract({"--format", c.format, image});
        if (*c.output == '\0') {
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_EQ(result.err, "chd: " + image + ": " +
                                      (c.format == "cue" ? "not a CD: no BIN/CUE output\n"
                                                         : "no ISO image: not a DVD nor a CD with a "
                                                           "data track of 2048-byte sectors\n"));
            EXPECT_EQ(dir.entries().size(), 1u);
            continue;
        }
        EXPECT_EQ(result.status, STATUS_OK) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_bytes(dir / c.output) == c.expected) << c.output;
        EXPECT_EQ(dir.entries().size(), c.files);
    }
}

// Many hunks in ranges of 64 shared by up to 16 workers: every count writes the same bytes.
// A header whose logical size the hunks do not hold is refused by every command that reads
// the data, also when the size is so large that rounding it up to whole hunks would wrap.
TEST(ChdExtract, LogicalSizeBeyondTheHunksIsRefused) {
    TempDir dir;
    const Bytes sectors = testimg::mixed_sample(16 * 2048, 5);
    for (const std::uint64_t logical_size :
         {std::uint64_t(16 * 2048 + 1), UINT64_MAX - 100, UINT64_MAX}) {
        SCOPED_TRACE(logical_size);
        // Version 4 records its hunk count; version 5 derives it from the logical size.
        ImageRecipe recipe = testimg::dvd_image_recipe(sectors, codec_slots({"zlib"}), 8, 4);
        recipe.logical_size = logical_size;
        const std::string image = write_image(dir, "dvd.chd", recipe);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", image}, {"hash", image},
              {"extract", "-f", image, "-o", dir.path() + "/dvd.iso"}}) {
            SCOPED_TRACE(args.front());
            const RunResult result = run_chd(args);
            EXPECT_EQ(result.status, STATUS_FAILED);
            EXPECT_NE(result.err.find("the logical size is beyond the image's hunks"),
                      std::string::npos)
                << result.err;
        }
        EXPECT_FALSE(fs::exists(dir.path() + "/dvd.iso"));
    }
}

// A metadata link past the end of the file ends the chain, as it does for chdiso, wherever
// it points: just past the end, beyond the largest file the file system can hold, or so far
// that it is negative as a file offset. The seek to such a place may fail, but the file has
// not failed to be read: every command gives what it gives for the intact image.
TEST(ChdExtract, MetadataLinkPastTheFileEndsTheChainLikeChdiso) {
    TempDir dir;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, 12, 8);
    for (const std::uint32_t version : {3u, 4u, 5u}) {
        const testimg::BuiltImage built = testimg::build_image(checked_track(frames, "MODE1_RAW", version));
        const std::string image = dir / "disc.chd";
        testimg::write_file(image, built.bytes);
        std::map<std::string, RunResult> expected;
        for (const char* command : {"info", "verify", "hash"}) expected[command] = run_chd({command, image});
        for (const std::uint64_t link :
             {std::uint64_t(built.bytes.size()) + 100, std::uint64_t(1) << 62, std::uint64_t(1) << 63, UINT64_MAX}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", link " + std::to_string(link));
            Bytes bytes = built.bytes;
            const std::uint64_t entry = built.layout.metadata_offset.back();
            for (int i = 0; i < 8; ++i) bytes[entry + 8 + std::size_t(i)] = std::uint8_t(link >> (56 - 8 * i));
            testimg::write_file(image, bytes);

            ASSERT_EQ(convert(image, dir / "chdiso.iso"), EXIT_CONVERTED);
            EXPECT_TRUE(read_bytes(dir / "chdiso.iso") == user_data(frames, 16, 12));
            extract_ok({"-f", "--format", "iso", image, "-o", dir / "disc.iso"});
            EXPECT_TRUE(read_bytes(dir / "disc.iso") == read_bytes(dir / "chdiso.iso"));
            for (const auto& [command, intact_result] : expected) {
                SCOPED_TRACE(command);
                const RunResult result = run_chd({command, image});
                EXPECT_EQ(result.status, intact_result.status) << result.err;
                EXPECT_EQ(result.out, intact_result.out);
                EXPECT_EQ(result.err, intact_result.err);
            }
        }
    }
}

TEST(ChdExtract, EveryNumberOfWorkersWritesTheSameBytes) {
    TempDir dir;
    const Bytes frames = sector_frames(testimg::SectorMode::Mode1, 3001, 5);
    ImageRecipe recipe = testimg::cd_image_recipe(frames, "MODE1_RAW", codec_slots({"cdzl", "cdzs"}), 2);
    recipe.jobs = 8;
    const std::string image = write_image(dir, "disc.chd", recipe);
    const Bytes iso = user_data(frames, 16, 3001);
    const Bytes raw = testimg::image_data(recipe);
    for (const char* jobs : {"1", "2", "3", "8", "16", "0"}) {
        SCOPED_TRACE(jobs);
        extract_ok({"-f", "-j", jobs, image});
        extract_ok({"-f", "-j", jobs, "--format", "raw", image});
        EXPECT_TRUE(read_bytes(dir / "disc.iso") == iso);
        EXPECT_TRUE(read_bytes(dir / "disc.img") == raw);
    }
}

// Outputs named after the input, by -o, and in a directory. Any name that the directory
// allows is written, up to the longest, although the temporary file beside it has a longer
// name; a name longer than that is refused before anything is decoded, and nothing is left.
TEST(ChdExtract, OutputNames) {
    TempDir dir;
    const Bytes frames = patterned_frames(6, 6);
    const ImageRecipe recipe = stored_track(frames, "MODE1", 4);
    const Bytes iso = user_data(frames, 0, 6);
    fs::create_directories(dir / "in.chd");  // a directory whose name ends like an image
    const long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 8);
    const std::string stem(static_cast<std::size_t>(limit) - 4, 's');  // `limit` with ".iso"
    struct Case {
        std::string input;
        std::vector<std::string> options;
        std::string output;
    };
    const Case cases[] = {
        {"a.chd", {}, "a.iso"},
        {"B.CHD", {}, "B.iso"},
        {"plain", {}, "plain.iso"},
        {"c.chd.bak", {}, "c.chd.bak.iso"},
        {"in.chd/d.chd", {}, "in.chd/d.iso"},
        {"e.chd", {"-o", dir / "named.out"}, "named.out"},
        {"f.chd", {"-o", dir / "in.chd"}, "in.chd/f.iso"},  // an existing directory
        {stem + ".chd", {}, stem + ".iso"},
        {"g.chd", {"-o", dir / (stem + ".out")}, stem + ".out"},
        {"h.chd", {"--format", "cue", "-o", dir / (stem + ".cue")}, stem + ".bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string image = write_image(dir, c.input, recipe);
        std::vector<std::string> args = c.options;
        args.push_back(image);
        extract_ok(args);
        EXPECT_TRUE(read_bytes(dir / c.output) == iso) << c.output;
    }

    const std::string image = write_image(dir, "too.chd", recipe);
    const std::vector<std::string> before = dir.entries();
    const std::string too_long = dir / (stem + "x.iso");
    const RunResult result = extract({"-o", too_long, image});
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.err, "chd: " + too_long + ": File name too long\n");
    EXPECT_EQ(dir.entries(), before);
}

// Several images with -o: a directory, created when missing, that takes ISO images and
// BIN/CUE sets alike; a failing image does not stop the others.
TEST(ChdExtract, SeveralImagesIntoADirectory) {
    TempDir dir;
    const Bytes frames = patterned_frames(6, 7);
    const std::string first = write_image(dir, "one.chd", stored_track(frames, "MODE1", 4));
    const Bytes multi_frames = patterned_frames(12, 8);
    ImageRecipe multi = stored_track(multi_frames, "MODE1");
    multi.metadata = {{tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1", 4)},
                      {tag("CHT2"), 0x01, testimg::cht2_text(2, "AUDIO", 4)},
                      {tag("CHT2"), 0x01, testimg::cht2_text(3, "AUDIO", 4)}};
    const std::string second = write_image(dir, "multi.chd", multi);
    const std::string broken = dir / "broken.chd";
    testimg::write_file(broken, random_bytes(4096, 9));
    const std::string third = write_image(dir, "three.chd", stored_track(frames, "MODE2_FORM1", 4));
    const std::string out = dir / "new/deeper";
    const RunResult result = extract({"-o", out, first, broken, second, third});
    EXPECT_EQ(result.status, STATUS_FAILED);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("chd: " + broken + ": ", 0), 0u) << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(read_bytes(out + "/one.iso") == user_data(frames, 0, 6));
    EXPECT_TRUE(read_bytes(out + "/three.iso") == user_data(frames, 0, 6));
    const auto track = [&](std::size_t first_frame, bool audio) {
        const Bytes of(multi_frames.begin() + static_cast<std::ptrdiff_t>(first_frame * FRAME_BYTES),
                       multi_frames.begin() + static_cast<std::ptrdiff_t>((first_frame + 4) * FRAME_BYTES));
        return bin_of(of, audio ? 2352 : 2048, audio);
    };
    EXPECT_TRUE(read_bytes(out + "/multi (Track 1).bin") == track(0, false));
    EXPECT_TRUE(read_bytes(out + "/multi (Track 2).bin") == track(4, true));
    EXPECT_TRUE(read_bytes(out + "/multi (Track 3).bin") == track(8, true));
    EXPECT_TRUE(exists(out + "/multi.cue"));
    EXPECT_FALSE(exists(out + "/broken.iso"));
    // A multi-track CD still extracts as raw data.
    extract_ok({"--format", "raw", "-o", out, second});
    EXPECT_TRUE(read_bytes(out + "/multi.img") == testimg::image_data(multi));
    // The directory named with a trailing slash is the same directory, and its outputs are
    // named with one separator.
    const RunResult again = extract({"-o", out + "/", first, third});
    EXPECT_EQ(again.status, STATUS_FAILED);
    EXPECT_EQ(again.err, "chd: " + out + "/one.iso: exists (use -f to overwrite)\n" + "chd: " +
                             out + "/three.iso: exists (use -f to overwrite)\n");
}

// What chd writes on standard error when that is a terminal: the progress line, cleared at
// the end; nothing at all with -q.
std::string stderr_on_a_terminal(const std::vector<std::string>& args) {
    int terminal = -1;
    int child_side = -1;
    EXPECT_EQ(openpty(&terminal, &child_side, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    std::vector<std::string> argv = {CHD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (dup2(null_fd, STDOUT_FILENO) < 0 || dup2(child_side, STDERR_FILENO) < 0) _exit(127);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(child_side);
    std::string seen;
    char chunk[4096];
    for (ssize_t got; (got = read(terminal, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0) seen.append(chunk, static_cast<std::size_t>(got));
    close(terminal);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == STATUS_OK) << status << ": " << seen;
    return seen;
}

TEST(ChdExtract, ProgressLineOnlyOnATerminalAndNotWithQuiet) {
    TempDir dir;
    const std::string image = write_image(dir, "disc.chd", stored_track(patterned_frames(64, 9), "MODE1", 4));
    const std::string shown = stderr_on_a_terminal({"extract", "-j", "1", image});
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MB/s "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    EXPECT_TRUE(ends_with(shown, "\r\x1b[K")) << shown;
    EXPECT_EQ(stderr_on_a_terminal({"extract", "-f", "-q", image}), "");
}

// The note on the tracks an ISO leaves out comes on a line of its own, after the progress line
// has been cleared, not at the end of it.
TEST(ChdExtract, NoteAfterTheProgressLineIsOnALineOfItsOwn) {
    TempDir dir;
    std::vector<testimg::CdTrack> tracks(2);
    tracks[0].type = "MODE1";
    tracks[0].frames = 64;
    tracks[0].data = random_bytes(64 * ISO_SECTOR_BYTES, 11);
    tracks[1].type = "AUDIO";
    tracks[1].frames = 8;
    tracks[1].data = random_bytes(8 * 2352, 12);
    const std::string image = write_image(dir, "disc.chd", testimg::cd_disc_recipe(tracks));
    const std::string shown = stderr_on_a_terminal({"extract", "-j", "1", "--format", "iso", image});
    // The terminal ends each line with a carriage return and a line feed.
    const std::string note = "chd: " + image + ": the ISO holds track 1 only; left out: track 2\r\n";
    ASSERT_NE(shown.find(" left"), std::string::npos) << "no progress line: " << shown;
    EXPECT_TRUE(ends_with(shown, "\r\x1b[K" + note)) << shown;
}

}  // namespace
