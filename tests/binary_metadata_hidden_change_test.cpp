// Changes of a file that the whole-file digest alone does not see, against the real binary:
// a file of 100 MiB or more (never read by the handler) that is replaced, truncated or grows,
// or that was under the limit when it was hashed; block digests left without a whole-file
// digest; a write that changes no file time; many requests at once for a file that just
// changed; and a file that shrinks under its job. In each case the file ends hashed with the
// digests of its current content, never those of the content it had.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelm-api/BuildSettings.hpp"
#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

constexpr std::int64_t mebibyte = 1048576;
constexpr std::int64_t limit = 100 * mebibyte;

class HiddenChange : public MetadataFixture {
protected:
    // Requests the file and waits until its job is done with the digests of what it holds now.
    void expectHashedAsItIs(const std::string& relPath) {
        ASSERT_TRUE(waitForValue(statusKey(relPath), "done", std::chrono::seconds(60)));
        EXPECT_EQ(hashOf(blockKey(relPath)), expectedHash(readFile(abs(relPath))));
    }

    std::vector<LogEntry> warnings(const std::vector<LogEntry>& lines) {
        std::vector<LogEntry> found;
        for (const LogEntry& line : lines) {
            if (line.level == 'W') found.push_back(line);
        }
        return found;
    }
};

// A file hashed at one size and then changed: the next request drops its keys and queues it.
TEST_F(HiddenChange, ALargeFileOrOneThatCrossesTheLimitIsHashedAnewAfterAChange) {
    struct Case {
        const char* name;
        std::int64_t sizeBefore;
        std::function<void(const std::string& path, const std::string& spare)> change;
    };
    const std::vector<Case> cases = {
        {"a large file replaced by a small one", limit,
         [](const std::string& path, const std::string& spare) {
             writeAt(spare, 0, "");
             resize(spare, 0);
             writeAt(spare, 0, randomBytes(5'000'000, 1));
             ASSERT_EQ(std::rename(spare.c_str(), path.c_str()), 0);
         }},
        {"a large file truncated in place below the limit", limit,
         [](const std::string& path, const std::string&) { resize(path, 3'000'000); }},
        {"a large file that grows", limit + 1000,
         [](const std::string& path, const std::string&) { resize(path, 110 * mebibyte); }},
        {"a large file rewritten in place", limit + 1000,
         [](const std::string& path, const std::string&) {
             writeAt(path, 5 * mebibyte, randomBytes(4096, 2));
         }},
        {"a large file replaced by another of the same size", limit + 1000,
         [](const std::string& path, const std::string& spare) {
             resize(spare, limit + 1000);
             writeAt(spare, limit, randomBytes(1000, 3));
             ASSERT_EQ(std::rename(spare.c_str(), path.c_str()), 0);
         }},
        {"a small file that grows past the limit (still being copied)", 50 * mebibyte,
         [](const std::string& path, const std::string&) {
             writeAt(path, 50 * mebibyte, randomBytes(4096, 4));
             resize(path, 110 * mebibyte);
         }},
    };
    start(mebibyte, 1);
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++number);
        const std::string spare = root_.write("spare" + std::to_string(number), "");
        resize(root_.write(name, randomBytes(1000, 10)), c.sizeBefore);
        get("/kelm/" + name);
        expectHashedAsItIs(name);
        mark();

        c.change(abs(name), spare);
        get("/kelm/" + name);
        const std::vector<LogEntry> lines = requestLinesSinceMark();
        const std::vector<LogEntry> warned = warnings(lines);
        ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(warned[0].message.ends_with(abs(name))) << warned[0];
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            LogEntry{'I', abs(name) + " is a new file, sending task to worker"}),
                  lines.end())
            << ::testing::PrintToString(lines);
        expectHashedAsItIs(name);
        // Unchanged since: the next request queues nothing.
        get("/kelm/" + name);
        EXPECT_TRUE(warnings(requestLinesSinceMark()).empty());
    }
}

// Block digests whose whole-file digest is gone (deleted by hand, or its SET failed after an
// invalidation) describe content nothing vouches for: they are dropped as for a change.
TEST_F(HiddenChange, BlockDigestsWithoutAWholeFileDigestAreDropped) {
    const std::string content = randomBytes(2500, 5);
    root_.write("f", content);
    start(1000, 1);
    command({"SET", statusKey("f"), "done"});
    command({"HSET", blockKey("f"), "0", referenceSha1("old0"), "1", referenceSha1("old1"), "2",
             referenceSha1("old2")});

    get("/kelm/f");
    const std::vector<LogEntry> lines = requestLinesSinceMark();
    EXPECT_EQ(warnings(lines),
              (std::vector<LogEntry>{
                  {'W', "file sha1 missing for a known file, will recalculate block hashes: " +
                            abs("f")}}))
        << ::testing::PrintToString(lines);
    expectHashedAsItIs("f");
    EXPECT_EQ(getKey(digestKey("f")), referenceSha1(content));
}

// A write through a shared mapping to a page that is dirty already changes no file time: the
// digest kept in memory is trusted only for a short window after its read began.
TEST_F(HiddenChange, AWriteThatChangesNoFileTimeIsSeenOnceTheDigestWindowEnds) {
    const std::string path = root_.write("m", randomBytes(5000, 6));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, 5000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    bytes[0] = 'x';  // the page is dirty from here on
    start(1000, 1);
    // Settled (no change for two seconds), so the digest read now is kept in memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    get("/kelm/m");
    expectHashedAsItIs("m");
    get("/kelm/m");
    mark();

    bytes[1] = 'y';
    ASSERT_EQ(::msync(mapped, 5000, MS_SYNC), 0);
    ::munmap(mapped, 5000);
    ::close(fd);
    // Within the window the old digest may still be trusted; after it, the file is read again.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(server::build::digestTrustMs) + std::chrono::seconds(5);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        get("/kelm/m");
        for (const LogEntry& line : requestLinesSinceMark()) {
            seen = seen || line == LogEntry{'W', "file sha1 changed, will recalculate block hashes: " +
                                                     abs("m")};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen);
    expectHashedAsItIs("m");
}

// Many requests for a file that just changed, all but the first arriving while the first one
// rewrites the file's keys: one invalidation, one job. The first request is held at a step of
// its invalidation: at the SCAN or the DEL the new digest is not stored yet, so the others
// find the old one, see the same change and wait for the file's lock, under which they must
// read the stored digest again; held at its status write, the new digest is stored already and
// the others find the file unchanged at once. The others are let go once each has read the
// digest key.
TEST_F(HiddenChange, SimultaneousRequestsForAChangedFileInvalidateItOnce) {
    struct Case {
        const char* name;
        std::function<bool(const std::vector<std::string>& args)> holds;
    };
    const std::string relPath = "f";
    const std::vector<Case> cases = {
        {"held at the SCAN",
         [](const std::vector<std::string>& args) { return !args.empty() && args[0] == "SCAN"; }},
        {"held at the DEL",
         [&](const std::vector<std::string>& args) {
             return !args.empty() && args[0] == "DEL" &&
                    std::find(args.begin(), args.end(), digestKey(relPath)) != args.end();
         }},
        {"held at its status write",
         [&](const std::vector<std::string>& args) {
             return args.size() >= 3 && args[0] == "SET" && args[1] == statusKey(relPath) &&
                    args[2] == "working";
         }},
    };
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    // Counts the reads of the digest key; never holds.
    std::atomic<int> digestReads{0};
    proxy.holdAlso([&, key = digestKey(relPath)](const std::vector<std::string>& args) {
        if (args.size() == 2 && args[0] == "GET" && args[1] == key) ++digestReads;
        return false;
    });
    options_.blockSize = 1000;
    startBehind(proxy, 1000, 0);
    constexpr int requests = 20;
    unsigned seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_.write(relPath, randomBytes(5000, ++seed));
        command({"FLUSHALL"});
        command({"SET", digestKey(relPath), referenceSha1("the old content")});
        command({"SET", statusKey(relPath), "done"});
        const std::size_t hold = proxy.holdAlso(c.holds);
        const std::string expected = metadataBody(relPath, 5000, "1000B");
        std::thread first([&] { EXPECT_EQ(get("/kelm/" + relPath).body, expected); });
        const bool held = proxy.waitUntilHeld(hold);
        EXPECT_TRUE(held);
        const int readsBefore = digestReads.load();
        std::thread releaser([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (digestReads.load() < readsBefore + requests - 1 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GE(digestReads.load(), readsBefore + requests - 1);
            proxy.release(hold);
        });
        simultaneously(requests - 1,
                       [&](int) { EXPECT_EQ(get("/kelm/" + relPath).body, expected); });
        releaser.join();
        first.join();
        if (!held) continue;

        int warned = 0, invalidated = 0, queued = 0, unchanged = 0;
        for (const LogEntry& line : linesSinceMark()) {
            warned += line.level == 'W' ? 1 : 0;
            invalidated += line.message.starts_with("invalidated cached keys for ") ? 1 : 0;
            queued += line.message.ends_with(" sending task to worker") ||
                              line.message.ends_with("retry now")
                          ? 1
                          : 0;
            unchanged += line.message == "file sha1 not changed: " + abs(relPath) ? 1 : 0;
        }
        EXPECT_EQ(warned, 1);
        EXPECT_EQ(invalidated, 1);
        EXPECT_EQ(queued, 1);
        EXPECT_EQ(unchanged, requests - 1);
        EXPECT_EQ(getKey(digestKey(relPath)), referenceSha1(readFile(abs(relPath))));
    }
}

// A file that shrinks while it is hashed is no longer the file its job was queued for: the job
// stores nothing more (not the block it was reading, nor a status), takes back the digests it
// stored (nothing showed them to be of the content its request saw) and leaves the file to the
// next request, which hashes it as it is.
TEST_F(HiddenChange, AFileThatShrinksUnderItsJobGetsNothingMoreStored) {
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    root_.write("s", randomBytes(3'000'000, 8));
    options_.blockSize = 1000;
    proxy.hold(workerAtBlock(blockKey("s"), "500"));
    startBehind(proxy, 1000);

    get("/kelm/s");
    ASSERT_TRUE(proxy.waitUntilHeld());
    resize(abs("s"), 1'000'000);
    proxy.release();
    ASSERT_TRUE(server_->waitForLog("fileWorker-1 found " + abs("s") +
                                    " changed since it was queued, leaving it to the next request\n"))
        << server_->log();
    EXPECT_EQ(command({"EXISTS", blockKey("s")}).integer(), 0);
    EXPECT_EQ(getKey(statusKey("s")), "working");
    EXPECT_EQ(getKey(leaseKey("s")), std::nullopt);
    EXPECT_EQ(server_->log().find("short read on "), std::string::npos);

    get("/kelm/s");
    expectHashedAsItIs("s");
}

}  // namespace
}  // namespace kelm::test::metadata
