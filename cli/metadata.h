// SPDX-License-Identifier: BSD-3-Clause
// The metadata entries of an image, read whole, in chain order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chd/chd.h"

namespace cli {

// Set in an entry's flags when the entry counts towards the image's overall SHA-1.
inline constexpr std::uint8_t METADATA_CHECKSUMMED = 0x01;

struct MetadataItem {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // among the entries of the same tag
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> data;
};

// image_metadata on an image opened by open_image, except that a lookup during which the file
// could not be read gives ReadError where the library, which takes an entry header it cannot
// read for the end of the chain, gives MetadataNotFound.
chd::ErrorCode find_metadata(chd::ChdImage* image, std::uint32_t tag, std::uint32_t index,
                             void* buffer, std::uint32_t buffer_length,
                             std::uint32_t* result_length, std::uint32_t* result_tag,
                             std::uint8_t* result_flags);

// Every entry of the chain of the image, whose file holds `file_bytes` bytes. Each lookup
// walks the chain from its start, so the walk is quadratic in the number of entries: more than
// MAX_LISTED_ENTRIES is refused (InvalidMetadata) rather than left to run for minutes on a
// hostile chain. The entries of a chain lie apart in the file, each a 16-byte header and its
// data, so together they are never larger than the file: entries that claim more overlap one
// another, and are refused (InvalidMetadata) before their data is held, which could otherwise
// take thousands of times the file's size in memory.
inline constexpr std::uint32_t MAX_LISTED_ENTRIES = 4096;
chd::ErrorCode read_metadata(chd::ChdImage* image, std::uint64_t file_bytes,
                             std::vector<MetadataItem>& items);

// Text from an image as it may be shown: every byte outside printable ASCII as `\xNN`, so that
// a crafted image cannot send control sequences to the terminal or break a message's line.
std::string shown_text(std::string_view text);

// The tag as four characters, each one outside printable ASCII as `\xNN`.
std::string tag_text(std::uint32_t tag);

// The data as text when it is printable ASCII, ignoring one terminating zero byte at its end;
// otherwise nothing.
std::optional<std::string> printable_text(const std::vector<std::uint8_t>& data);

// The first entry of `tag` at `index` as text ending at its first zero byte, or nothing when
// there is no such entry (the code says why).
chd::ErrorCode metadata_string(chd::ChdImage* image, std::uint32_t tag, std::uint32_t index,
                               std::string& text);

}  // namespace cli
