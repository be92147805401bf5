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

FileIdentity identity(ino_t inode, std::int64_t ctime) {
    return FileIdentity{1, inode, 100, ctime - 5, ctime};
}

TEST(DigestCache, TrustsADigestOnlyForTheSameSettledIdentity) {
    DigestCache cache;
    const FileIdentity file = identity(10, 1000 * second);
    cache.store(file, file.ctimeNs + 3 * second, "digest");
    EXPECT_EQ(cache.lookup(file), "digest");

    // Any change of the identity misses.
    FileIdentity changed = file;
    changed.size += 1;
    EXPECT_EQ(cache.lookup(changed), std::nullopt);
    changed = file;
    changed.mtimeNs += 1;
    EXPECT_EQ(cache.lookup(changed), std::nullopt);
    changed = file;
    changed.ctimeNs += 1;
    EXPECT_EQ(cache.lookup(changed), std::nullopt);
    changed = file;
    changed.device += 1;
    EXPECT_EQ(cache.lookup(changed), std::nullopt);
    changed = file;
    changed.inode += 1;
    EXPECT_EQ(cache.lookup(changed), std::nullopt);
}

TEST(DigestCache, NeverKeepsTheDigestOfARecentlyChangedFile) {
    DigestCache cache;
    const FileIdentity file = identity(10, 1000 * second);
    cache.store(file, file.ctimeNs + 3 * second, "old");
    // The same file hashed again within two seconds of a change: the earlier entry goes too.
    const FileIdentity fresh = identity(10, 2000 * second);
    cache.store(fresh, fresh.ctimeNs + 2 * second, "fresh");
    EXPECT_EQ(cache.lookup(fresh), std::nullopt);
    EXPECT_EQ(cache.lookup(file), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(DigestCache, HoldsOneEntryPerFileAndDropsTheOldestWhenFull) {
    DigestCache cache(3);
    for (ino_t inode = 1; inode <= 3; ++inode) {
        cache.store(identity(inode, 0), 10 * second, "d" + std::to_string(inode));
    }
    // Storing file 1 again makes it the newest; file 2 is then the oldest.
    cache.store(identity(1, 0), 10 * second, "d1'");
    EXPECT_EQ(cache.size(), 3u);
    cache.store(identity(4, 0), 10 * second, "d4");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.lookup(identity(2, 0)), std::nullopt);
    EXPECT_EQ(cache.lookup(identity(1, 0)), "d1'");
    EXPECT_EQ(cache.lookup(identity(3, 0)), "d3");
    EXPECT_EQ(cache.lookup(identity(4, 0)), "d4");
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
    EXPECT_EQ(wholeFileDigest(path, cache), sha1Hex(content));
    // Just written: nothing kept, so the next read hashes the file again.
    EXPECT_EQ(cache.size(), 0u);

    // An entry for this very identity, recorded as if hashed long after the last change,
    // stands in for the read.
    const FileIdentity current = identityOfPath(path);
    cache.store(current, current.ctimeNs + 3 * second, "cached");
    EXPECT_EQ(wholeFileDigest(path, cache), "cached");

    // Replaced by a file of the same size: another identity, the content is read again.
    const std::string other(content.size(), 'y');
    ASSERT_EQ(::rename(dir.write("g.bin", other).c_str(), path.c_str()), 0);
    ASSERT_NE(identityOfPath(path), current);
    EXPECT_EQ(wholeFileDigest(path, cache), sha1Hex(other));
}

TEST(WholeFileDigest, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    DigestCache cache;
    const std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_ANY_THROW(wholeFileDigest(dir.path(), cache));           // a directory
    EXPECT_ANY_THROW(wholeFileDigest(fifo, cache));                 // never waits for a writer
    EXPECT_ANY_THROW(wholeFileDigest(dir.path() + "/missing", cache));
    EXPECT_EQ(wholeFileDigest(dir.write("empty", ""), cache), sha1Hex(""));
}

}  // namespace
}  // namespace kelm::server
