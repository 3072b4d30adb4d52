// SPDX-License-Identifier: BSD-3-Clause
// chdiso and the files around it: outputs that cannot be created or written (status 21, never
// a signal), no memory for the hunk buffer (21, the empty output left), FIFOs that no one
// holds open at the other end (refused at once, not waited for), hunks that fail to read
// part-way through the track (status 20, with exactly the frames of the hunks before it left
// in the output, or 21 when the output then fails to close), and an output path that is, or
// turns during the run into, a way to the input file itself (status 21, and the image is
// never truncated).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "chd/map.h"
#include "e2e/chd_support.h"
#include "e2e/e2e_support.h"

using namespace chd;

namespace {

using namespace e2e;
using testimg::BuiltImage;
using testimg::HunkForm;
using testimg::ImageRecipe;

constexpr std::size_t TRACK_FRAMES = 10;
constexpr std::uint32_t FRAMES_PER_HUNK = 4;  // 3 hunks, the last one half full
constexpr std::size_t MODE1_RAW_OFFSET = 16;

// Real sectors, so that every codec below compresses them (a compressed hunk must be shorter
// than the hunk to be readable at all).
const Bytes& track_frames() {
    static const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 11);
    return frames;
}

Bytes expected_iso(std::size_t frames) { return user_data(track_frames(), MODE1_RAW_OFFSET, frames); }

ImageRecipe valid_recipe(std::uint32_t version = 5) {
    return stored_track(track_frames(), "MODE1_RAW", FRAMES_PER_HUNK, version);
}

TEST(ConverterOutputFile, OutputThatCannotBeCreatedGivesTwentyOneAndNoFile) {
    struct Case {
        const char* what;
        std::string output;  // relative to the directory, which holds in.chd and an empty outdir/
    };
    const Case cases[] = {
        {"in a directory that does not exist", "missing/out.iso"},
        {"an existing directory", "outdir"},
        {"below a regular file", "in.chd/out.iso"},
        {"an empty path", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string input = write_image(dir, "in.chd", valid_recipe());
        std::filesystem::create_directory(dir / "outdir");
        const std::string output = c.output.empty() ? "" : dir / c.output;
        EXPECT_EQ(convert(input, output), EXIT_OUTPUT);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.chd", "outdir"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "outdir"));
    }
}

// /dev/full opens but refuses every write. A short output reaches it only when the output is
// closed, and that failure must turn into 21 as much as a write failing on the way does; an
// output of 3 MB is larger than any stream buffer, so there a write fails mid-track.
TEST(ConverterOutputFile, OutputThatRefusesWritesGivesTwentyOne) {
    for (const std::size_t frames : {std::size_t{1}, std::size_t{1500}}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        TempDir dir;
        const std::string input =
            write_image(dir, "in.chd", stored_track(patterned_frames(frames, 12), "MODE1", 250));
        EXPECT_EQ(convert(input, "/dev/full"), EXIT_OUTPUT);
    }
}

// A file size limit makes a write short: 21 (not the end by SIGXFSZ that such a write brings
// by default), what reached the file is a prefix of the output, and the space reserved for the
// rest is given back. The output reaches the file in blocks of the 64 KiB stream buffer; the
// second case lets every block through but the last, which is written only at the end, after
// the copy, so that only the final flush fails.
TEST(ConverterOutputFile, ShortWriteGivesTwentyOneAndAPrefix) {
    struct Case {
        const char* what;
        std::size_t frames;
        rlim_t limit;
    };
    const Case cases[] = {
        {"in the middle of the copy", 1500, 1000000},            // 3 MB, the 16th block short
        {"only in the last block, after the copy", 600, 1200000},  // 18 blocks + 48 KiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frames = patterned_frames(c.frames, 13);
        TempDir dir;
        const std::string input =
            write_image(dir, "in.chd", stored_track(frames, "MODE2_RAW", 250));
        RunOptions options;
        options.file_size_limit = c.limit;
        EXPECT_EQ(convert(input, dir / "out.iso", options), EXIT_OUTPUT);
        ASSERT_TRUE(exists(dir / "out.iso"));
        const Bytes written = read_bytes(dir / "out.iso");
        EXPECT_LE(written.size(), c.limit);
        const Bytes full = user_data(frames, 24, c.frames);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), full.begin()));
        EXPECT_EQ(space_beyond_size(dir / "out.iso"), 0u);
    }
}

// Memory that runs out, under address-space limits from where chdiso barely starts to well
// beyond what it needs, in steps of 1 MiB. The image's one hunk is the largest taken (16 MiB),
// a zero hunk of a version 5 image without codecs, so the image's own buffer for it and
// chdiso's hunk buffer are the two large allocations: below the first the open fails (20, no
// output), between the two the hunk buffer does (21, the empty output left on disk), beyond
// both the track converts. Each outcome comes in that order as the limit grows.
TEST(ConverterOutputFile, NoMemoryForTheHunkBufferGivesTwentyOneAndAnEmptyOutput) {
    if (const auto why = chde2e::why_no_address_space_limit()) GTEST_SKIP() << *why;
    constexpr rlim_t MIB = 1 << 20;
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = 6853 * FRAME_BYTES;  // 16,776,144 bytes
    recipe.unit_size = FRAME_BYTES;
    recipe.logical_size = FRAME_BYTES;
    recipe.metadata = {{tag("CHT2"), 0x01, testimg::cht2_text(1, "MODE1", 1)}};
    recipe.hunks.resize(1);
    recipe.hunks[0].form = HunkForm::Zero;
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", recipe);
    int last = EXIT_INPUT;
    int buffer_failures = 0;
    for (rlim_t limit = 4 * MIB; limit <= 80 * MIB; limit += MIB) {
        SCOPED_TRACE(std::to_string(limit / MIB) + " MiB");
        RunOptions options;
        options.address_space_limit = limit;
        std::vector<std::string> argv = chdiso_command();
        argv.insert(argv.end(), {input, dir / "out.iso"});
        const RunResult result = run_program(argv, options);
        if (result.status == 127 &&
            result.err.find("error while loading shared libraries") != std::string::npos)
            continue;  // too little even to start
        EXPECT_EQ(result.err, "");
        const int status = result.status;
        switch (status) {
            case EXIT_INPUT:
                EXPECT_EQ(last, EXIT_INPUT);
                EXPECT_FALSE(exists(dir / "out.iso"));
                break;
            case EXIT_OUTPUT:
                EXPECT_NE(last, EXIT_CONVERTED);
                ++buffer_failures;
                ASSERT_TRUE(exists(dir / "out.iso"));
                EXPECT_EQ(std::filesystem::file_size(dir / "out.iso"), 0u);
                break;
            case EXIT_CONVERTED:
                EXPECT_TRUE(read_bytes(dir / "out.iso") == Bytes(ISO_SECTOR_BYTES, 0));
                break;
            default:
                ADD_FAILURE() << "status " << status;
        }
        last = status;
        std::filesystem::remove(dir / "out.iso");
    }
    EXPECT_EQ(last, EXIT_CONVERTED);
    EXPECT_GT(buffer_failures, 0);
}

// A reader that closes its end of the pipe after the first chunk: the next write fails, and
// that is 21 like any failed write rather than the end by SIGPIPE. The 3 MB output is far more
// than the pipe and the stream buffer hold, so the writes cannot all be done before the close.
TEST(ConverterOutputFile, PipeClosedByItsReaderGivesTwentyOne) {
    constexpr std::size_t FRAMES = 1500;
    const Bytes frames = patterned_frames(FRAMES, 14);
    const Bytes full = user_data(frames, 0, FRAMES);
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", stored_track(frames, "MODE1", 250));
    Bytes received;
    RunOptions options;
    options.stdout_bytes = 1;
    options.on_stdout = [&](const std::uint8_t* data, std::size_t length) {
        received.insert(received.end(), data, data + length);
    };
    EXPECT_EQ(convert(input, "/dev/stdout", options), EXIT_OUTPUT);
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), full.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), full.begin()));
}

// ---- FIFOs -------------------------------------------------------------------------------

// A FIFO cannot be opened for reading until a writer comes, nor for writing until a reader
// does; chdiso must not wait for either. The watchdog turns a run that waits into a failure.
constexpr unsigned WATCHDOG_SECONDS = 30;

RunOptions with_watchdog() {
    RunOptions options;
    options.watchdog_seconds = WATCHDOG_SECONDS;
    return options;
}

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// Not a regular file, so not an image: 20 before any output exists.
TEST(ConverterFifo, InputFifoWithoutAWriterGivesTwentyAndNoOutput) {
    TempDir dir;
    make_fifo(dir / "in.chd");
    EXPECT_EQ(convert(dir / "in.chd", dir / "out.iso", with_watchdog()), EXIT_INPUT);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.chd"}));
}

TEST(ConverterFifo, OutputFifoWithoutAReaderGivesTwentyOne) {
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", valid_recipe());
    make_fifo(dir / "out.fifo");
    EXPECT_EQ(convert(input, dir / "out.fifo", with_watchdog()), EXIT_OUTPUT);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.chd", "out.fifo"}));
}

// With a reader at the other end the FIFO is written as a pipe is. The track (20 KiB) fits in
// the FIFO, so it is read here after the run.
TEST(ConverterFifo, OutputFifoWithAReaderGetsTheTrack) {
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", valid_recipe());
    make_fifo(dir / "out.fifo");
    const int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(convert(input, dir / "out.fifo", with_watchdog()), EXIT_CONVERTED);
    Bytes received;
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (ssize_t got; (got = read(reader, chunk.data(), chunk.size())) > 0;)
        received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    close(reader);
    EXPECT_TRUE(received == expected_iso(TRACK_FRAMES)) << received.size() << " bytes received";
}

// ---- A hunk that cannot be read ----------------------------------------------------------

struct HunkFailure {
    const char* what;
    std::size_t failing_hunk;
    std::function<Bytes()> image;  // the image file
};

Bytes built(const ImageRecipe& recipe) { return testimg::build_image(recipe).bytes; }

std::uint16_t data_crc(const testimg::Hunk& hunk) {
    return crc16_ccitt(hunk.data.data(), static_cast<std::uint32_t>(hunk.data.size()));
}

// Version 5 image with `codec` in slot 0, every hunk compressed.
ImageRecipe compressed_recipe(const char* codec) {
    ImageRecipe recipe = testimg::cd_image_recipe(track_frames(), "MODE1_RAW", codec_slots({codec}),
                                            FRAMES_PER_HUNK, 5);
    for (testimg::Hunk& hunk : recipe.hunks) hunk.form = HunkForm::Compressed;
    return recipe;
}

const HunkFailure HUNK_FAILURES[] = {
    {"version 3, a copy of a hunk beyond the last", 1,
     [] {
         ImageRecipe recipe = valid_recipe(3);
         recipe.hunks[1].form = HunkForm::CopyHunk;
         recipe.hunks[1].reference = 99;
         return built(recipe);
     }},
    {"version 3, the first hunk a copy of a hunk beyond the last (empty output)", 0,
     [] {
         ImageRecipe recipe = valid_recipe(3);
         recipe.hunks[0].form = HunkForm::CopyHunk;
         recipe.hunks[0].reference = 3;
         return built(recipe);
     }},
    {"version 4 zlib, a hunk that is no Deflate stream", 1,
     [] {
         ImageRecipe recipe = valid_recipe(4);
         recipe.compressors = codec_slots({"zlib"});
         for (testimg::Hunk& hunk : recipe.hunks) hunk.form = HunkForm::Compressed;
         recipe.hunks[1].payload = Bytes(64, 0xFF);  // block type 3, which does not exist
         return built(recipe);
     }},
    {"version 5 without codecs, a hunk placed past the end of the file", 1,
     [] {
         BuiltImage image = testimg::build_image(valid_recipe());
         put_be(image.bytes.data() + image.layout.map_offset + 1 * V5_RAW_ENTRY_BYTES, 0xFFFFFF, 4);
         return image.bytes;
     }},
    {"version 5 without codecs, the file cut inside the last hunk", 2,
     [] {
         BuiltImage image = testimg::build_image(valid_recipe());
         image.bytes.resize(image.layout.hunk_offset[2] + 100);
         return image.bytes;
     }},
    {"version 5 cdlz, decoded bytes that disagree with the map's CRC", 1,
     [] {
         ImageRecipe recipe = compressed_recipe("cdlz");
         recipe.hunks[1].crc = static_cast<std::uint16_t>(data_crc(recipe.hunks[1]) ^ 1);
         return built(recipe);
     }},
    {"version 5 cdzl, a stored hunk whose bytes disagree with the map's CRC", 2,
     [] {
         ImageRecipe recipe = compressed_recipe("cdzl");
         recipe.hunks[2].form = HunkForm::Stored;
         recipe.hunks[2].crc = static_cast<std::uint16_t>(data_crc(recipe.hunks[2]) ^ 0x100);
         return built(recipe);
     }},
    {"version 5 zstd, a hunk cut in half", 2,
     [] {
         ImageRecipe recipe = compressed_recipe("zstd");
         Bytes coded = *testimg::encode_hunk(tag("zstd"), recipe.hunks[2].data.data(),
                                             recipe.hunks[2].data.size());
         coded.resize(coded.size() / 2);
         recipe.hunks[2].payload = coded;
         return built(recipe);
     }},
    {"version 5 cdzl, a damaged byte in the sector stream", 1,
     [] {
         ImageRecipe recipe = compressed_recipe("cdzl");
         Bytes coded = *testimg::encode_hunk(tag("cdzl"), recipe.hunks[1].data.data(),
                                             recipe.hunks[1].data.size());
         coded[coded.size() / 3] ^= 0x55;
         recipe.hunks[1].payload = coded;
         return built(recipe);
     }},
};

TEST(ConverterHunkFailure, OutputHoldsTheFramesOfTheHunksBefore) {
    for (const HunkFailure& failure : HUNK_FAILURES) {
        SCOPED_TRACE(failure.what);
        TempDir dir;
        testimg::write_file(dir / "in.chd", failure.image());
        EXPECT_EQ(convert(dir / "in.chd", dir / "out.iso"), EXIT_INPUT);
        expect_partial_output(dir / "out.iso", expected_iso(failure.failing_hunk * FRAMES_PER_HUNK));
    }
}

// The same failures with /dev/full as the output, which takes the frames into the stream's
// buffer but refuses them when they reach it at the close: after frames were written, the
// failed close turns the 20 of the hunk into 21; when the first hunk fails nothing waits to
// be written, the close succeeds and the status stays 20.
TEST(ConverterHunkFailure, FailedCloseAfterTheHunkTurnsTwentyIntoTwentyOne) {
    for (const HunkFailure& failure : HUNK_FAILURES) {
        SCOPED_TRACE(failure.what);
        TempDir dir;
        testimg::write_file(dir / "in.chd", failure.image());
        EXPECT_EQ(convert(dir / "in.chd", "/dev/full"),
                  failure.failing_hunk == 0 ? EXIT_INPUT : EXIT_OUTPUT);
    }
}

// ---- The output names the input ----------------------------------------------------------

TEST(ConverterSameFile, OutputNamingTheInputGivesTwentyOneAndLeavesItAlone) {
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> output;  // makes the path, returns it
    };
    const Case cases[] = {
        {"the same path", [](const TempDir& d) { return d / "in.chd"; }},
        {"the same file through ./", [](const TempDir& d) { return d / "./in.chd"; }},
        {"a symbolic link to it",
         [](const TempDir& d) {
             std::filesystem::create_symlink(d / "in.chd", d / "link.iso");
             return d / "link.iso";
         }},
        {"a relative symbolic link to it",
         [](const TempDir& d) {
             std::filesystem::create_symlink("in.chd", d / "link.iso");
             return d / "link.iso";
         }},
        {"a hard link to it",
         [](const TempDir& d) {
             std::filesystem::create_hard_link(d / "in.chd", d / "hard.iso");
             return d / "hard.iso";
         }},
        {"a path through a linked directory",
         [](const TempDir& d) {
             std::filesystem::create_directory_symlink(d.path(), d / "alias");
             return d / "alias/in.chd";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_image(dir, "in.chd", valid_recipe());
        const std::string output = c.output(dir);
        const std::vector<std::string> before = dir.entries();
        // convert() checks that the input's bytes, size, inode and modification time are
        // unchanged.
        EXPECT_EQ(convert(dir / "in.chd", output), EXIT_OUTPUT);
        EXPECT_EQ(dir.entries(), before);
    }
}

// Another process switches the output path back and forth between a harmless file and a link
// to the input while chdiso runs, again and again. Whichever of the two the open meets, the
// input stays as it was (convert() checks it after every run): refused when the open met the
// link, converted into the harmless file otherwise. A check of the path followed by an open
// that truncates loses this race now and then; the runs give it hundreds of chances. The count
// is bounded, and so is the time the runs may take, but not below a count at which both sides
// of the race are all but certain to be met.
TEST(ConverterSameFile, OutputSwitchedToTheInputDuringTheRunLeavesItAlone) {
    constexpr int MOST_RUNS = 400;
    constexpr int FEWEST_RUNS = 32;
    constexpr auto TIME_FOR_RUNS = std::chrono::seconds(5);
    TempDir dir;
    const std::string input = write_image(dir, "in.chd", valid_recipe());
    const std::string output = dir / "out.iso";
    const std::string link = dir / "link.tmp";
    const std::string harmless = dir / "file.tmp";
    testimg::write_file(output, {});
    const auto before = FileSnapshot::take(input);
    ASSERT_TRUE(before);

    // Each rename puts the other one in place at once: the path never goes missing.
    std::atomic<bool> stop{false};
    std::atomic<int> switch_failures{0};
    std::thread switcher([&] {
        while (!stop) {
            if (symlink(input.c_str(), link.c_str()) != 0 ||
                std::rename(link.c_str(), output.c_str()) != 0)
                ++switch_failures;
            const int fd = open(harmless.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || close(fd) != 0 || std::rename(harmless.c_str(), output.c_str()) != 0)
                ++switch_failures;
        }
    });
    int refused = 0;
    int converted = 0;
    int other = 0;
    const auto deadline = std::chrono::steady_clock::now() + TIME_FOR_RUNS;
    for (int run = 0; run < MOST_RUNS && !HasFailure() &&
                      (run < FEWEST_RUNS || std::chrono::steady_clock::now() < deadline);
         ++run) {
        const int status = convert(input, output);
        (status == EXIT_OUTPUT ? refused : status == EXIT_CONVERTED ? converted : other)++;
    }
    stop = true;
    switcher.join();
    before->expect_unchanged();
    EXPECT_EQ(switch_failures, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0) << "no run met the link";
    EXPECT_GT(converted, 0) << "no run met the harmless file";
}

// The same check from the other side: the input reached through a link, the output its real
// path.
TEST(ConverterSameFile, InputThroughALinkIsStillTheSameFile) {
    TempDir dir;
    write_image(dir, "in.chd", valid_recipe());
    std::filesystem::create_symlink(dir / "in.chd", dir / "link.chd");
    const auto before = FileSnapshot::take(dir / "in.chd");
    ASSERT_TRUE(before);
    EXPECT_EQ(convert(dir / "link.chd", dir / "in.chd"), EXIT_OUTPUT);
    before->expect_unchanged();
}

}  // namespace
