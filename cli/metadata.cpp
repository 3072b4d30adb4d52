// SPDX-License-Identifier: BSD-3-Clause
// Reading metadata entries through the library's lookup.
#include "cli/metadata.h"

#include <cstdio>
#include <map>

#include "cli/image_file.h"

namespace cli {

namespace {

// Both bounds are inclusive. Bytes from 0x80 up fail the tests whether char is signed (negative,
// below the first) or unsigned (above the last).
constexpr char FIRST_PRINTABLE = 0x20;
constexpr char LAST_PRINTABLE = 0x7e;
constexpr std::uint64_t ENTRY_HEADER_BYTES = 16;

// Reads the entry's data, unless it is longer than `most_bytes` (InvalidMetadata).
chd::ErrorCode read_entry(chd::ChdImage* image, std::uint32_t tag, std::uint32_t index,
                          std::vector<std::uint8_t>& data, std::uint32_t* found_tag,
                          std::uint8_t* flags, std::uint64_t most_bytes = UINT64_MAX) {
    // First only the length; a null buffer is never handed over, even for no bytes.
    std::uint8_t probe[1];
    std::uint32_t length = 0;
    chd::ErrorCode code =
        find_metadata(image, tag, index, probe, 0, &length, found_tag, flags);
    if (code != chd::ErrorCode::NoError) return code;
    // Must precede the assign, which would otherwise allocate whatever length the entry claims.
    if (length > most_bytes) return chd::ErrorCode::InvalidMetadata;
    data.assign(length, 0);
    if (length == 0) return code;
    std::uint32_t again = 0;
    code = find_metadata(image, tag, index, data.data(), length, &again, nullptr, nullptr);
    // The buffer was sized by the first lookup, so a different length now means the data cannot be
    // relied on to be whole.
    if (code == chd::ErrorCode::NoError && again != length) return chd::ErrorCode::InvalidMetadata;
    return code;
}

}  // namespace

chd::ErrorCode find_metadata(chd::ChdImage* image, std::uint32_t tag, std::uint32_t index,
                             void* buffer, std::uint32_t buffer_length,
                             std::uint32_t* result_length, std::uint32_t* result_tag,
                             std::uint8_t* result_flags) {
    // Without this, a failure left by an earlier read would turn a real end of the chain into
    // ReadError.
    clear_source_failure(image);
    const chd::ErrorCode code = chd::image_metadata(image, tag, index, buffer, buffer_length,
                                                    result_length, result_tag, result_flags);
    if (code == chd::ErrorCode::MetadataNotFound && source_failed(image))
        return chd::ErrorCode::ReadError;
    return code;
}

chd::ErrorCode read_metadata(chd::ChdImage* image, std::uint64_t file_bytes,
                             std::vector<MetadataItem>& items) {
    items.clear();
    std::map<std::uint32_t, std::uint32_t> seen;  // entries so far of each tag
    // In a file of 1000 bytes, an entry with 100 bytes of data leaves 884, so the next may hold at
    // most 868.
    std::uint64_t room = file_bytes;  // what the file holds beside the entries so far
    for (std::uint32_t index = 0;; ++index) {
        MetadataItem item;
        // The room is compared first because the subtraction is unsigned: 10 - 16 would wrap to a
        // huge limit.
        const chd::ErrorCode code =
            room < ENTRY_HEADER_BYTES
                ? chd::ErrorCode::InvalidMetadata
                : read_entry(image, chd::METADATA_ANY_TAG, index, item.data, &item.tag,
                             &item.flags, room - ENTRY_HEADER_BYTES);
        if (code == chd::ErrorCode::MetadataNotFound) return chd::ErrorCode::NoError;
        if (code != chd::ErrorCode::NoError) return code;
        room -= ENTRY_HEADER_BYTES + item.data.size();
        // Tested after the lookup so that a chain of exactly MAX_LISTED_ENTRIES passes: its next
        // lookup finds the end and returns above.
        if (index == MAX_LISTED_ENTRIES) return chd::ErrorCode::InvalidMetadata;
        // The loop's index runs along the whole chain, this one within a tag: tags A, B, A get 0,
        // 0, 1.
        item.index = seen[item.tag]++;
        items.push_back(std::move(item));
    }
}

std::string shown_text(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        if (c >= FIRST_PRINTABLE && c <= LAST_PRINTABLE) {
            shown.push_back(c);
        } else {
            char escaped[8];
            // The mask undoes sign extension: a signed 0xff would otherwise print as ffffffff and
            // be cut off by the buffer.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c) & 0xffu);
            shown += escaped;
        }
    }
    return shown;
}

std::string tag_text(std::uint32_t tag) {
    // Highest byte first. The array has no terminating zero, so the view needs its explicit size.
    const char text[] = {static_cast<char>(tag >> 24), static_cast<char>(tag >> 16),
                         static_cast<char>(tag >> 8), static_cast<char>(tag)};
    return shown_text(std::string_view(text, sizeof text));
}

std::optional<std::string> printable_text(const std::vector<std::uint8_t>& data) {
    std::size_t length = data.size();
    // "AB" with one zero byte gives AB; with two, the remaining zero makes the result nothing.
    if (length > 0 && data[length - 1] == 0) --length;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c < FIRST_PRINTABLE || c > LAST_PRINTABLE) return std::nullopt;
        text.push_back(c);
    }
    return text;
}

chd::ErrorCode metadata_string(chd::ChdImage* image, std::uint32_t tag, std::uint32_t index,
                               std::string& text) {
    std::vector<std::uint8_t> data;
    const chd::ErrorCode code = read_entry(image, tag, index, data, nullptr, nullptr);
    if (code != chd::ErrorCode::NoError) return code;
    // Cleared only after success, so a failed lookup leaves the caller's text as it was.
    text.clear();
    for (std::uint8_t byte : data) {
        if (byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return code;
}

}  // namespace cli
