// Two kelm-api servers over one web root and one Redis, as behind a load balancer: Redis alone
// decides which job may write a file's digests. Simultaneous first requests on both queue one
// job; a file replaced while one server hashes it and requested on the other ends with the new
// content's digests only; a server killed mid-job leaves the file to the other once its lease
// runs out; two hosts with a copy each of a large file share its digests only where the copies
// are the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        proxy.hold(workerAtBlock(blockKey(name), "2"));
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
        // A's job ends on its next write, which the fence refuses, or before it, when it finds
        // that its file lost its last link; nothing it did may show.
        const std::string stale = "fileWorker-1 dropped stale job for " + abs(name) + "\n";
        const std::string changed = "fileWorker-1 found " + abs(name) +
                                    " changed since it was queued, leaving it to the next request\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_->log().find(stale) == std::string::npos &&
               server_->log().find(changed) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->log();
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
    proxy.hold(workerAtBlock(blockKey("f"), "2"));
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

// Two hosts, each with a copy of its own of the web root at the same absolute path and a host id
// of its own (each server runs in a mount namespace of its own, which needs root). A large
// file's device, inode and change time mean something only on the host that read them: the
// other host compares what a copy keeps, size and modification time. A copy that keeps them is
// vouched for as it is; one that does not is hashed once more, by comparing it block by block,
// and never again; a file that differs between the hosts is never answered with the other
// host's digests.
class TwoHosts : public SeveralServers {
protected:
    static constexpr std::int64_t blockSize = 8 * 1048576;
    static constexpr std::int64_t size = 101 * 1048576 + 12345;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "two hosts need mount namespaces, and so root";
        options_.blockSize = blockSize;
        redis_ = std::make_unique<RedisServer>();
        server_ = startHost("host-a", treeA_.path());
        other_ = startHost("host-b", treeB_.path());
    }

    std::unique_ptr<KelmServer> startHost(const std::string& id, const std::string& tree) {
        KelmServerOptions host;
        host.webRoot = root_.path();
        host.redisPort = redis_->port();
        host.env = {"BLOCK_SIZE=" + std::to_string(blockSize), "WORKER=1", "KELM_HOST_ID=" + id};
        host.args = {"-v"};
        host.ownTree = tree;
        return std::make_unique<KelmServer>(host);
    }

    // A sparse file of `size` bytes with a few random regions, one of them `seed`'s own.
    static std::string writeLargeFile(const std::string& path, unsigned seed) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (std::int64_t offset = 0; offset < size; offset += blockSize) {
            const std::string bytes = randomBytes(4096, static_cast<unsigned>(offset / blockSize));
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), 4096);
        }
        const std::string own = randomBytes(4096, seed);
        EXPECT_EQ(::pwrite(fd, own.data(), own.size(), 3 * blockSize + 100), 4096);
        ::close(fd);
        return readFile(path);
    }
    static void setMtime(const std::string& path, const struct timespec& mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    static struct timespec mtimeOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mtim;
    }

    // Polls the host until no block of the file is pending; every answer must list only digests
    // of `content`, the file as that host has it.
    void expectComplete(KelmServer& host, const std::string& name, const std::string& content) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const Answer answer = answerOf(host.port(), "/kelm/" + name, "GET");
            const int pending = checkMetadata(answer.body, name, content, blockSize);
            ASSERT_GE(pending, 0);
            if (pending == 0) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int jobsOf(const KelmServer& host, const std::string& name) const {
        const std::string line = "fileWorker-1 working on " + abs(name) + "\n";
        const std::string log = host.log();
        int found = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
        return found;
    }

    TempDir treeA_;
    TempDir treeB_;
};

TEST_F(TwoHosts, ACopyIsHashedOnceAtMostAndADifferentFileNeverGetsTheOthersDigests) {
    struct Case {
        std::string name;
        bool sameContent;
        bool keepsItsTimes;
        int jobsOfB;  // hashing jobs host b runs for its copy
    };
    const Case cases[] = {
        {"copy-with-times.bin", true, true, 0},
        {"copy-without-times.bin", true, false, 1},
        {"different.bin", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = writeLargeFile(treeA_.path() + "/" + c.name, 1);
        const std::string b = writeLargeFile(treeB_.path() + "/" + c.name, c.sameContent ? 1 : 2);
        struct timespec mtime = mtimeOf(treeA_.path() + "/" + c.name);
        if (!c.keepsItsTimes) ++mtime.tv_sec;
        setMtime(treeB_.path() + "/" + c.name, mtime);

        expectComplete(*server_, c.name, a);
        expectComplete(*other_, c.name, b);
        EXPECT_EQ(jobsOf(*server_, c.name), 1);
        EXPECT_EQ(jobsOf(*other_, c.name), c.jobsOfB);
        if (!c.sameContent) {
            // Each host in turn finds the other's digests and hashes its own file again; no
            // answer on either ever shows the other's.
            expectComplete(*server_, c.name, a);
            expectComplete(*other_, c.name, b);
            continue;
        }
        // The same content on both: from now on both answer at once and nobody hashes again.
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(checkMetadata(get("/kelm/" + c.name).body, c.name, a, blockSize), 0);
            EXPECT_EQ(checkMetadata(getOther("/kelm/" + c.name).body, c.name, b, blockSize), 0);
        }
        EXPECT_EQ(jobsOf(*server_, c.name), 1);
        EXPECT_EQ(jobsOf(*other_, c.name), c.jobsOfB);
    }
}

}  // namespace
}  // namespace kelm::test::metadata
