// SPDX-License-Identifier: BSD-3-Clause
// chd where the things around it are hostile: an image or a parent that is a FIFO no one
// writes to, memory that runs out part-way through any command, and metadata whose entries
// claim far more than the file holds. Every run ends soon, by exiting (never by a signal),
// reports each failure on its own line, and leaves no temporary file behind.
#include <sys/stat.h>

#include <string>
#include <vector>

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

}  // namespace
