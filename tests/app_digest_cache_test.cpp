// The in-process cache of whole-file digests and the digest read that uses it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kelm-api/App/DigestCache.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "tests/support/Process.hpp"

namespace kelm::server {
namespace {

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t trust = 10 * second;

FileIdentity identity(ino_t inode, std::int64_t ctime) {
    return FileIdentity{1, inode, 100, ctime - 5, ctime};
}

// A digest as the cache keeps it: 40 lowercase hexadecimal digits.
std::string digestOf(std::string_view text) { return sha1Hex(text); }

TEST(DigestCache, TrustsADigestOnlyForTheSameSettledIdentityWithinItsWindow) {
    DigestCache cache(16, trust);
    const FileIdentity file = identity(10, 1000 * second);
    const std::int64_t readStart = file.ctimeNs + 3 * second;
    cache.store(file, readStart, digestOf("digest"));
    EXPECT_EQ(cache.lookup(file, readStart), digestOf("digest"));
    EXPECT_EQ(cache.lookup(file, readStart + trust - 1), digestOf("digest"));
    // A write that changed no time (through a shared mapping) is seen once the window ends.
    EXPECT_EQ(cache.lookup(file, readStart + trust), std::nullopt);

    // Any change of the identity misses.
    const auto changedBy = [&](auto change) {
        FileIdentity changed = file;
        change(changed);
        return cache.lookup(changed, readStart);
    };
    EXPECT_EQ(changedBy([](FileIdentity& f) { f.size += 1; }), std::nullopt);
    EXPECT_EQ(changedBy([](FileIdentity& f) { f.mtimeNs += 1; }), std::nullopt);
    EXPECT_EQ(changedBy([](FileIdentity& f) { f.ctimeNs += 1; }), std::nullopt);
    EXPECT_EQ(changedBy([](FileIdentity& f) { f.device += 1; }), std::nullopt);
    EXPECT_EQ(changedBy([](FileIdentity& f) { f.inode += 1; }), std::nullopt);

    // Hashed again after the window: trusted for a new window.
    cache.store(file, readStart + trust, digestOf("again"));
    EXPECT_EQ(cache.lookup(file, readStart + trust + 1), digestOf("again"));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(DigestCache, NeverKeepsTheDigestOfARecentlyChangedFileNorOneThatIsNoDigest) {
    DigestCache cache(16, trust);
    const FileIdentity file = identity(10, 1000 * second);
    cache.store(file, file.ctimeNs + 3 * second, digestOf("old"));
    // The same file hashed again within two seconds of a change: the earlier entry goes too.
    const FileIdentity fresh = identity(10, 2000 * second);
    cache.store(fresh, fresh.ctimeNs + 2 * second, digestOf("fresh"));
    EXPECT_EQ(cache.lookup(fresh, fresh.ctimeNs + 3 * second), std::nullopt);
    EXPECT_EQ(cache.lookup(file, file.ctimeNs + 3 * second), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
    for (const std::string& bad : {std::string("digest"), std::string(40, 'A'), std::string(41, 'a')}) {
        cache.store(file, file.ctimeNs + 3 * second, bad);
        EXPECT_EQ(cache.size(), 0u) << bad;
    }
}

TEST(DigestCache, HoldsOneEntryPerFileAndDropsTheLeastRecentlyUsedWhenFull) {
    DigestCache cache(3, trust);
    const std::int64_t now = 10 * second;
    for (ino_t inode = 1; inode <= 3; ++inode) {
        cache.store(identity(inode, 0), now, digestOf("d" + std::to_string(inode)));
    }
    // Storing file 1 again makes it the newest, and a hit on file 2 makes that newer still:
    // file 3 is then the least recently used.
    cache.store(identity(1, 0), now, digestOf("d1'"));
    EXPECT_EQ(cache.lookup(identity(2, 0), now), digestOf("d2"));
    EXPECT_EQ(cache.size(), 3u);
    cache.store(identity(4, 0), now, digestOf("d4"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.lookup(identity(3, 0), now), std::nullopt);
    EXPECT_EQ(cache.lookup(identity(1, 0), now), digestOf("d1'"));
    EXPECT_EQ(cache.lookup(identity(2, 0), now), digestOf("d2"));
    EXPECT_EQ(cache.lookup(identity(4, 0), now), digestOf("d4"));

    // Polling more files in turn than the cache holds keeps only the most recent ones; a
    // dropped file's slot serves the next.
    for (ino_t inode = 10; inode < 20; ++inode) {
        cache.store(identity(inode, 0), now, digestOf(std::to_string(inode)));
    }
    EXPECT_EQ(cache.size(), 3u);
    for (ino_t inode = 17; inode < 20; ++inode) {
        EXPECT_EQ(cache.lookup(identity(inode, 0), now), digestOf(std::to_string(inode)));
    }
}

FileIdentity identityOfPath(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return fileIdentityOf(status);
}

TEST(WholeFileDigest, HashesTheWholeFileAndUsesOnlyTrustedEntries) {
    test::TempDir dir;
    const std::string content(32752 * 3 + 1, 'x');
    const std::string path = dir.write("f.bin", content);
    DigestCache cache;
    // Digest and identity from the one descriptor it read.
    const FileContent read = wholeFileDigest(path, cache);
    EXPECT_EQ(read.digest, sha1Hex(content));
    EXPECT_EQ(read.identity, identityOfPath(path));
    EXPECT_EQ(read.identity.size, static_cast<std::int64_t>(content.size()));
    // Just written: nothing kept, so the next read hashes the file again.
    EXPECT_EQ(cache.size(), 0u);

    // An entry for this very identity, recorded as if hashed long after the last change,
    // stands in for the read.
    const FileIdentity current = identityOfPath(path);
    cache.store(current, current.ctimeNs + 3 * second, digestOf("cached"));
    EXPECT_EQ(wholeFileDigest(path, cache).digest, digestOf("cached"));

    // Replaced by a file of the same size: another identity, the content is read again.
    const std::string other(content.size(), 'y');
    ASSERT_EQ(::rename(dir.write("g.bin", other).c_str(), path.c_str()), 0);
    ASSERT_NE(identityOfPath(path), current);
    EXPECT_EQ(wholeFileDigest(path, cache).digest, sha1Hex(other));
}

TEST(WholeFileDigest, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    DigestCache cache;
    const std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_ANY_THROW(wholeFileDigest(dir.path(), cache));           // a directory
    EXPECT_ANY_THROW(wholeFileDigest(fifo, cache));                 // never waits for a writer
    EXPECT_ANY_THROW(wholeFileDigest(dir.path() + "/missing", cache));
    EXPECT_EQ(wholeFileDigest(dir.write("empty", ""), cache).digest, sha1Hex(""));
}

}  // namespace
}  // namespace kelm::server
