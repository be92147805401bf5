// SHA-1 digests as 40 lowercase hexadecimal digits: of byte chunks fed one at a time, of a
// string, of an open file descriptor and of a file by path. Every call owns its own digest
// state and descriptor, so any number of threads may hash at once; a single Sha1 object
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelm {

// An incremental SHA-1: update() with the chunks in order, then hexDigest(). Where the chunk
// boundaries fall makes no difference to the digest.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&& other) noexcept;
    Sha1& operator=(Sha1&& other) noexcept;
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::string_view chunk);

    // The digest of everything fed so far. It finishes a copy of the state, so more chunks
    // may follow and hexDigest() may be asked again.
    std::string hexDigest() const;

private:
    evp_md_ctx_st* context_;
};

// The SHA-1 of `data`.
std::string sha1Hex(std::string_view data);

// The SHA-1 of the concatenation of `chunks` (none, or only empty ones, give the digest of
// the empty message).
std::string sha1Hex(std::initializer_list<std::string_view> chunks);

template <std::ranges::input_range Chunks>
    requires std::convertible_to<std::ranges::range_reference_t<Chunks>, std::string_view> &&
             (!std::convertible_to<Chunks, std::string_view>)
std::string sha1Hex(Chunks&& chunks) {
    Sha1 digest;
    for (auto&& chunk : chunks) digest.update(std::string_view(chunk));
    return digest.hexDigest();
}

// A SHA-1 digest as its 20 bytes: half the memory of its 40 digits, for tables of many.
inline constexpr std::size_t sha1Bytes = 20;
// The 20 bytes that 40 lowercase hexadecimal digits stand for, into `out`; false (and `out`
// unspecified) for any other text. Branch-free per digit: digests are random.
bool packSha1Hex(std::string_view hex, unsigned char* out);
// The 40 lowercase hexadecimal digits of 20 bytes, into `out`.
void unpackSha1Hex(const unsigned char* packed, char* out);

// Files are read in chunks of this size: memory stays constant whatever the file's size.
inline constexpr std::size_t fileDigestChunkSize = 32752;

// The SHA-1 of the file at `path` (taken as it is; a relative path is resolved against the
// working directory). Throws std::system_error, whose what() names the path and the system's
// reason, when the file cannot be opened, is not a regular file (a directory, a FIFO, a
// device: refused before anything is read, without waiting for a FIFO's writer) or a read
// fails; a failed read is never taken for the end of the file.
std::string fileSha1Hex(const std::string& path);

// The SHA-1 of what `fd` holds from its current position to the end of the file, read the
// same way; failures throw std::system_error naming the descriptor. The caller keeps `fd`
// open and owns it.
std::string fdSha1Hex(int fd);
// The same for at most `maxBytes` bytes from the current position: fewer when the file ends
// first, and never more however much the file has grown meanwhile.
std::string fdSha1Hex(int fd, std::uint64_t maxBytes);

}  // namespace kelm
