// The in-process cache of whole-file digests, the one read at a time of a file that requests
// share, and the digest read that uses both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/DigestCache.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/App/SharedReads.hpp"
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

// ---- One read at a time ----

// Runs `call` on `count` threads of their own; ends once SharedReads has them all waiting.
class Waiters {
public:
    Waiters(const SharedReads& reads, int count, const std::function<void(int)>& call) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([call, i] { call(i); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (reads.waiting() < static_cast<std::size_t>(count) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(reads.waiting(), static_cast<std::size_t>(count));
    }
    void join() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }
    ~Waiters() { join(); }

private:
    std::vector<std::thread> threads_;
};

TEST(SharedReads, OneReadPerIdentityAndItsEndWakesOnlyItsOwnWaiters) {
    SharedReads reads;
    const FileIdentity file = identity(10, 1000 * second);
    std::optional<SharedReads::Turn> first = reads.readOrWait(file);
    ASSERT_TRUE(first);

    std::atomic<int> woken{0}, turns{0};
    Waiters waiters(reads, 8, [&](int) {
        if (reads.readOrWait(file)) ++turns;
        ++woken;
    });
    // Meanwhile another file, and the same file under another identity (it changed), each get
    // a read of their own at once.
    FileIdentity changed = file;
    changed.mtimeNs += 1;
    for (const FileIdentity& other : {identity(11, 1000 * second), changed}) {
        std::optional<SharedReads::Turn> own = reads.readOrWait(other);
        EXPECT_TRUE(own);
    }
    EXPECT_EQ(reads.readsUnderWay(), 1u);
    EXPECT_EQ(woken.load(), 0);

    first.reset();
    waiters.join();
    EXPECT_EQ(woken.load(), 8);
    EXPECT_EQ(turns.load(), 0);  // none of them reads: each looks for what the read kept
    EXPECT_EQ(reads.readsUnderWay(), 0u);
    EXPECT_EQ(reads.waiting(), 0u);
    // The read has ended: the next caller reads again.
    EXPECT_TRUE(reads.readOrWait(file));
}

TEST(SharedReads, AReadThatThrowsWakesItsWaiters) {
    SharedReads reads;
    const FileIdentity file = identity(10, 1000 * second);
    std::optional<SharedReads::Turn> held = reads.readOrWait(file);
    ASSERT_TRUE(held);
    std::atomic<int> woken{0};
    std::thread reader;
    {
        Waiters waiters(reads, 4, [&](int) {
            EXPECT_FALSE(reads.readOrWait(file));
            ++woken;
        });
        // The turn moves to a thread whose read fails.
        reader = std::thread([&, turn = std::move(*held)]() mutable {
            try {
                const SharedReads::Turn reading = std::move(turn);
                throw std::runtime_error("read failed");
            } catch (const std::runtime_error&) {
            }
        });
        held.reset();
        waiters.join();
    }
    reader.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(reads.readsUnderWay(), 0u);
}

// ---- The whole-file digest ----

FileIdentity identityOfPath(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return fileIdentityOf(status);
}

TEST(WholeFileDigest, HashesTheWholeFileAndUsesOnlyTrustedEntries) {
    test::TempDir dir;
    const std::string content(32752 * 3 + 1, 'x');
    const std::string path = dir.write("f.bin", content);
    MetadataMemory memory;
    // Digest and identity from the one descriptor it read.
    const FileContent read = wholeFileDigest(path, memory);
    EXPECT_EQ(read.digest, sha1Hex(content));
    EXPECT_TRUE(read.read);
    EXPECT_EQ(read.identity, identityOfPath(path));
    EXPECT_EQ(read.identity.size, static_cast<std::int64_t>(content.size()));
    // Just written: nothing kept, so the next read hashes the file again.
    EXPECT_EQ(memory.digests.size(), 0u);

    // An entry for this very identity, recorded as if hashed long after the last change,
    // stands in for the read.
    const FileIdentity current = identityOfPath(path);
    memory.digests.store(current, current.ctimeNs + 3 * second, digestOf("cached"));
    const FileContent kept = wholeFileDigest(path, memory);
    EXPECT_EQ(kept.digest, digestOf("cached"));
    EXPECT_FALSE(kept.read);

    // Replaced by a file of the same size: another identity, the content is read again.
    const std::string other(content.size(), 'y');
    ASSERT_EQ(::rename(dir.write("g.bin", other).c_str(), path.c_str()), 0);
    ASSERT_NE(identityOfPath(path), current);
    EXPECT_EQ(wholeFileDigest(path, memory).digest, sha1Hex(other));
}

TEST(WholeFileDigest, NeverReadsADescriptorOf100MiBOrMore) {
    test::TempDir dir;
    const std::string path = dir.write("large.bin", "");
    ASSERT_EQ(::truncate(path.c_str(), sha1CheckSizeLimit), 0);  // sparse
    MetadataMemory memory;
    const FileContent large = wholeFileDigest(path, memory);
    EXPECT_EQ(large.digest, "");
    EXPECT_FALSE(large.read);
    EXPECT_EQ(large.identity, identityOfPath(path));
    EXPECT_EQ(memory.digests.size(), 0u);
}

TEST(WholeFileDigest, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    MetadataMemory memory;
    const std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_ANY_THROW(wholeFileDigest(dir.path(), memory));           // a directory
    EXPECT_ANY_THROW(wholeFileDigest(fifo, memory));                 // never waits for a writer
    EXPECT_ANY_THROW(wholeFileDigest(dir.path() + "/missing", memory));
    EXPECT_EQ(wholeFileDigest(dir.write("empty", ""), memory).digest, sha1Hex(""));
}

// Requests that miss the cache for a file while another request reads it (the test holds
// that read's turn): for a settled file they wait for it and take the digest it kept, or read
// themselves when it kept none; a file changed too recently to be kept is read at once.
TEST(WholeFileDigest, RequestsWaitingForAnotherReadTakeWhatItKept) {
    test::TempDir dir;
    const std::string content = "settled content";
    const std::string settledPath = dir.write("settled.bin", content);
    std::this_thread::sleep_for(std::chrono::nanoseconds(DigestCache::settleNs) +
                                std::chrono::milliseconds(200));
    const FileIdentity settled = identityOfPath(settledPath);
    constexpr int requests = 6;

    for (const bool readerKeeps : {true, false}) {
        SCOPED_TRACE(readerKeeps ? "the read keeps its digest" : "the read keeps nothing");
        MetadataMemory memory;
        std::optional<SharedReads::Turn> reading = memory.reads.readOrWait(settled);
        ASSERT_TRUE(reading);
        std::vector<FileContent> seen(requests);
        Waiters waiters(memory.reads, requests,
                        [&](int i) { seen[i] = wholeFileDigest(settledPath, memory); });
        // The reader's digest stands for a content of its own, so that a waiter that took it
        // shows it.
        if (readerKeeps) memory.digests.store(settled, realtimeNowNs(), digestOf("the read's"));
        reading.reset();
        waiters.join();
        // Without a kept digest each reads the file itself (one that is still to look may
        // find what another of them kept by then).
        int readers = 0;
        for (const FileContent& got : seen) {
            EXPECT_EQ(got.identity, settled);
            EXPECT_EQ(got.digest, readerKeeps ? digestOf("the read's") : sha1Hex(content));
            readers += got.read ? 1 : 0;
        }
        if (readerKeeps) {
            EXPECT_EQ(readers, 0);
        } else {
            EXPECT_GE(readers, 1);
        }
    }

    MetadataMemory memory;
    const std::string freshPath = dir.write("fresh.bin", "fresh content");
    std::optional<SharedReads::Turn> reading = memory.reads.readOrWait(identityOfPath(freshPath));
    const FileContent fresh = wholeFileDigest(freshPath, memory);
    EXPECT_TRUE(fresh.read);
    EXPECT_EQ(fresh.digest, sha1Hex("fresh content"));
}

}  // namespace
}  // namespace kelm::server
