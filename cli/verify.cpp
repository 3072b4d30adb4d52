// SPDX-License-Identifier: BSD-3-Clause
// chd verify: decodes every hunk (the library checks each hunk's own CRC where the image has
// one) and compares the digests of the data with those in the header.
//
// The digests each version records: versions 1 and 2 the MD5 of the data; version 3 its MD5
// and SHA-1; versions 4 and 5 the SHA-1 of the data (`raw_sha1`) and the overall SHA-1
// (`sha1`), which also covers the checksummed metadata. "The data" is the first logical_size
// bytes of the hunks in order. The overall SHA-1 is built from the values computed here,
// never from the header's.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/decode.h"
#include "cli/digest.h"
#include "cli/image_file.h"
#include "cli/metadata.h"
#include "cli/report.h"

namespace cli {

namespace {

constexpr std::uint32_t LAST_MD5_VERSION = 3;
constexpr std::uint32_t FIRST_SHA1_VERSION = 3;
constexpr std::uint32_t FIRST_OVERALL_VERSION = 4;

struct Verdict {
    bool ok = true;
    std::vector<std::string> problems;  // BAD: what differs or failed
    std::vector<std::string> notes;     // ok: digests the image did not record
    std::string failed_path;            // where the first problem lies, when not the image
};

Verdict bad(std::string problem, std::string where = {}) {
    Verdict verdict;
    verdict.ok = false;
    verdict.problems.push_back(std::move(problem));
    verdict.failed_path = std::move(where);
    return verdict;
}

template <std::size_t N>
void compare(Verdict& verdict, const char* name, const std::uint8_t (&recorded)[N],
             const std::array<std::uint8_t, N>& computed) {
    if (!is_recorded(recorded, N)) {
        verdict.notes.push_back(std::string(name) + " not recorded");
        return;
    }
    if (std::equal(computed.begin(), computed.end(), recorded)) return;
    verdict.ok = false;
    verdict.problems.push_back(std::string(name) + " differs: header " + hex(recorded, N) +
                               ", computed " + hex(computed));
}

// The SHA-1 of every checksummed metadata entry.
chd::ErrorCode metadata_digests(const ImageFile& file, std::vector<MetadataDigest>& digests) {
    std::vector<MetadataItem> items;
    const chd::ErrorCode code = read_metadata(file.image, file.size, items);
    if (code != chd::ErrorCode::NoError) return code;
    for (const MetadataItem& item : items)
        if ((item.flags & METADATA_CHECKSUMMED) != 0)
            digests.push_back({item.tag, sha1_of(item.data.data(), item.data.size())});
    return code;
}

Verdict verify_image(const std::string& path, const std::string& parent, unsigned workers) {
    ImageFile file;
    if (auto failure = open_image(path, parent, file)) return bad(failure->what, failure->path);
    const chd::ImageHeader& header = file.header();
    const std::optional<std::uint32_t> hunks = hunks_covering(header, header.logical_size);
    if (!hunks) return bad("the logical size is beyond the image's hunks");

    const bool md5_wanted = header.version <= LAST_MD5_VERSION;
    const bool sha1_wanted = header.version >= FIRST_SHA1_VERSION;
    Digester md5(Digester::Algorithm::Md5);
    Digester sha1(Digester::Algorithm::Sha1);
    const RangeConsumer hash = [&](const HunkRange& range) {
        const std::uint64_t bytes = bytes_within(range, header.hunk_size, header.logical_size);
        if (md5_wanted) md5.update(range.data, bytes);
        if (sha1_wanted) sha1.update(range.data, bytes);
        return true;
    };
    const DecodeResult decoded =
        decode_hunks({path, parent, file, *hunks, workers, Delivery::InHunkOrder}, hash);
    if (auto failure = decode_failure(path, decoded)) return bad(failure->what, failure->path);

    Verdict verdict;
    if (md5_wanted) compare(verdict, "md5", header.md5, md5_of(md5));
    if (header.version < FIRST_OVERALL_VERSION) {
        if (sha1_wanted) compare(verdict, "sha1", header.sha1, sha1_of(sha1));
        return verdict;
    }
    const Sha1Digest data_sha1 = sha1_of(sha1);
    compare(verdict, "raw_sha1", header.raw_sha1, data_sha1);
    std::vector<MetadataDigest> entries;
    const chd::ErrorCode code = metadata_digests(file, entries);
    if (code != chd::ErrorCode::NoError) return bad("metadata: " + error_message(code));
    compare(verdict, "sha1", header.sha1, overall_sha1(data_sha1, entries));
    return verdict;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

int run_verify(const VerifyOptions& options) {
    const unsigned workers = worker_count(options.jobs);
    int status = STATUS_OK;
    for (const std::string& path : options.images) {
        Verdict verdict;
        if (auto failure = image_work(path, [&]() -> std::optional<Failure> {
                verdict = verify_image(path, options.parent, workers);
                return std::nullopt;
            }))
            verdict = bad(failure->what);
        if (verdict.ok) {
            std::printf("%s: ok%s\n", path.c_str(),
                        verdict.notes.empty() ? "" : (" (" + joined(verdict.notes) + ")").c_str());
        } else {
            const std::string reason = joined(verdict.problems);
            std::printf("%s: BAD (%s)\n", path.c_str(), reason.c_str());
            print_failure({verdict.failed_path.empty() ? path : verdict.failed_path, reason});
            status = STATUS_FAILED;
        }
        flush_results();
    }
    return status;
}

}  // namespace cli
