// SPDX-License-Identifier: BSD-3-Clause
// Temporary outputs, their signal-time removal, and the final rename.
#include "cli/output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace cli {

namespace {

constexpr int REGISTRY_SLOTS = MAX_OPEN_OUTPUTS;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr mode_t NEW_FILE_MODE = 0666;  // before the umask, as for any created file

// Read by the signal handler, so only lock-free atomics and plain characters: a slot's path
// is complete before `used` is set, and `used` is cleared before the slot is written again.
struct Registration {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
Registration registry[REGISTRY_SLOTS];
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void remove_temporaries(int signal_number) {
    for (Registration& slot : registry)
        if (slot.used.load()) (void)unlink(slot.path);
    // The handler was reset on entry (SA_RESETHAND): the signal, delivered again once this
    // handler returns, ends the program with its usual status.
    (void)raise(signal_number);
}

int register_temporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < REGISTRY_SLOTS; ++i) {
        Registration& slot = registry[i];
        if (slot.used.load()) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true);
        return i;
    }
    return -1;
}

void unregister(OutputFile& output) {
    if (output.registration >= 0) registry[output.registration].used.store(false);
    output.registration = -1;
}

// The cleanup signals wait while one is alive, and come when it ends.
struct CleanupSignalsHeld {
    sigset_t previous;
    CleanupSignalsHeld() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : CLEANUP_SIGNALS) sigaddset(&blocked, signal_number);
        (void)pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    ~CleanupSignalsHeld() { (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
    CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;
};

Failure failure_of(const OutputFile& output, int error) {
    return Failure{output.final_path, system_message(error)};
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Where the file system cannot reserve space, the file is only given its size.
bool reserve_failed(int descriptor, std::uint64_t size, int& error) {
    if (size == 0) return false;
    if (fallocate(descriptor, 0, 0, static_cast<off_t>(size)) == 0) return false;
    error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return true;
    if (ftruncate(descriptor, static_cast<off_t>(size)) == 0) return false;
    error = errno;
    return true;
}

// Gives the temporary file the final name only when that name does not exist (it may have
// appeared since the check before the decode). Where the file system cannot rename that way,
// a hard link does the same.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    (void)unlink(from.c_str());
    return 0;
}

// Gives the temporary file the final name in place of what is there, unless that is the
// input or a directory. The names are exchanged in one step and what was replaced is looked at
// afterwards, so nothing can slip in between the check and the replacement; when it was the
// input (through any name or link) or a directory, the exchange is undone. Otherwise the
// replaced file stays under the temporary name (`holds_replaced`), so that a set of outputs
// that fails later can put it back; the signals that would remove it wait meanwhile. Where the
// file system cannot exchange names, the check comes just before a plain rename.
int replace_unless_input(OutputFile& output, const struct stat& input, const char*& refusal,
                         bool& holds_replaced) {
    const char* from = output.temporary_path.c_str();
    const char* to = output.final_path.c_str();
    int error = 0;
    struct stat replaced {};
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        holds_replaced = true;
        if (stat(from, &replaced) != 0) return 0;
        if (same_file(replaced, input))
            refusal = "is the input image";
        else if (S_ISDIR(replaced.st_mode))
            refusal = "is a directory";
        else
            return 0;
        // Should the names not go back, the temporary name holds the replaced file for good:
        // it must not be removed.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
            holds_replaced = false;
        } else {
            error = errno;
            refusal = nullptr;
            unregister(output);
            output.temporary_path.clear();
        }
    } else if (errno == ENOENT) {
        error = rename_no_replace(output.temporary_path, output.final_path);  // nothing there
    } else if (errno == EINVAL || errno == ENOSYS) {
        if (stat(to, &replaced) == 0 && same_file(replaced, input))
            refusal = "is the input image";
        else if (rename(from, to) != 0)
            error = errno;
    } else {
        error = errno;
    }
    return error;
}

// Closes the temporary file, where a file system that writes late (NFS) reports its errors.
std::optional<Failure> close_output(OutputFile& output) {
    const int descriptor = output.descriptor;
    output.descriptor = -1;
    if (close(descriptor) == 0) return std::nullopt;
    const int error = errno;
    discard_output(output);
    return failure_of(output, error);
}

// Gives a closed temporary file its final name. When it took the name from an older file, the
// temporary name holds that file until `discard_output` removes it or `undo_placement` puts it
// back; otherwise the output has no temporary name left. On failure the temporary file is
// removed.
std::optional<Failure> place_output(OutputFile& output, const struct stat& input, bool overwrite) {
    bool holds_replaced = false;
    const char* refusal = nullptr;
    const int error = overwrite ? replace_unless_input(output, input, refusal, holds_replaced)
                                : rename_no_replace(output.temporary_path, output.final_path);
    if (refusal != nullptr) {
        discard_output(output);
        return Failure{output.final_path, refusal};
    }
    if (error != 0) {
        discard_output(output);
        if (error == EEXIST) return Failure{output.final_path, "exists (use -f to overwrite)"};
        return failure_of(output, error);
    }
    if (!holds_replaced) {
        output.temporary_path.clear();
        unregister(output);
    }
    return std::nullopt;
}

// Takes a placed output back: the file it replaced gets its name again and the new one is
// removed; a name it took from nothing is freed. Should the names not go back, both files are
// kept, the old one under the temporary name, so that nothing is lost.
void undo_placement(OutputFile& output) {
    if (output.temporary_path.empty()) {
        (void)unlink(output.final_path.c_str());
        return;
    }
    if (renameat2(AT_FDCWD, output.temporary_path.c_str(), AT_FDCWD, output.final_path.c_str(),
                  RENAME_EXCHANGE) == 0) {
        discard_output(output);
        return;
    }
    output.temporary_path.clear();
    unregister(output);
}

constexpr char TEMPORARY_SUFFIX[] = ".XXXXXX";  // mkostemp's pattern

// ".NAME.XXXXXX" beside the output. A name that the directory allows but that leaves no room
// for the dot and the suffix is cut in the temporary name, so that every output that can
// exist can be written; a name that cannot exist is left whole, and creating the temporary
// file refuses it at once.
std::string temporary_pattern(const std::string& final_path) {
    const std::string directory = directory_of(final_path);
    std::string name = file_name_of(final_path);
    const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
    const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    const std::size_t added = std::strlen(".") + std::strlen(TEMPORARY_SUFFIX);
    if (name.size() <= longest && name.size() + added > longest && longest > added)
        name.resize(longest - added);
    return directory + "/." + name + TEMPORARY_SUFFIX;
}

}  // namespace

OutputFile::~OutputFile() { discard_output(*this); }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void install_cleanup_handlers() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    // A signal the program was started with ignored (nohup, a background job of a script)
    // stays ignored: it does not end the program, so it has nothing to clean up.
    for (int signal_number : CLEANUP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        (void)sigaction(signal_number, &action, nullptr);
    }
}

std::optional<Failure> check_target(const std::string& path, const struct stat& input,
                                    bool overwrite) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return std::nullopt;  // creating it will tell
    if (same_file(target, input)) return Failure{path, "is the input image"};
    if (S_ISDIR(target.st_mode)) return Failure{path, "is a directory"};
    // A FIFO or a device (-o /dev/null) would be replaced by a regular file, not written into.
    if (!S_ISREG(target.st_mode)) return Failure{path, "is not a regular file"};
    if (!overwrite) return Failure{path, "exists (use -f to overwrite)"};
    return std::nullopt;
}

std::optional<Failure> create_output(const std::string& final_path, std::uint64_t size,
                                     OutputFile& output) {
    output.final_path = final_path;
    // The name is made in its final string before the file exists and moved into the output
    // after: a copy made once the file existed could fail for want of memory and leave a file
    // that nothing knows of.
    std::string name = temporary_pattern(final_path);
    // Signals wait while the file is created and registered, so that none can leave it.
    int descriptor = -1;
    int create_error = 0;
    {
        const CleanupSignalsHeld held;
        descriptor = mkostemp(name.data(), O_CLOEXEC);
        create_error = errno;
        if (descriptor >= 0) {
            output.descriptor = descriptor;
            output.temporary_path = std::move(name);
            output.registration = register_temporary(output.temporary_path);
        }
    }
    if (descriptor < 0) return failure_of(output, create_error);
    if (output.registration < 0) {
        discard_output(output);
        return failure_of(output, ENAMETOOLONG);
    }
    int error = 0;
    if (fchmod(descriptor, NEW_FILE_MODE & ~current_umask()) != 0 ||
        reserve_failed(descriptor, size, error)) {
        if (error == 0) error = errno;
        discard_output(output);
        return failure_of(output, error);
    }
    return std::nullopt;
}

bool write_output(OutputFile& output, const std::uint8_t* data, std::size_t length,
                  std::uint64_t offset) {
    while (length > 0) {
        const ssize_t written = pwrite(output.descriptor, data, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int expected = 0;
            output.first_error.compare_exchange_strong(expected, written < 0 ? errno : EIO);
            return false;
        }
        const auto done = static_cast<std::size_t>(written);
        data += done;
        length -= done;
        offset += done;
    }
    return true;
}

std::optional<Failure> commit_output(OutputFile& output, const struct stat& input,
                                     bool overwrite) {
    return commit_outputs({&output}, input, overwrite);
}

// Every output is closed before any takes its name, so that the errors a close can report
// come while nothing has been replaced; the files the set replaces are removed only once all
// of it has its names.
std::optional<Failure> commit_outputs(const std::vector<OutputFile*>& outputs,
                                      const struct stat& input, bool overwrite) {
    const CleanupSignalsHeld held;
    for (OutputFile* output : outputs) {
        if (auto failure = close_output(*output)) {
            for (OutputFile* other : outputs) discard_output(*other);
            return failure;
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (auto failure = place_output(*outputs[i], input, overwrite)) {
            for (std::size_t j = i; j-- > 0;) undo_placement(*outputs[j]);
            for (std::size_t j = i + 1; j < outputs.size(); ++j) discard_output(*outputs[j]);
            return failure;
        }
    }
    for (OutputFile* output : outputs) discard_output(*output);  // the files the set replaced
    return std::nullopt;
}

void discard_output(OutputFile& output) {
    if (output.descriptor >= 0) (void)close(output.descriptor);
    output.descriptor = -1;
    if (!output.temporary_path.empty()) (void)unlink(output.temporary_path.c_str());
    output.temporary_path.clear();
    unregister(output);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string without_extension(const std::string& path, const std::string& extension) {
    const std::size_t length = extension.size();
    if (file_name_of(path).size() <= length ||
        strcasecmp(path.c_str() + path.size() - length, extension.c_str()) != 0)
        return path;
    return path.substr(0, path.size() - length);
}

}  // namespace cli
