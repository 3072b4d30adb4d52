// SPDX-License-Identifier: BSD-3-Clause
// The digests an image records, computed with libcrypto from the recipe's data and metadata.
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "support/image_builder.h"

namespace testimg {

namespace {

constexpr std::uint32_t LAST_MD5_VERSION = 3;
constexpr std::uint32_t DATA_SHA1_VERSION = 3;  // sha1 is the data's own SHA-1 only here
constexpr std::size_t TAG_BYTES = 4;
constexpr std::uint8_t CHECKSUMMED = 0x01;

// N must be the output size of `md`, 16 for MD5 and 20 for SHA-1, because the digest is written
// straight into the N-byte array.
template <std::size_t N>
std::array<std::uint8_t, N> digest_of(const EVP_MD* md, const Bytes& data) {
    std::array<std::uint8_t, N> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1 ||
        length != N)
        throw std::runtime_error("libcrypto cannot compute the digest");
    return digest;
}

std::array<std::uint8_t, 20> sha1(const Bytes& data) { return digest_of<20>(EVP_sha1(), data); }

}  // namespace

ImageDigests image_digests(const ImageRecipe& recipe) {
    const Bytes data = image_data(recipe);
    ImageDigests digests;
    if (recipe.version <= LAST_MD5_VERSION) digests.md5 = digest_of<16>(EVP_md5(), data);
    if (recipe.version == DATA_SHA1_VERSION) digests.sha1 = sha1(data);
    // Version 3 passes both tests above and leaves with two digests; versions 1 and 2 leave with
    // the MD5 alone.
    if (recipe.version <= DATA_SHA1_VERSION) return digests;

    digests.raw_sha1 = sha1(data);
    std::vector<Bytes> records;
    for (const MetadataEntry& entry : recipe.metadata) {
        if ((entry.flags & CHECKSUMMED) == 0) continue;
        Bytes record(TAG_BYTES);
        // Shifts run 24, 16, 8, 0, so tag 0x47444444 gives the bytes 47 44 44 44 on a host of
        // either byte order.
        for (std::size_t i = 0; i < TAG_BYTES; ++i)
            record[i] = static_cast<std::uint8_t>(entry.tag >> (8 * (TAG_BYTES - 1 - i)));
        const auto entry_sha1 = sha1(entry.data);
        record.insert(record.end(), entry_sha1.begin(), entry_sha1.end());
        records.push_back(std::move(record));
    }
    // Sorting makes the result independent of chain order: the tag decides first, then the SHA-1
    // for equal tags. Duplicate records all stay.
    std::sort(records.begin(), records.end());
    // With no checksummed entry this is still hashed again, so sha1 is then the SHA-1 of the 20
    // raw_sha1 bytes, not a copy of them.
    Bytes overall(digests.raw_sha1.begin(), digests.raw_sha1.end());
    for (const Bytes& record : records) overall.insert(overall.end(), record.begin(), record.end());
    digests.sha1 = sha1(overall);
    return digests;
}

}  // namespace testimg
