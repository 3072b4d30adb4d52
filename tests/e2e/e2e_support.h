// SPDX-License-Identifier: BSD-3-Clause
// Shared pieces of the end-to-end tests: they run the built chdiso binary as a user would
// (fork and exec with an argument vector, no shell) in a temporary directory of their own, on
// images written by the test image builder, and look at the exit status, at what the program
// printed (nothing, ever) and at what is left on disk.
//
// Every run checks that the input file is untouched: same bytes, same modification time, same
// inode. The converter only ever reads its input, and a run that truncated or rewrote the
// image would otherwise go unnoticed whenever the exit status happens to be right.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "codecs/cd.h"
#include "support/image_builder.h"
#include "support/sample_data.h"

using namespace chd;

namespace e2e {

using testimg::Bytes;

inline constexpr std::uint32_t FRAME_BYTES = CD_FRAME_BYTES;  // 2448
inline constexpr std::uint32_t ISO_SECTOR_BYTES = 2048;

inline constexpr int EXIT_CONVERTED = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INPUT = 20;
inline constexpr int EXIT_OUTPUT = 21;

// ---- Temporary directory ---------------------------------------------------------------

// A fresh directory under the system's temporary directory, removed with everything in it
// when the test ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "chdiso-e2e-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        path_ = name.data();
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// ---- Running a program ------------------------------------------------------------------

struct RunOptions {
    // RLIMIT_FSIZE of the child, for short writes. The child starts with SIGXFSZ (and SIGPIPE)
    // at their default action whatever this process ignores, so a program that does not ignore
    // them itself is killed by the write that fails.
    std::optional<rlim_t> file_size_limit;
    // RLIMIT_NOFILE of the child (the soft limit only), for descriptors that run out. The
    // child's descriptors past the standard streams are closed first (inherited ones too), so
    // that it can open exactly the limit less three.
    std::optional<rlim_t> open_files_limit;
    // Receives the child's standard output as it arrives; without it the output is collected.
    std::function<void(const std::uint8_t*, std::size_t)> on_stdout;
    // Standard output is read until at least this many bytes came, then the pipe is closed: a
    // reader that goes away before the program is done.
    std::optional<std::size_t> stdout_bytes;
    // Standard output goes to this file (opened for writing) instead of the pipe: an output
    // such as /dev/full, which refuses every write.
    std::optional<std::string> stdout_file;
    // A run that would wait forever is ended by SIGALRM after this many seconds, and so fails
    // (killed by a signal) instead of hanging the test. A bound far beyond any run, not a
    // measure of speed.
    std::optional<unsigned> watchdog_seconds;
    // RLIMIT_AS of the child, for memory that runs out: an allocation beyond it fails.
    std::optional<rlim_t> address_space_limit;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;  // standard output (when no on_stdout consumer was given)
    std::string err;  // standard error
};

inline std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Runs `argv[0]` with exactly these arguments. Standard input is /dev/null, standard output
// a pipe read here while the program runs, standard error an unnamed temporary file.
inline RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    RunResult result;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }
    std::FILE* err_file = std::tmpfile();
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = options.stdout_file
                           ? open(options.stdout_file->c_str(), O_WRONLY | O_CLOEXEC)
                           : out_pipe[1];
    if (err_file == nullptr || null_fd < 0 || out_fd < 0) {
        ADD_FAILURE() << "cannot set up the standard streams of " << argv[0];
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
            dup2(fileno(err_file), STDERR_FILENO) < 0)
            _exit(127);
        // Ignored signals stay ignored across exec.
        if (signal(SIGPIPE, SIG_DFL) == SIG_ERR || signal(SIGXFSZ, SIG_DFL) == SIG_ERR) _exit(127);
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (options.open_files_limit) {
            if (close_range(3, ~0U, 0) != 0) _exit(127);
            rlimit limit{};
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
            limit.rlim_cur = *options.open_files_limit;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
        }
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        if (options.watchdog_seconds) alarm(*options.watchdog_seconds);  // survives exec
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    if (out_fd != out_pipe[1]) close(out_fd);
    close(null_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out_pipe[0]);
        std::fclose(err_file);
        return result;
    }
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (std::size_t received = 0; !options.stdout_bytes || received < *options.stdout_bytes;) {
        const ssize_t got = read(out_pipe[0], chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto length = static_cast<std::size_t>(got);
        received += length;
        if (options.on_stdout)
            options.on_stdout(chunk.data(), length);
        else
            result.out.append(reinterpret_cast<const char*>(chunk.data()), length);
    }
    close(out_pipe[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);

    std::rewind(err_file);
    for (int c = std::fgetc(err_file); c != EOF; c = std::fgetc(err_file))
        result.err.push_back(static_cast<char>(c));
    std::fclose(err_file);
    return result;
}

// The whole file; empty when it cannot be read (tests compare it with what they expect).
inline Bytes read_bytes(const std::string& path) {
    Bytes bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    std::fclose(file);
    return bytes;
}

// ---- The input stays untouched ------------------------------------------------------------

struct FileSnapshot {
    std::string path;
    Bytes bytes;
    struct stat st {};

    static std::optional<FileSnapshot> take(const std::string& path) {
        FileSnapshot snapshot;
        snapshot.path = path;
        if (stat(path.c_str(), &snapshot.st) != 0 || !S_ISREG(snapshot.st.st_mode))
            return std::nullopt;
        snapshot.bytes = read_bytes(path);
        return snapshot;
    }

    void expect_unchanged() const {
        struct stat now {};
        ASSERT_EQ(stat(path.c_str(), &now), 0) << path << " is gone";
        EXPECT_EQ(now.st_ino, st.st_ino) << path << " was replaced";
        EXPECT_EQ(now.st_size, st.st_size) << path << " changed size";
        EXPECT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec) << path << " was modified";
        EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << path << " was modified";
        EXPECT_TRUE(read_bytes(path) == bytes) << path << " changed its bytes";
    }
};

// The command that runs chdiso: the binary, behind the words of CHDISO_WRAPPER when that is set
// (separated by spaces). `make memcheck` sets it to valgrind, whose exit status then takes the
// program's place when memcheck finds an error or a leak.
inline std::vector<std::string> chdiso_command() {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("CHDISO_WRAPPER")) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) words.push_back(word);
    }
    words.push_back(CHDISO_BINARY);
    return words;
}

// Runs chdiso with `args` (normally INPUT OUTPUT). Checks that it printed nothing on standard
// error, nor on standard output unless a consumer takes that, and that the first argument,
// when it names an existing file, is unchanged afterwards. Returns the exit status.
inline int run_chdiso(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::optional<FileSnapshot> input;
    if (!args.empty()) input = FileSnapshot::take(args[0]);
    std::vector<std::string> argv = chdiso_command();
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run_program(argv, options);
    EXPECT_EQ(result.signal, 0) << describe(argv) << " was killed by signal " << result.signal;
    EXPECT_EQ(result.err, "") << describe(argv) << " wrote to standard error";
    if (!options.on_stdout) {
        EXPECT_EQ(result.out, "") << describe(argv) << " printed";
    }
    if (input) input->expect_unchanged();
    return result.status;
}

inline int convert(const std::string& input, const std::string& output,
                   const RunOptions& options = {}) {
    return run_chdiso({input, output}, options);
}

// ---- Track contents -----------------------------------------------------------------------

// `count` frames of pseudo-random bytes: every offset of every frame holds its own value, so
// output taken from a wrong offset or a wrong frame cannot match.
inline Bytes patterned_frames(std::size_t count, std::uint32_t seed) {
    Bytes frames(count * FRAME_BYTES);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& byte : frames) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x >> 11);
    }
    return frames;
}

// `count` frames as a disc holds them: raw sectors (sync, header, EDC, parity) of `mode`
// around compressible user data and real subcode, for codec round trips.
inline Bytes sector_frames(testimg::SectorMode mode, std::size_t count, std::uint32_t seed) {
    const Bytes user = testimg::mixed_sample(count * ISO_SECTOR_BYTES, seed);
    Bytes frames;
    frames.reserve(count * FRAME_BYTES);
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame = testimg::cd_frame(mode, static_cast<std::uint32_t>(i),
                                              user.data() + i * ISO_SECTOR_BYTES);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// What the converter must write for the first `count` frames: 2048 bytes from `offset` of
// each.
inline Bytes user_data(const Bytes& frames, std::size_t offset, std::size_t count) {
    Bytes iso;
    iso.reserve(count * ISO_SECTOR_BYTES);
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = frames.begin() + static_cast<std::ptrdiff_t>(i * FRAME_BYTES + offset);
        iso.insert(iso.end(), start, start + ISO_SECTOR_BYTES);
    }
    return iso;
}

inline Bytes text(const std::string& s) {
    Bytes bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

inline std::uint32_t tag(const char* name) { return make_tag(name[0], name[1], name[2], name[3]); }

// Compressor slots from codec names: four-character tags, or "1" and "2" for the legacy
// Deflate numbers of header versions 1 to 4.
inline std::array<std::uint32_t, 4> codec_slots(const std::vector<std::string>& names) {
    std::array<std::uint32_t, 4> slots{};
    for (std::size_t i = 0; i < names.size() && i < slots.size(); ++i)
        slots[i] = names[i].size() == 1 ? std::uint32_t(names[i][0] - '0') : tag(names[i].c_str());
    return slots;
}

// A single-track image over `frames` without codecs (every hunk stored), `frames_per_hunk`
// frames to a hunk, with the CHT2 text the builder writes for `type`.
inline testimg::ImageRecipe stored_track(const Bytes& frames, const std::string& type,
                                       std::uint32_t frames_per_hunk = 4,
                                       std::uint32_t version = 5) {
    testimg::ImageRecipe recipe = testimg::cd_image_recipe(frames, type, {}, frames_per_hunk, version);
    for (testimg::Hunk& hunk : recipe.hunks) hunk.form = testimg::HunkForm::Stored;
    return recipe;
}

inline std::string write_image(const TempDir& dir, const std::string& name,
                               const testimg::ImageRecipe& recipe) {
    const std::string path = dir / name;
    testimg::write_file(path, testimg::build_image(recipe).bytes);
    return path;
}

inline std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_size);
}

// Disk space held by the file beyond its size rounded up to whole blocks. The converter
// reserves the output's space ahead of its writes; after a run that stopped early none of the
// reserve may stay behind the frames written.
inline std::uint64_t space_beyond_size(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    constexpr std::uint64_t ST_BLOCK_BYTES = 512;  // the unit of st_blocks
    const auto block = static_cast<std::uint64_t>(st.st_blksize);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t whole_blocks = (size + block - 1) / block * block;
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * ST_BLOCK_BYTES;
    return allocated > whole_blocks ? allocated - whole_blocks : 0;
}

// What a run that stopped at a failing hunk leaves: the output holds exactly `expected`, whole
// sectors, and none of the space reserved for the rest of it.
inline void expect_partial_output(const std::string& path, const Bytes& expected) {
    ASSERT_TRUE(exists(path)) << path;
    const Bytes written = read_bytes(path);
    EXPECT_EQ(written.size() % ISO_SECTOR_BYTES, 0u);
    EXPECT_TRUE(written == expected) << written.size() << " bytes written";
    EXPECT_EQ(space_beyond_size(path), 0u);
}

}  // namespace e2e
