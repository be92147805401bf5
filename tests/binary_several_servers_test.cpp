// Two kelm-api servers over one web root and one Redis, as behind a load balancer: Redis alone
// decides which job may write a file's digests. Simultaneous first requests on both queue one
// job; a file replaced while one server hashes it and requested on the other ends with the new
// content's digests only; a server killed mid-job leaves the file to the other once its lease
// runs out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

class SeveralServers : public MetadataFixture {
protected:
    // Every line the other server logged so far, its buffered Debug lines written out first.
    std::vector<LogEntry> otherLines() {
        const std::string marker = ".flush-other-" + std::to_string(++otherFlushes_);
        getOther("/kelm/" + marker);
        EXPECT_TRUE(other_->waitForLog("user request kelm metadata for " + marker + "\n"));
        return parseLog(other_->log());
    }

    static int count(const std::vector<LogEntry>& lines, const std::string& message) {
        int found = 0;
        for (const LogEntry& line : lines) found += line.message == message ? 1 : 0;
        return found;
    }
    static int countPrefix(const std::vector<LogEntry>& lines, const std::string& prefix) {
        int found = 0;
        for (const LogEntry& line : lines) found += line.message.starts_with(prefix) ? 1 : 0;
        return found;
    }

    int otherFlushes_ = 0;
};

TEST_F(SeveralServers, SimultaneousFirstRequestsOnBothQueueOneJob) {
    const std::string content(5000, 's');
    root_.write("f", content);
    // No workers: the file stays "working", so every request after the claim, on either
    // server, meets a job that is not its own server's.
    start(1000, 0);
    startOther(0);
    constexpr int requests = 20;
    simultaneously(requests, [&](int i) {
        EXPECT_EQ((i % 2 == 0 ? get("/kelm/f") : getOther("/kelm/f")).status, 200);
    });

    std::vector<LogEntry> lines = linesSinceMark();
    const std::vector<LogEntry> others = otherLines();
    lines.insert(lines.end(), others.begin(), others.end());
    EXPECT_EQ(count(lines, abs("f") + " is a new file, sending task to worker"), 1);
    EXPECT_EQ(countPrefix(lines, "file status is working but"), 0);
    EXPECT_EQ(count(lines, "file status is working"), requests - 1);
    EXPECT_EQ(getKey(statusKey("f")), "working");
}

// Server A hashes the file through a proxy that holds its read of block 2; the file is replaced
// and requested on server B, which drops the keys and hashes the new content; then A's job goes
// on, and must store nothing of the old content.
TEST_F(SeveralServers, AFileReplacedWhileOneServerHashesItEndsWithTheNewDigestsOnly) {
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    startBehind(proxy, 4);
    startOther(1);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "f" + std::to_string(round);
        const std::string v1 = "AAAABBBBCCCCDDDD" + std::to_string(round);
        const std::string v2 = "aaaabbbbccccdddd" + std::to_string(round);
        root_.write(name, v1);
        proxy.hold(hgetOfBlock(blockKey(name), "2"));
        get("/kelm/" + name);
        ASSERT_TRUE(proxy.waitUntilHeld());
        ASSERT_EQ(std::rename(root_.write(name + ".new", v2).c_str(), abs(name).c_str()), 0);
        getOther("/kelm/" + name);
        // B's job and A's stale one race from here on, in either order.
        if (round % 2 == 0) {
            proxy.release();
            ASSERT_TRUE(waitForValue(statusKey(name), "done"));
        } else {
            ASSERT_TRUE(waitForValue(statusKey(name), "done"));
            proxy.release();
        }
        // A's job ends on its next write, which the fence refuses; nothing it did may show.
        ASSERT_TRUE(server_->waitForLog("fileWorker-1 dropped stale job for " + abs(name) + "\n"));
        EXPECT_EQ(hashOf(blockKey(name)), expectedHash(v2));
        EXPECT_EQ(getKey(statusKey(name)), "done");
        EXPECT_EQ(getKey(digestKey(name)), referenceSha1(v2));
    }
}

TEST_F(SeveralServers, AServerKilledMidJobLeavesTheFileToTheOtherOnceItsLeaseRunsOut) {
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    const std::string content = "AAAABBBBCCCCDDDDEEEE";
    root_.write("f", content);
    options_.blockSize = 4;
    proxy.hold(hgetOfBlock(blockKey("f"), "2"));
    startBehind(proxy, 4);
    startOther(1);

    get("/kelm/f");
    ASSERT_TRUE(proxy.waitUntilHeld());
    server_.reset();  // killed with its job half done
    proxy.release();

    // While A's lease holds, B leaves the file alone; once it has run out, B queues it.
    getOther("/kelm/f");
    EXPECT_EQ(countPrefix(otherLines(), "file status is working but"), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int requeued = 0;
    while (requeued == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        getOther("/kelm/f");
        requeued = countPrefix(otherLines(), "file status is working but no job holds its lease");
    }
    EXPECT_EQ(requeued, 1);
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(content));
}

}  // namespace
}  // namespace kelm::test::metadata
