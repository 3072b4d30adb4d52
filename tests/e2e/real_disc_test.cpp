// SPDX-License-Identifier: BSD-3-Clause
// Real discs end to end: an ISO 9660 file system made by xorriso over real files of this
// machine, laid into raw CD sectors (Mode 1 or Mode 2 Form 1, with EDC and parity), stored
// with the CD codecs as an authoring tool stores them, converted by chdiso, and checked
// against the original byte for byte and by reading a file back out of it with xorriso.
#include <filesystem>
#include <thread>

#include "e2e_support.h"

using namespace chd;

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr std::uint32_t FRAMES_PER_HUNK = 8;
constexpr std::uintmax_t CONTENT_BYTES = 3 << 20;  // about 3 MB of real files

const char* XORRISO = "/usr/bin/xorriso";

// Copies regular files from a few system folders until about CONTENT_BYTES are gathered.
// Returns the path, relative to `root`, of one of them that is at least a few kilobytes long.
std::string gather_files(const std::string& root) {
    std::uintmax_t total = 0;
    std::string sample;
    int index = 0;
    for (const char* from : {"/usr/share/common-licenses", "/usr/share/doc", "/usr/bin"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() && total < CONTENT_BYTES; it.increment(ec)) {
            if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const std::uintmax_t size = it->file_size(ec);
            if (ec || size == 0 || size > (1 << 20)) continue;
            const fs::path dir = fs::path(root) / ("d" + std::to_string(index / 40));
            fs::create_directories(dir);
            const fs::path target = dir / ("f" + std::to_string(index) + "_" + it->path().filename().string());
            fs::copy_file(it->path(), target, ec);
            if (ec) continue;
            ++index;
            total += size;
            if (sample.empty() && size > 8192) sample = fs::relative(target, root).string();
        }
    }
    return sample;
}

struct RealDisc {
    TempDir dir;
    std::string sample;  // a file inside the file system, relative to its root
    Bytes iso;

    RealDisc() {
        const std::string content = dir / "content";
        fs::create_directories(content);
        sample = gather_files(content);
        const RunResult made = run_program({XORRISO, "-as", "mkisofs", "-quiet", "-R", "-J", "-o",
                                            dir / "source.iso", content});
        EXPECT_EQ(made.status, 0) << made.err;
        iso = read_bytes(dir / "source.iso");
    }
};

// The disc's sectors as raw frames of `mode`.
Bytes frames_of(const Bytes& iso, testimg::SectorMode mode) {
    Bytes frames;
    const std::size_t sectors = iso.size() / ISO_SECTOR_BYTES;
    frames.reserve(sectors * FRAME_BYTES);
    for (std::size_t i = 0; i < sectors; ++i) {
        const Bytes frame = testimg::cd_frame(mode, std::uint32_t(i), iso.data() + i * ISO_SECTOR_BYTES);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

testimg::ImageRecipe disc_recipe(const Bytes& frames, const std::string& type, const std::vector<std::string>& codecs) {
    testimg::ImageRecipe recipe = testimg::cd_image_recipe(frames, type, codec_slots(codecs), FRAMES_PER_HUNK);
    recipe.jobs = std::max(1u, std::thread::hardware_concurrency());
    return recipe;
}

struct Case {
    const char* type;
    testimg::SectorMode mode;
    std::vector<std::string> codecs;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.type;
    for (const std::string& codec : c.codecs) *os << " " << codec;
}

class RealDiscConversion : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { disc = new RealDisc; }
    static void TearDownTestSuite() {
        delete disc;
        disc = nullptr;
    }
    static RealDisc* disc;
};
RealDisc* RealDiscConversion::disc = nullptr;

TEST_P(RealDiscConversion, ConvertsToTheOriginalFileSystem) {
    const Case& c = GetParam();
    ASSERT_GT(disc->iso.size(), CONTENT_BYTES / 2);
    ASSERT_FALSE(disc->sample.empty());
    TempDir work;
    const std::string image = write_image(work, "disc.chd", disc_recipe(frames_of(disc->iso, c.mode), c.type, c.codecs));
    ASSERT_EQ(convert(image, work / "out.iso"), EXIT_CONVERTED);
    EXPECT_TRUE(read_bytes(work / "out.iso") == disc->iso) << "the ISO differs from the original";

    // xorriso reads the converted file system and gives back a file equal to its source.
    const RunResult extracted = run_program({XORRISO, "-osirrox", "on", "-indev", work / "out.iso",
                                             "-extract", "/" + disc->sample, work / "extracted"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(read_bytes(work / "extracted") == read_bytes(disc->dir / ("content/" + disc->sample)));
}

INSTANTIATE_TEST_SUITE_P(
    CdCodecs, RealDiscConversion,
    testing::Values(Case{"MODE1_RAW", testimg::SectorMode::Mode1, {"cdlz", "cdzl", "cdfl"}},
                    Case{"MODE1_RAW", testimg::SectorMode::Mode1, {"cdzs", "cdzl"}},
                    Case{"MODE2_RAW", testimg::SectorMode::Mode2Form1, {"cdlz", "cdzl", "cdfl"}},
                    Case{"MODE2_RAW", testimg::SectorMode::Mode2Form1, {"cdzs", "cdzl"}}),
    [](const testing::TestParamInfo<Case>& param_info) {
        std::string name = param_info.param.type;
        for (const std::string& codec : param_info.param.codecs) name += "_" + codec;
        return name;
    });

TEST(RealDiscDamage, DamagedHunkInTheMiddleStopsAfterTheFramesBeforeIt) {
    RealDisc disc;
    const Bytes frames = frames_of(disc.iso, testimg::SectorMode::Mode1);
    testimg::BuiltImage built = testimg::build_image(disc_recipe(frames, "MODE1_RAW", {"cdlz", "cdzl", "cdfl"}));
    const std::size_t hunks = built.layout.hunk_offset.size();
    std::size_t damaged = hunks / 2;
    while (built.layout.hunk_length[damaged] < 64) ++damaged;  // a hunk with data of its own
    const std::uint64_t middle = built.layout.hunk_offset[damaged] + built.layout.hunk_length[damaged] / 2;
    for (int i = 0; i < 16; ++i) built.bytes[middle + std::uint64_t(i)] ^= 0x5A;
    TempDir work;
    testimg::write_file(work / "disc.chd", built.bytes);
    EXPECT_EQ(convert(work / "disc.chd", work / "out.iso"), EXIT_INPUT);
    const std::size_t written = damaged * FRAMES_PER_HUNK * ISO_SECTOR_BYTES;
    const Bytes out = read_bytes(work / "out.iso");
    ASSERT_EQ(out.size(), written);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), disc.iso.begin()));
}

}  // namespace
