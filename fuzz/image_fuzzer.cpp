// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: a whole image from untrusted bytes, read the way the header reader and the
// converter read one.
//
// The input is a complete image file held in memory (an exact-size copy, so over-reads are
// caught). Each run reads the header alone, opens the image, makes every metadata lookup the
// converter and the header reader make, and reads hunks: the first ones and the last few, then
// the same again after image_precache. When a parent could matter, the image is opened again
// with itself as its parent (marked as needing none), once as it is and once with twice its
// hunk size, which takes the parent references down their paths for fitting and ill-fitting
// parents.
// The number of hunks per pass is capped by their decoded size, so that a header naming huge
// hunks still runs quickly.
//
// Besides what the sanitizers see, the target checks the library's own promises: a header-only
// read agrees with the open, places are written only on success, a lookup copies no more than
// it was allowed to, the source is closed exactly once, out-of-range hunks are refused, and a
// hunk reads the same the second time (nothing of one read carries over into the next).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "chd/chd.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/memory_file.h"

using namespace chd;

namespace {

using fuzz::MemoryFile;

constexpr std::uint32_t FIRST_HUNKS = 64;
constexpr std::uint32_t LAST_HUNKS = 4;
// Decoded bytes per pass: a version 5 header may name hunks of up to 128 MiB.
constexpr std::uint64_t HUNK_BYTES_PER_PASS = std::uint64_t(32) << 20;

// The converter's track buffers and the header reader's unit-size buffer.
constexpr std::uint32_t METADATA_BUFFER = 512;
constexpr std::uint8_t UNTOUCHED = 0xA5;  // fill that shows which bytes a lookup wrote

struct Lookup {
    std::uint32_t tag;
    std::uint32_t index;
    std::uint32_t length;  // buffer length passed; the buffer itself is METADATA_BUFFER bytes
};

constexpr Lookup LOOKUPS[] = {
    // The converter: CHT2, else CHTR, index 0 with one byte kept back, then index 1.
    {TAG_CHT2, 0, METADATA_BUFFER - 1},
    {TAG_CHT2, 1, METADATA_BUFFER},
    {TAG_CHTR, 0, METADATA_BUFFER - 1},
    {TAG_CHTR, 1, METADATA_BUFFER},
    // The header reader's unit-size guess.
    {TAG_GDDD, 0, METADATA_BUFFER},
    {TAG_CHCD, 0, METADATA_BUFFER},
    {TAG_CHGT, 0, METADATA_BUFFER},
    {TAG_CHGD, 0, METADATA_BUFFER},
    // Any tag, which the made-up geometry record of versions 1 and 2 also answers.
    {METADATA_ANY_TAG, 0, METADATA_BUFFER},
    {METADATA_ANY_TAG, 1, METADATA_BUFFER},
};

struct FreeDeleter {
    void operator()(std::uint8_t* block) const { std::free(block); }
};
using Block = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Exactly `size` bytes from the heap, so that a write one byte past them is caught.
Block allocate(std::size_t size) {
    return Block(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1))));
}

bool same_header(const ImageHeader& a, const ImageHeader& b) {
    return a.header_length == b.header_length && a.version == b.version && a.flags == b.flags &&
           std::equal(std::begin(a.compressors), std::end(a.compressors), b.compressors) &&
           a.hunk_size == b.hunk_size && a.hunk_count == b.hunk_count &&
           a.logical_size == b.logical_size && a.metadata_offset == b.metadata_offset &&
           a.map_offset == b.map_offset && a.unit_size == b.unit_size &&
           a.unit_count == b.unit_count && a.map_entry_count == b.map_entry_count &&
           a.map_entry_size == b.map_entry_size &&
           std::memcmp(a.md5, b.md5, sizeof a.md5) == 0 &&
           std::memcmp(a.parent_md5, b.parent_md5, sizeof a.parent_md5) == 0 &&
           std::memcmp(a.sha1, b.sha1, sizeof a.sha1) == 0 &&
           std::memcmp(a.raw_sha1, b.raw_sha1, sizeof a.raw_sha1) == 0 &&
           std::memcmp(a.parent_sha1, b.parent_sha1, sizeof a.parent_sha1) == 0;
}

void look_up_metadata(ChdImage* image) {
    const Block buffer = allocate(METADATA_BUFFER);
    if (!buffer) return;
    for (const Lookup& lookup : LOOKUPS) {
        std::memset(buffer.get(), UNTOUCHED, METADATA_BUFFER);
        constexpr std::uint32_t NOT_WRITTEN = 0xDEADBEEF;
        std::uint32_t length = NOT_WRITTEN;
        std::uint32_t tag = NOT_WRITTEN;
        std::uint8_t flags = UNTOUCHED;
        const ErrorCode result = image_metadata(image, lookup.tag, lookup.index, buffer.get(),
                                                lookup.length, &length, &tag, &flags);
        if (result != ErrorCode::NoError) {
            FUZZ_CHECK(length == NOT_WRITTEN && tag == NOT_WRITTEN && flags == UNTOUCHED);
            continue;
        }
        FUZZ_CHECK(lookup.tag == METADATA_ANY_TAG || tag == lookup.tag);
        // At most the buffer length is copied, and nothing after the copied bytes.
        const std::uint32_t copied = std::min(length, lookup.length);
        for (std::uint32_t i = copied; i < METADATA_BUFFER; ++i)
            FUZZ_CHECK(buffer[i] == UNTOUCHED);
    }
}

// The hunks a pass reads: the first ones, as many as the byte budget allows, and the last few.
std::vector<std::uint32_t> hunks_to_read(const ImageHeader& header) {
    const std::uint64_t affordable =
        std::max<std::uint64_t>(1, HUNK_BYTES_PER_PASS / header.hunk_size);
    const auto first = std::uint32_t(std::min<std::uint64_t>({FIRST_HUNKS, affordable,
                                                              header.hunk_count}));
    std::vector<std::uint32_t> hunks;
    for (std::uint32_t i = 0; i < first; ++i) hunks.push_back(i);
    const std::uint32_t last = std::min(LAST_HUNKS, header.hunk_count - first);
    if (affordable > first)
        for (std::uint32_t i = header.hunk_count - last; i < header.hunk_count; ++i)
            hunks.push_back(i);
    return hunks;
}

// Reads the pass's hunks; true when one of them needed a parent that the image lacks.
bool read_hunks(ChdImage* image) {
    const ImageHeader& header = *image_header(image);
    const Block buffer = allocate(header.hunk_size);
    if (!buffer) return false;

    FUZZ_CHECK(image_read_hunk(image, header.hunk_count, buffer.get()) ==
               ErrorCode::HunkOutOfRange);
    const std::vector<std::uint32_t> hunks = hunks_to_read(header);
    if (hunks.empty()) return false;

    const ErrorCode first = image_read_hunk(image, hunks.front(), buffer.get());
    bool needs_parent = first == ErrorCode::RequiresParent;
    std::vector<std::uint8_t> first_bytes;
    if (first == ErrorCode::NoError)
        first_bytes.assign(buffer.get(), buffer.get() + header.hunk_size);
    for (std::size_t i = 1; i < hunks.size(); ++i)
        needs_parent |= image_read_hunk(image, hunks[i], buffer.get()) == ErrorCode::RequiresParent;

    // After other hunks have gone through the same codec states, the first reads the same.
    if (hunks.size() > 1) {
        const ErrorCode again = image_read_hunk(image, hunks.front(), buffer.get());
        FUZZ_CHECK(again == first);
        if (again == ErrorCode::NoError)
            FUZZ_CHECK(std::memcmp(buffer.get(), first_bytes.data(), header.hunk_size) == 0);
    }
    return needs_parent;
}

// Reads an open image the way the converter does, then again from the precached file.
// True when a hunk needed a parent.
bool read_image(ChdImage* image) {
    look_up_metadata(image);
    bool needs_parent = read_hunks(image);
    if (image_precache(image) == ErrorCode::NoError) needs_parent |= read_hunks(image);
    return needs_parent;
}

// Header fields that say an image needs a parent, and where each version keeps the field that
// sets its hunk size (versions 1 and 2: sectors per hunk).
constexpr std::size_t FLAGS_LAST_BYTE = 19;         // versions 1-4: flags at 16, big-endian
constexpr std::size_t V5_PARENT_SHA1_OFFSET = 104;  // version 5: parent SHA-1, 20 bytes
constexpr std::size_t SHA1_BYTES = 20;
constexpr std::size_t HUNK_SIZE_FIELD[] = {0, 24, 24, 76, 44, 56};

// The image opened with a parent made from its own bytes: with the marks that it needs a
// parent cleared, so that the parent opens alone, and with its hunk size field multiplied by
// `hunk_size_factor`. With a factor of 1 the parent references meet a parent of the same
// geometry and take their whole path; with another factor they meet one that does not fit.
void read_with_parent(const std::uint8_t* data, std::size_t size, std::uint32_t version,
                      std::uint32_t hunk_size_factor) {
    std::vector<std::uint8_t> parent_bytes(data, data + size);
    if (version < 5 && size > FLAGS_LAST_BYTE)
        parent_bytes[FLAGS_LAST_BYTE] &= std::uint8_t(~HeaderFlag::HasParent);
    if (version == 5 && size >= V5_PARENT_SHA1_OFFSET + SHA1_BYTES)
        std::fill_n(parent_bytes.begin() + V5_PARENT_SHA1_OFFSET, SHA1_BYTES, 0);
    const std::size_t field = HUNK_SIZE_FIELD[version];
    if (size >= field + 4)
        put_be(parent_bytes.data() + field, get_be32(parent_bytes.data() + field) * hunk_size_factor, 4);

    MemoryFile parent_file(parent_bytes.data(), parent_bytes.size());
    ChdImage* parent = nullptr;
    if (image_open_callbacks(&parent_file.callbacks, OpenMode::Read, nullptr, &parent) !=
        ErrorCode::NoError)
        return;
    MemoryFile child_file(data, size);
    ChdImage* child = nullptr;
    // A failed open has closed the parent; a successful one closes it with the child.
    if (image_open_callbacks(&child_file.callbacks, OpenMode::Read, parent, &child) ==
        ErrorCode::NoError) {
        (void)read_hunks(child);
        image_close(child);
    }
    FUZZ_CHECK(parent_file.close_calls == 1);
    FUZZ_CHECK(child_file.close_calls == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);

    ImageHeader header_only{};
    const ErrorCode header_result = image_read_header_callbacks(&file.callbacks, &header_only);
    FUZZ_CHECK(file.close_calls == 0);
    FUZZ_CHECK(header_result != ErrorCode::NoError || header_only.raw_map == nullptr);

    ChdImage* image = nullptr;
    const ErrorCode open_result =
        image_open_callbacks(&file.callbacks, OpenMode::Read, nullptr, &image);
    FUZZ_CHECK(file.close_calls == (open_result == ErrorCode::NoError ? 0 : 1));
    bool needs_parent = open_result == ErrorCode::RequiresParent;
    if (open_result == ErrorCode::NoError) {
        // The open reads the same header first; only later steps may refuse what it accepted.
        FUZZ_CHECK(header_result == ErrorCode::NoError);
        FUZZ_CHECK(same_header(header_only, *image_header(image)));
        needs_parent = read_image(image);
        image_close(image);
        FUZZ_CHECK(file.close_calls == 1);
    } else {
        FUZZ_CHECK(image == nullptr);
    }

    // A second open with a parent, when a parent could make a difference: the image asked for
    // one, or a hunk did, or it is a version 5 image without codecs, whose unstored hunks come
    // from the parent when there is one. (Each open of an LZMA image sets up a 256 MiB
    // dictionary, which costs far more than the reads; opens are not spent where useless.)
    const bool plain_v5 = header_result == ErrorCode::NoError && header_only.version == 5 &&
                          header_only.compressors[0] == 0;
    if (header_result == ErrorCode::NoError && (needs_parent || plain_v5)) {
        read_with_parent(data, size, header_only.version, 1);
        read_with_parent(data, size, header_only.version, 2);
    }
    return 0;
}
