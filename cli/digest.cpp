// SPDX-License-Identifier: BSD-3-Clause
// Digests through libcrypto's EVP interface.
#include "cli/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/report.h"

namespace cli {

namespace {

constexpr std::size_t TAG_BYTES = 4;
// Comes to 4 + 20 = 24 bytes, the unit in which overall_sha1 both sorts and hashes the entries.
constexpr std::size_t RECORD_BYTES = TAG_BYTES + std::tuple_size_v<Sha1Digest>;

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

[[noreturn]] void digest_unavailable() {
    throw Unavailable("libcrypto cannot compute MD5 or SHA-1");
}

// Turns the run-time length of a libcrypto digest into a compile-time one. A size mismatch throws
// instead of cutting or padding: md5_of on a SHA-1 digester would bring 20 bytes where 16 are
// wanted.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, N> digest{};
    if (bytes.size() != N) digest_unavailable();
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

}  // namespace

Digester::Digester(Algorithm algorithm) : context_(nullptr) {
    // libcrypto makes its default library context on first use. When memory for it ran out,
    // the context stays unmade, and the digest calls after that crash on the parts it lacks
    // instead of failing; so the context is asked for first, and without it the digests are
    // unavailable.
    if (OSSL_LIB_CTX_get0_global_default() == nullptr) digest_unavailable();
    // A null from here or from the algorithm lookup is caught by the joint check below, before
    // EVP_DigestInit_ex could use it; EVP_MD_CTX_free accepts null.
    context_ = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha1();
    if (context_ == nullptr || md == nullptr ||
        EVP_DigestInit_ex(context_of(context_), md, nullptr) != 1) {
        // A constructor that throws runs no destructor.
        EVP_MD_CTX_free(context_of(context_));
        digest_unavailable();
    }
}

Digester::~Digester() { EVP_MD_CTX_free(context_of(context_)); }

void Digester::update(const std::uint8_t* data, std::size_t length) {
    if (EVP_DigestUpdate(context_of(context_), data, length) != 1) digest_unavailable();
}

// The buffer starts at the largest size libcrypto can write and is cut to the length it reports,
// 16 for MD5 or 20 for SHA-1, which is the length fixed() then checks.
std::vector<std::uint8_t> Digester::finish() {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_of(context_), digest.data(), &length) != 1)
        digest_unavailable();
    digest.resize(length);
    return digest;
}

Md5Digest md5_of(Digester& digester) { return fixed<std::tuple_size_v<Md5Digest>>(digester.finish()); }

Sha1Digest sha1_of(Digester& digester) { return fixed<std::tuple_size_v<Sha1Digest>>(digester.finish()); }

Sha1Digest sha1_of(const std::uint8_t* data, std::size_t length) {
    Digester digester(Digester::Algorithm::Sha1);
    digester.update(data, length);
    return sha1_of(digester);
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first, so 0x3f becomes "3f" and every byte gives exactly two characters,
        // leading zero included.
        text.push_back(DIGITS[bytes[i] >> 4]);
        text.push_back(DIGITS[bytes[i] & 0xf]);
    }
    return text;
}

// One non-zero byte is enough; an empty range counts as not recorded.
bool is_recorded(const std::uint8_t* bytes, std::size_t length) {
    return std::any_of(bytes, bytes + length, [](std::uint8_t b) { return b != 0; });
}

Sha1Digest overall_sha1(const Sha1Digest& data_sha1, const std::vector<MetadataDigest>& entries) {
    std::vector<std::array<std::uint8_t, RECORD_BYTES>> records;
    records.reserve(entries.size());
    for (const MetadataDigest& entry : entries) {
        std::array<std::uint8_t, RECORD_BYTES> record{};
        // The shifts run 24, 16, 8, 0, so tag 0x01020304 is stored as 01 02 03 04 whatever the
        // byte order of the machine.
        for (std::size_t i = 0; i < TAG_BYTES; ++i)
            record[i] = static_cast<std::uint8_t>(entry.tag >> (8 * (TAG_BYTES - 1 - i)));
        std::copy(entry.sha1.begin(), entry.sha1.end(), record.begin() + TAG_BYTES);
        records.push_back(record);
    }
    // Arrays compare byte by byte as unsigned values, so the tag decides first and the digest
    // breaks ties. Equal records are kept, and each is hashed.
    std::sort(records.begin(), records.end());
    Digester digester(Digester::Algorithm::Sha1);
    // The data's digest must go in before the records. Without entries the result is the SHA-1 of
    // these 20 bytes, not data_sha1 itself.
    digester.update(data_sha1.data(), data_sha1.size());
    for (const auto& record : records) digester.update(record.data(), record.size());
    return sha1_of(digester);
}

}  // namespace cli
