/*
 * Computes SHA-1 through OpenSSL's EVP interface and converts digests between raw bytes and
 * hexadecimal digits. The string, descriptor and path functions all feed a local Sha1 and return
 * its hexDigest(); those that read files share one loop with a fixed buffer. Packing and unpacking
 * work on finished digests and hash nothing. Library failures surface as std::runtime_error,
 * failed opens and reads as std::system_error.
 */
#include "lib/kelm/Lib/Digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/io/OpenRegular.hpp"
#include "platform/text/Digits.hpp"

namespace kelm {
namespace {

[[noreturn]] void throwDigestFailure() {
    // Only an allocation inside the library can make SHA-1 fail.
    throw std::runtime_error("SHA-1 digest failed in the crypto library");
}

std::string hexOf(const unsigned char* bytes, unsigned int length) {
    std::string hex;
    hex.reserve(2 * std::size_t{length});
    for (unsigned int i = 0; i < length; ++i) text::appendHexByte(hex, bytes[i]);
    return hex;
}

// Hashes at most `maxBytes` of `fd` from its position, fewer when the file ends first; `what`
// names the file in failures.
std::string hashDescriptor(int fd, const std::string& what,
                           std::uint64_t maxBytes = UINT64_MAX) {
    Sha1 digest;
    std::array<char, fileDigestChunkSize> buffer;
    // If every read is full, a limit of 40000 asks for 32752 bytes, then 7248, and the loop ends
    // at zero. A limit of 0 reads nothing and gives the digest of the empty message.
    while (maxBytes > 0) {
        const ssize_t got =
            ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                          buffer.size(), maxBytes)));
        if (got == 0) break;
        if (got < 0) {
            // A signal arrived before any byte was read, so the position has not moved and the
            // same read can be repeated.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + what);
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        // Cannot wrap below zero: read() returns no more than it was asked for, and that is capped
        // at maxBytes.
        maxBytes -= static_cast<std::uint64_t>(got);
    }
    return digest.hexDigest();
}

}  // namespace

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throwDigestFailure();
    if (EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        EVP_MD_CTX_free(context_);
        throwDigestFailure();
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(context_); }

// The source is left with a null context: it can still be destroyed or assigned to, but must not
// be fed or asked for a digest.
Sha1::Sha1(Sha1&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha1& Sha1::operator=(Sha1&& other) noexcept {
    // Without this test a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void Sha1::update(std::string_view chunk) {
    if (chunk.empty()) return;
    if (EVP_DigestUpdate(context_, chunk.data(), chunk.size()) != 1) throwDigestFailure();
}

std::string Sha1::hexDigest() const {
    EVP_MD_CTX* finished = EVP_MD_CTX_new();
    if (finished == nullptr) throwDigestFailure();
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    // The outcome is kept in a flag so that the copy is freed before a failure throws.
    const bool done = EVP_MD_CTX_copy_ex(finished, context_) == 1 &&
                      EVP_DigestFinal_ex(finished, bytes.data(), &length) == 1;
    EVP_MD_CTX_free(finished);
    if (!done) throwDigestFailure();
    return hexOf(bytes.data(), length);
}

std::string sha1Hex(std::string_view data) {
    Sha1 digest;
    digest.update(data);
    return digest.hexDigest();
}

std::string sha1Hex(std::initializer_list<std::string_view> chunks) {
    Sha1 digest;
    for (std::string_view chunk : chunks) digest.update(chunk);
    return digest.hexDigest();
}

namespace {

// Per byte: its value as a lowercase hexadecimal digit, or 0x10 for any other byte.
constexpr std::array<std::uint8_t, 256> hexValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0x10);
    for (int digit = 0; digit < 16; ++digit) {
        table[static_cast<unsigned char>(text::lowerHexDigits[digit])] =
            static_cast<std::uint8_t>(digit);
    }
    return table;
}();

}  // namespace

bool packSha1Hex(std::string_view hex, unsigned char* out) {
    // Checked first because the loop reads exactly 40 characters.
    if (hex.size() != 2 * sha1Bytes) return false;
    unsigned invalid = 0;
    for (std::size_t i = 0; i < sha1Bytes; ++i) {
        const unsigned high = hexValues[static_cast<unsigned char>(hex[2 * i])];
        const unsigned low = hexValues[static_cast<unsigned char>(hex[2 * i + 1])];
        // Digit values fit in the low four bits, so bit 0x10 can only come from a character that
        // is no lowercase digit, and the OR keeps it to the end. "a7" gives 10 and 7, stored as
        // 0xA7; "A7" sets the bit and the whole text is refused.
        invalid |= high | low;
        out[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
    }
    return (invalid & 0x10) == 0;
}

// Writes exactly 40 characters and no terminating zero, so `out` needs room for 40.
void unpackSha1Hex(const unsigned char* packed, char* out) {
    for (std::size_t i = 0; i < sha1Bytes; ++i) {
        out[2 * i] = text::lowerHexDigits[packed[i] >> 4];
        out[2 * i + 1] = text::lowerHexDigits[packed[i] & 0x0F];
    }
}

std::string fileSha1Hex(const std::string& path) {
    auto file = io::openRegularFile(path);
    if (!file) {
        const char* step = file.error().step == io::OpenFailure::Step::status ? "stat " : "open ";
        throw std::system_error(file.error().error, std::generic_category(), step + path);
    }
    // `file` owns the descriptor and stays alive until the digest has been computed.
    return hashDescriptor(file->fd.get(), path);
}

// Reading moves the descriptor's position, so a second call on the same descriptor continues where
// the first one stopped.
std::string fdSha1Hex(int fd) { return hashDescriptor(fd, "fd " + text::decimal(fd)); }

std::string fdSha1Hex(int fd, std::uint64_t maxBytes) {
    return hashDescriptor(fd, "fd " + text::decimal(fd), maxBytes);
}

}  // namespace kelm
