// SPDX-License-Identifier: BSD-3-Clause
// chd where the things around it are hostile: an image or a parent that is a FIFO no one
// writes to, memory that runs out part-way through any command, metadata whose entries claim
// far more than the file holds, an image that another takes the place of while it is read,
// and hunks so large that a worker per core cannot hold them.
// Every run ends soon, by exiting (never by a signal), reports each failure on its own line,
// and leaves no temporary file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "e2e/chd_support.h"

namespace {

using namespace chde2e;
using testimg::ImageRecipe;

// A bound far beyond any of these runs: a run that waits is ended by it and fails.
constexpr unsigned WATCHDOG_SECONDS = 10;

RunOptions with_watchdog() {
    RunOptions options;
    options.watchdog_seconds = WATCHDOG_SECONDS;
    return options;
}

// A FIFO cannot be opened for reading until a writer comes. chd does not wait for one: a FIFO
// has no size, so it is no image, and it is refused as such, in the image's place or the
// parent's.
TEST(ChdResources, FifoImageOrParentIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string image = write_image(dir, "disc.chd", stored_track(patterned_frames(8, 1), "MODE1", 4));
    const std::string fifo = dir / "fifo.chd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> runs = {
        {"info", fifo},
        {"verify", fifo},
        {"hash", fifo},
        {"extract", "-q", fifo},
        {"info", "--parent", fifo, image},
        {"verify", "--parent", fifo, image},
        {"hash", "--parent", fifo, image},
        {"extract", "-q", "--parent", fifo, image},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(describe(args));
        const RunResult result = run_chd(args, with_watchdog());
        EXPECT_EQ(result.status, STATUS_FAILED);
        EXPECT_EQ(result.err, "chd: " + fifo + ": invalid file\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"disc.chd", "fifo.chd"}));
    }
}

// ---- Memory that runs out ---------------------------------------------------------------

constexpr std::size_t TRACK_FRAMES = 3000;

const Bytes& track_frames() {
    static const Bytes frames = sector_frames(testimg::SectorMode::Mode1, TRACK_FRAMES, 7);
    return frames;
}

// Lines on standard error, each of which must name a file of the run's directory.
void expect_failure_lines(const std::string& err, const TempDir& dir) {
    for (const std::string& line : lines_of(err))
        EXPECT_EQ(line.rfind("chd: " + dir.path() + "/", 0), 0u) << line;
}

// Every command, run under address-space limits from where the program just starts up to well
// beyond what it needs, in steps of 1 MiB, so that some allocation or other fails in every run
// but the last ones: a worker's range buffer, a thread's stack, a decoder's state, a
// vector of the consumer. Each run exits (a memory failure is no crash), succeeds with the
// right output or fails with its reasons on lines of their own, and leaves no temporary file.
// The image has no LZMA hunks, whose decoder takes 256 MiB at once.
TEST(ChdResources, MemoryRunningOutAnywhereIsAFailureNotACrash) {
    if (const auto why = why_no_address_space_limit()) GTEST_SKIP() << *why;
    constexpr rlim_t MIB = 1 << 20;
    constexpr rlim_t FIRST_LIMIT = 8 * MIB;
    constexpr rlim_t LAST_LIMIT = 64 * MIB;
    TempDir dir;
    const std::string image = write_image(
        dir, "disc.chd",
        testimg::cd_image_recipe(track_frames(), "MODE1_RAW", codec_slots({"cdzl"}), 8));
    const Bytes iso = user_data(track_frames(), 16, TRACK_FRAMES);
    Bytes bin;  // the sectors without their subcode
    for (std::size_t i = 0; i < TRACK_FRAMES; ++i) {
        const auto frame = track_frames().begin() + std::ptrdiff_t(i * FRAME_BYTES);
        bin.insert(bin.end(), frame, frame + CD_SECTOR_BYTES);
    }
    struct Command {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // what a successful run leaves beside the image
        const Bytes* first_output;          // the bytes of the first of them
    };
    const Command commands[] = {
        {{"info", image}, {}, nullptr},
        {{"verify", "-j", "1", image}, {}, nullptr},
        {{"verify", "-j", "4", image}, {}, nullptr},
        {{"hash", "-j", "1", image}, {}, nullptr},
        {{"hash", "-j", "4", image}, {}, nullptr},
        {{"extract", "-q", "-j", "1", image}, {"disc.iso"}, &iso},
        {{"extract", "-q", "-j", "4", image}, {"disc.iso"}, &iso},
        {{"extract", "-q", "-j", "2", "--format", "cue", image}, {"disc.bin", "disc.cue"}, &bin},
    };
    for (const Command& command : commands) {
        bool succeeded = false;
        for (rlim_t limit = FIRST_LIMIT; limit <= LAST_LIMIT; limit += MIB) {
            SCOPED_TRACE(describe(command.args) + " within " + std::to_string(limit / MIB) + " MiB");
            RunOptions options;
            options.address_space_limit = limit;
            options.watchdog_seconds = WATCHDOG_SECONDS;
            const RunResult result = run_chd(command.args, options);
            if (result.status == 127 && result.err.find("error while loading shared libraries") != std::string::npos)
                continue;  // too little even to start
            std::vector<std::string> expected = {"disc.chd"};
            if (result.status == STATUS_OK) {
                succeeded = true;
                EXPECT_EQ(result.err, "");
                expected.insert(expected.end(), command.outputs.begin(), command.outputs.end());
                if (!command.outputs.empty()) {
                    EXPECT_TRUE(read_bytes(dir / command.outputs.front()) == *command.first_output);
                }
            } else {
                EXPECT_EQ(result.status, STATUS_FAILED);
                EXPECT_NE(result.err, "");
                expect_failure_lines(result.err, dir);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(dir.entries(), expected);
            for (const std::string& name : dir.entries())
                if (name != "disc.chd") std::filesystem::remove(dir / name);
            if (HasFailure()) return;
        }
        EXPECT_TRUE(succeeded) << describe(command.args) << " never had memory enough";
    }
}

// ---- Metadata that claims more than the file holds ---------------------------------------

// An image whose chain, after its track entry, holds an entry of `data_bytes` bytes whose data
// is itself `inner` entry headers, each claiming the rest of that data: the chain is as long
// as it may be listed, every entry lies in the file, yet together they claim `inner` times the
// data's size.
Bytes overlapping_metadata_image(std::size_t data_bytes, std::size_t inner) {
    ImageRecipe recipe = stored_track(patterned_frames(8, 2), "MODE1", 4);
    recipe.metadata.push_back({tag("TEST"), 0, Bytes(data_bytes, 0)});
    const std::uint64_t outer = testimg::build_image(recipe).layout.metadata_offset.back();
    Bytes& data = recipe.metadata.back().data;
    for (std::size_t k = 0; k < inner; ++k) {
        std::uint8_t* header = data.data() + 16 * k;
        put_be(header, tag("TEST"), 4);
        header[4] = 0;
        put_be(header + 5, data_bytes - 16 * (k + 1), 3);
        put_be(header + 8, k + 1 < inner ? outer + 16 + 16 * (k + 1) : 0, 8);
    }
    testimg::BuiltImage built = testimg::build_image(recipe);
    EXPECT_EQ(built.layout.metadata_offset.back(), outer);
    put_be(built.bytes.data() + outer + 8, outer + 16, 8);  // the outer entry leads inside
    return built.bytes;
}

// Entries that overlap one another claim more than the file holds: info and verify, which
// read every entry whole, refuse the chain instead of holding hundreds of times the file in
// memory (here 1000 entries of 512 KiB from a file of 520 KiB). Under an address-space limit
// where one is possible, so that holding them all could not succeed either.
TEST(ChdResources, MetadataClaimingMoreThanTheFileIsRefused) {
    TempDir dir;
    const std::string image = dir / "disc.chd";
    testimg::write_file(image, overlapping_metadata_image(512 << 10, 1000));
    RunOptions options;
    if (!why_no_address_space_limit()) options.address_space_limit = rlim_t(256) << 20;
    const RunResult info = run_chd({"info", image}, options);
    EXPECT_EQ(info.status, STATUS_FAILED);
    EXPECT_EQ(info.err, "chd: " + image + ": metadata: invalid metadata\n");
    const RunResult verify = run_chd({"verify", "-j", "1", image}, options);
    EXPECT_EQ(verify.status, STATUS_FAILED);
    EXPECT_EQ(verify.out, image + ": BAD (metadata: invalid metadata)\n");
    EXPECT_EQ(verify.err, "chd: " + image + ": metadata: invalid metadata\n");
}

// ---- An image replaced while it is read ------------------------------------------------

// Renames `from` (through a fresh link to it) over `to` again and again, alternating between
// the two sources, until stopped: another image put in an image's place while chd reads it.
class Replacer {
public:
    Replacer(std::vector<std::string> sources, std::string to)
        : sources_(std::move(sources)), to_(std::move(to)), thread_([this] { run(); }) {}
    ~Replacer() {
        stop_ = true;
        thread_.join();
    }
    Replacer(const Replacer&) = delete;
    Replacer& operator=(const Replacer&) = delete;

private:
    void run() {
        const std::string link_path = to_ + ".link";
        for (std::size_t i = 0; !stop_; ++i) {
            (void)unlink(link_path.c_str());
            if (link(sources_[i % sources_.size()].c_str(), link_path.c_str()) == 0)
                (void)rename(link_path.c_str(), to_.c_str());
        }
        (void)unlink(link_path.c_str());
    }
    const std::vector<std::string> sources_;
    const std::string to_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every worker opens the image by its name after the command has opened it, and makes its
// buffers for the hunks of that image. When another image takes the name meanwhile (here one
// of hunks 32 times as large, over and over), no worker reads it: each run ends by exiting,
// with the image's right verdict, digests or output, or with the failure that the image
// changed, and leaves no temporary file.
TEST(ChdResources, ImageReplacedWhileReadIsAFailureNotACrash) {
    TempDir dir;
    const Bytes data = random_bytes(4 << 20, 31);
    const testimg::DiskGeometry geometry{static_cast<std::uint32_t>(data.size() / (2 * 8 * 512)), 2, 8, 512};
    ImageRecipe large_hunks = testimg::hard_disk_image_recipe(data, geometry, {}, 256);
    large_hunks.digests = testimg::Digests::Correct;
    const std::string small = write_image(dir, "small.chd", checked_disk(data));
    const std::string large = write_image(dir, "large.chd", large_hunks);
    const std::string image = dir / "image";  // not .chd: run_chd would expect it unchanged
    ASSERT_EQ(link(small.c_str(), image.c_str()), 0);
    const std::string out = dir / "out";
    ASSERT_TRUE(std::filesystem::create_directory(out));
    const RunResult hashed = run_chd({"hash", "-j", "1", small});
    ASSERT_EQ(hashed.status, STATUS_OK) << hashed.err;
    const std::string digests = hashed.out.substr(0, hashed.out.find("  "));
    const std::string changed = "chd: " + image + ": changed while it was read\n";
    struct Run {
        std::vector<std::string> args;
        std::string out_when_ok;
        std::string out_when_failed;
    };
    const Run runs[] = {
        {{"verify", "-j", "4", image}, image + ": ok\n", image + ": BAD (changed while it was read)\n"},
        {{"hash", "-j", "4", image}, digests + "  " + image + "\n", ""},
        {{"extract", "-q", "-f", "-j", "4", "-o", out + "/disk.img", image}, "", ""},
    };
    // Under a wrapper (valgrind) every run takes many times as long: one run of each, with the
    // time to finish.
    const bool wrapped = std::getenv("CHDISO_WRAPPER") != nullptr;
    const int attempts = wrapped ? 1 : 10;
    RunOptions options = with_watchdog();
    if (wrapped) options.watchdog_seconds = 30 * WATCHDOG_SECONDS;
    const Replacer replacer({small, large}, image);
    for (const Run& run : runs) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            SCOPED_TRACE(describe(run.args) + ", run " + std::to_string(attempt));
            const RunResult result = run_chd(run.args, options);
            if (result.status == STATUS_FAILED) {
                EXPECT_EQ(result.err, changed);
                EXPECT_EQ(result.out, run.out_when_failed);
            } else {
                EXPECT_EQ(result.status, STATUS_OK) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.out, run.out_when_ok);
            }
            for (const auto& entry : std::filesystem::directory_iterator(out)) {
                EXPECT_EQ(entry.path().filename(), "disk.img");
                EXPECT_TRUE(read_bytes(entry.path()) == data);
            }
            if (HasFailure()) return;
        }
    }
}

// ---- Images of very large hunks --------------------------------------------------------

// Hunks may be up to 128 MiB, and a worker holds a few of them at once, so a run that gave
// one worker to each core would hold gigabytes for an image of a few hundred bytes. The
// workers are fewer for such an image, whatever -j asks: the run that asks for 8 succeeds
// within an address space where 8 workers' buffers (32 hunks of 64 MiB) could never fit, and
// gives what one worker gives.
TEST(ChdResources, HugeHunksTakeFewerWorkersNotMoreMemory) {
    if (const auto why = why_no_address_space_limit()) GTEST_SKIP() << *why;
    constexpr std::uint32_t HUNK_BYTES = 64 << 20;
    ImageRecipe recipe;
    recipe.version = 5;
    recipe.hunk_size = HUNK_BYTES;
    recipe.unit_size = 512;
    recipe.hunks.resize(8);
    for (testimg::Hunk& hunk : recipe.hunks) hunk.form = testimg::HunkForm::Zero;
    TempDir dir;
    const std::string image = write_image(dir, "disk.chd", recipe);
    RunOptions options = with_watchdog();
    options.address_space_limit = rlim_t(1) << 30;
    for (const char* command : {"hash", "verify"}) {
        SCOPED_TRACE(command);
        const RunResult one = run_chd({command, "-j", "1", image}, options);
        EXPECT_EQ(one.err, "");
        const RunResult eight = run_chd({command, "-j", "8", image}, options);
        EXPECT_EQ(eight.status, one.status) << eight.err;
        EXPECT_EQ(eight.err, "");
        EXPECT_EQ(eight.out, one.out);
    }
}

}  // namespace
