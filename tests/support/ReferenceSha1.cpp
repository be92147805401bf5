/*
 * Computes SHA-1 digests as lowercase hex through OpenSSL's EVP interface, in one call for bytes
 * in memory and piece by piece for long runs of zero bytes.
 */
#include "tests/support/ReferenceSha1.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kelm::test {
namespace {

std::string hexOf(const unsigned char* digest, unsigned int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0x0f becomes "0f", so every byte gives two digits and a SHA-1 digest
        // 40.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace

std::string referenceSha1(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return hexOf(digest, length);
}

std::string referenceSha1OfZeros(std::int64_t count) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
    // One 1 MiB block is fed repeatedly, so memory use does not grow with count: 2,500,000 zeros
    // go in as 1,048,576, 1,048,576 and 402,848.
    const std::string zeros(1 << 20, '\0');
    // A count of zero or less skips the loop and gives the digest of empty input.
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(
            std::min<std::int64_t>(count, static_cast<std::int64_t>(zeros.size())));
        EVP_DigestUpdate(context.get(), zeros.data(), piece);
        count -= static_cast<std::int64_t>(piece);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hexOf(digest, length);
}

}  // namespace kelm::test
