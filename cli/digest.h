// SPDX-License-Identifier: BSD-3-Clause
// MD5 and SHA-1 digests (from libcrypto), their text form, and the overall SHA-1 of an image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// An incremental digest of one algorithm. When libcrypto cannot provide the algorithm (it
// cannot when memory runs out), construction and use throw Unavailable: without it there is
// nothing the command could verify for the image.
class Digester {
public:
    enum class Algorithm { Md5, Sha1 };
    explicit Digester(Algorithm algorithm);
    ~Digester();
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;

    void update(const std::uint8_t* data, std::size_t length);
    // The digest of everything given so far; the digester is spent afterwards.
    std::vector<std::uint8_t> finish();

private:
    void* context_;  // EVP_MD_CTX, kept out of this header
};

Md5Digest md5_of(Digester& digester);
Sha1Digest sha1_of(Digester& digester);
Sha1Digest sha1_of(const std::uint8_t* data, std::size_t length);

// Lowercase hexadecimal.
std::string hex(const std::uint8_t* bytes, std::size_t length);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
    return hex(digest.data(), N);
}

// A digest stored as all zeros was never recorded.
bool is_recorded(const std::uint8_t* bytes, std::size_t length);

// One checksummed metadata entry as the overall SHA-1 takes it in.
struct MetadataDigest {
    std::uint32_t tag;
    Sha1Digest sha1;  // of the entry's data
};

// The overall SHA-1 of an image: the SHA-1 of the data's SHA-1 followed by one 24-byte record
// (tag as 4 big-endian bytes, the SHA-1 of the entry's data) for each checksummed metadata
// entry, the records in ascending byte order. The order of entries in the chain therefore
// does not change it.
Sha1Digest overall_sha1(const Sha1Digest& data_sha1, const std::vector<MetadataDigest>& entries);

}  // namespace cli
