// SPDX-License-Identifier: BSD-3-Clause
// chd: looks into CHD images, verifies them and extracts their data.
//
//   chd info    [--json] [--parent PARENT] IMAGE...
//   chd verify  [-j N] [--parent PARENT] IMAGE...
//   chd extract [-j N] [-f] [-q] [--parent PARENT] [--format auto|iso|raw|cue] [--single-bin]
//               [--subcode] [-o OUTPUT] IMAGE...
//   chd hash    [--json] [-j N] [--parent PARENT] IMAGE...
//
// Arguments are parsed here, and nothing else happens here: each command lives in its own
// file. A usage error (status 2) is found before any image is opened or any file written.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <new>

#include "chd/chd.h"
#include "cli/commands.h"
#include "cli/report.h"

namespace {

constexpr const char* VERSION_TEXT = "chd " CHD_VERSION_STRING;

void add_parent(CLI::App& command, std::string& parent) {
    command.add_option("--parent", parent, "Parent image of a difference image")
        ->check(CLI::ExistingFile);
}

// Results that did not reach standard output are a failure like any other, and so are help
// and version text (which the parser prints through std::cout, over stdout's buffer):
// status 1 with the reason of the first write that failed, else `status`.
int check_standard_output(int status) {
    std::cout.flush();
    cli::flush_results();
    if (std::ferror(stdout) != 0 || !std::cout) {
        const int error = cli::results_error();
        cli::print_failure({"standard output", cli::system_message(error != 0 ? error : errno)});
        return cli::STATUS_FAILED;
    }
    return status;
}

void add_images(CLI::App& command, std::vector<std::string>& images) {
    command.add_option("IMAGE", images, "CHD images")->required();
}

void add_jobs(CLI::App& command, unsigned& jobs) {
    command.add_option("-j,--jobs", jobs, "Worker threads (0: every online core)")
        ->default_val(0);
}

}  // namespace

// Memory that runs out where no image's work catches it (while the commands are set up and the
// arguments parsed, say) fails the run with its reason instead of ending it with the runtime's
// abort. The text is a literal: making a string could need memory too.
int main(int argc, char** argv) try {
    // A write to a closed pipe must fail with EPIPE and be reported, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write beyond the file size limit fails with EFBIG, so that extract reports it
    // and removes its temporary output.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app("Looks into CHD disc images, verifies them and extracts their data.", "chd");
    app.set_version_flag("--version", VERSION_TEXT);
    app.require_subcommand(1);

    cli::InfoOptions info;
    CLI::App* info_command = app.add_subcommand("info", "Describe images");
    info_command->add_flag("--json", info.json, "Print JSON");
    add_parent(*info_command, info.parent);
    add_images(*info_command, info.images);

    cli::VerifyOptions verify;
    CLI::App* verify_command =
        app.add_subcommand("verify", "Decode every hunk and check the image's digests");
    add_jobs(*verify_command, verify.jobs);
    add_parent(*verify_command, verify.parent);
    add_images(*verify_command, verify.images);

    cli::ExtractOptions extract;
    std::string format = "auto";
    CLI::App* extract_command =
        app.add_subcommand("extract", "Write the data of images as ISO, raw or BIN/CUE");
    add_jobs(*extract_command, extract.jobs);
    extract_command->add_flag("-f,--force", extract.force, "Overwrite existing outputs");
    extract_command->add_flag("-q,--quiet", extract.quiet, "No progress line");
    add_parent(*extract_command, extract.parent);
    extract_command->add_option("--format", format, "auto, iso, raw or cue")
        ->check(CLI::IsMember({"auto", "iso", "raw", "cue"}))
        ->default_val("auto");
    extract_command->add_flag("--single-bin", extract.single_bin,
                              "BIN/CUE: every track in one BIN file");
    extract_command->add_flag("--subcode", extract.subcode,
                              "BIN/CUE: also the subcode of tracks that have it, as .sub files");
    // An empty -o (an unset variable in a script) is refused, not taken for no -o at all.
    extract_command
        ->add_option("-o,--output", extract.output, "Output file (one image) or directory (several)")
        ->check(CLI::Validator(
            [](const std::string& path) { return path.empty() ? "empty path" : std::string(); },
            "PATH"));
    add_images(*extract_command, extract.images);

    cli::HashOptions hash;
    CLI::App* hash_command = app.add_subcommand(
        "hash", "Print the size, CRC-32, MD5 and SHA-1 of every track's extracted bytes");
    hash_command->add_flag("--json", hash.json, "Print JSON");
    add_jobs(*hash_command, hash.jobs);
    add_parent(*hash_command, hash.parent);
    add_images(*hash_command, hash.images);

    // Told apart from a missing command, which is all the parser would say of a mistyped one.
    if (argc > 1 && argv[1][0] != '-') {
        try {
            (void)app.get_subcommand(argv[1]);
        } catch (const CLI::OptionNotFound&) {
            std::fprintf(stderr, "chd: %s: unknown command (info, verify, extract or hash)\n",
                         argv[1]);
            return cli::STATUS_USAGE;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return check_standard_output(app.exit(error));  // --help, --version
        std::fprintf(stderr, "chd: %s\n", error.what());
        return cli::STATUS_USAGE;
    }

    int status = cli::STATUS_OK;
    if (info_command->parsed()) {
        status = cli::run_info(info);
    } else if (verify_command->parsed()) {
        status = cli::run_verify(verify);
    } else if (hash_command->parsed()) {
        status = cli::run_hash(hash);
    } else {
        static const std::map<std::string, cli::FormatRequest> FORMATS = {
            {"auto", cli::FormatRequest::Auto},
            {"iso", cli::FormatRequest::Iso},
            {"raw", cli::FormatRequest::Raw},
            {"cue", cli::FormatRequest::Cue},
        };
        extract.format = FORMATS.at(format);
        status = cli::run_extract(extract);
    }
    return check_standard_output(status);
} catch (const std::bad_alloc&) {
    std::fputs("chd: out of memory\n", stderr);
    return cli::STATUS_FAILED;
}
