// SHA-1 in lowercase hex: published vectors, chunking that must not matter, and files read
// through a path or an open descriptor, including the ways that must fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "lib/kelm/Lib/Digest.hpp"
#include "tests/support/Process.hpp"

namespace kelm {
namespace {

// Shared by the published vector and the chunking test, which needs an input much longer than one
// 64-byte SHA-1 block.
const std::string millionA(1000000, 'a');
// The SHA-1 of zero bytes, expected wherever nothing is left to hash, such as a descriptor already
// at its end.
constexpr const char* emptyDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The expected values come from outside the code. The later tests mostly compare one way of
// hashing with another, so an error common to them all would show only here.
TEST(Sha1Hex, PublishedVectors) {
    // The 56-byte text is a padding edge case: with the 0x80 byte and the 8-byte length it needs
    // 65 bytes, one more than a block, so a second block is hashed. The last entry passes its
    // length because a plain C string would end at the zero byte.
    const struct {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", emptyDigest},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"The quick brown fox jumps over the lazy dog",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {millionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string("\0\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha1Hex(c.data), c.digest) << "data of " << c.data.size() << " bytes";
    }
}

TEST(Sha1Hex, ChunkBoundariesDoNotMatter) {
    const std::string expected = sha1Hex(millionA);
    // The sizes lie around the 64-byte block: 63 and 65 keep shifting the block boundary within
    // the chunks, 64 hits it each time, and 32752 leaves 48 bytes over. With 999999 the final
    // update is a single byte.
    for (std::size_t chunkSize : {1u, 63u, 64u, 65u, 32752u, 999999u}) {
        Sha1 digest;
        for (std::size_t at = 0; at < millionA.size(); at += chunkSize) {
            // substr shortens the last piece by itself: chunks of 65 end with one of 40 bytes.
            digest.update(std::string_view(millionA).substr(at, chunkSize));
        }
        EXPECT_EQ(digest.hexDigest(), expected) << "chunks of " << chunkSize;
    }

    // Pieces are hashed as one run of bytes with no separator, so the digest does not tell where
    // one piece ended, and empty pieces change nothing.
    EXPECT_EQ(sha1Hex({"a", "", "bc"}), sha1Hex("abc"));
    EXPECT_EQ(sha1Hex(std::vector<std::string>{"ab", "c"}), sha1Hex("abc"));
    EXPECT_EQ(sha1Hex(std::vector<std::string_view>{}), emptyDigest);
    EXPECT_EQ(sha1Hex({"", "", ""}), emptyDigest);
}

// Finishing a SHA-1 adds padding and the length. If hexDigest did that to the running state, the
// second call would answer differently and the later "c" would be hashed after the padding.
TEST(Sha1Hex, DigestCanBeAskedMidwayAndAgain) {
    Sha1 digest;
    digest.update("ab");
    EXPECT_EQ(digest.hexDigest(), sha1Hex("ab"));
    EXPECT_EQ(digest.hexDigest(), sha1Hex("ab"));
    digest.update("c");
    EXPECT_EQ(digest.hexDigest(), sha1Hex("abc"));

    // The move has to carry the bytes hashed so far, not start a new digest.
    Sha1 moved = std::move(digest);
    EXPECT_EQ(moved.hexDigest(), sha1Hex("abc"));
}

TEST(Sha1Hex, AlwaysFortyLowercaseHexDigits) {
    for (const char* data : {"", "x", "kelm", "\x01\x02\x03"}) {
        const std::string digest = sha1Hex(data);
        EXPECT_EQ(digest.size(), 40u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
}

// Bytes that are not one repeated letter, so that a chunk read twice or skipped shows.
std::string patterned(std::size_t size) {
    // Multiplying by 131 alone would repeat every 256 bytes; adding i / 7 shifts the later runs.
    // Byte 0 is 0, for example, while byte 256 is 36. The content depends only on the size, so a
    // test can rebuild it.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) % 256);
    return bytes;
}

TEST(FileSha1Hex, EqualsTheDigestOfTheContent) {
    test::TempDir dir;
    // The sizes cover the ends of the read loop: no data, a file that ends exactly on a chunk
    // boundary, where the end shows only at the next read, and one byte beyond it, which makes a
    // last chunk of one byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, fileDigestChunkSize,
                             fileDigestChunkSize * 3, fileDigestChunkSize * 3 + 1,
                             std::size_t{1} << 20}) {
        const std::string content = patterned(size);
        const std::string path = dir.write("f" + std::to_string(size), content);
        EXPECT_EQ(fileSha1Hex(path), sha1Hex(content)) << size << " bytes";
    }
    EXPECT_EQ(fileSha1Hex(dir.write("empty", "")), emptyDigest);
}

// The errno of the failure of `run`, and that its text names `name`.
template <class Run>
int failureCode(Run run, const std::string& name) {
    // Exceptions of other types are not caught and fail the test by themselves. The check on the
    // text is an EXPECT because the ASSERT macros cannot be used in a function that returns a
    // value.
    try {
        run();
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        return error.code().value();
    }
    // Reached only when run() did not throw. The 0 is no errno that a caller expects, so its own
    // comparison fails too.
    ADD_FAILURE() << "no failure";
    return 0;
}

TEST(FileSha1Hex, FailsNamingThePathAndTheReason) {
    test::TempDir dir;
    const std::string missing = dir.path() + "/missing.bin";
    EXPECT_EQ(failureCode([&] { fileSha1Hex(missing); }, missing), ENOENT);
    // On Linux a directory can be opened for reading and fails only at the read, so this covers
    // the error path after a successful open, which must name the path as well.
    EXPECT_EQ(failureCode([&] { fileSha1Hex(dir.path()); }, dir.path()), EISDIR);

    try {
        fileSha1Hex(missing);
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
            << error.what();
    }
}

TEST(FdSha1Hex, HashesFromTheCurrentPositionToTheEnd) {
    test::TempDir dir;
    const std::string content = patterned(fileDigestChunkSize * 2 + 17);
    const std::string path = dir.write("f", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The call neither rewinds nor closes the descriptor: a second call starts at the end and
    // hashes nothing, and after a seek to 1000 the first 1000 bytes are left out. Closing remains
    // the caller's job.
    EXPECT_EQ(fdSha1Hex(fd), sha1Hex(content));
    EXPECT_EQ(fdSha1Hex(fd), emptyDigest);  // at the end now
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(fdSha1Hex(fd), sha1Hex(std::string_view(content).substr(1000)));
    ::close(fd);
}

TEST(FdSha1Hex, HashesAtMostTheBytesItIsGiven) {
    test::TempDir dir;
    const std::string content = patterned(fileDigestChunkSize * 2 + 17);
    const std::string path = dir.write("f", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string_view all(content);
    for (const std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1},
                                      std::uint64_t{fileDigestChunkSize},
                                      std::uint64_t{fileDigestChunkSize + 1},
                                      std::uint64_t{content.size()}}) {
        // Each round has to rewind, since the previous call left the position behind the bytes it
        // read.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(fdSha1Hex(fd, bytes), sha1Hex(all.substr(0, bytes))) << bytes;
        // Seeking by 0 from the current position only reports it. For a limit of one chunk plus 1,
        // the second read must ask for a single byte; a full-sized read would move the position
        // too far.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes));  // nothing read beyond
    }
    // A file that ends first: what there is.
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    // The limit is 1000 bytes more than what remains after the seek. Running out early is not an
    // error here.
    EXPECT_EQ(fdSha1Hex(fd, content.size()), sha1Hex(all.substr(1000)));
    ::close(fd);
}

TEST(FdSha1Hex, ReadErrorsAreFailuresNotTheEnd) {
    test::TempDir dir;
    const std::string path = dir.write("f", "content");
    // Reading from a write-only descriptor fails with EBADF. Code that took the negative result of
    // read() for the end of the file would return the digest of no bytes instead of throwing.
    const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    // With no path at hand, the message identifies the file by its descriptor number.
    EXPECT_EQ(failureCode([&] { fdSha1Hex(writeOnly); }, "fd " + std::to_string(writeOnly)),
              EBADF);
    ::close(writeOnly);

    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(failureCode([&] { fdSha1Hex(directory); }, "fd "), EISDIR);
    ::close(directory);
}

}  // namespace
}  // namespace kelm
