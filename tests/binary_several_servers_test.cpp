// Two kelm-api servers over one web root and one Redis, as behind a load balancer: Redis alone
// decides which job may write a file's digests. Simultaneous first requests on both queue one
// job; a file replaced while one server hashes it and requested on the other ends with the new
// content's digests only; a server killed mid-job leaves the file to the other once its lease
// runs out; two hosts with a copy each of a large file share its digests only where the copies
// are the same; another host id of the same machine never takes the file as it was for the file
// as it is; a record keeps the newest 32 host lines; ids that differ stay two hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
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

// Servers under host ids of their own (KELM_HOST_ID) over files of 100 MiB or more, which no
// request reads: what vouches for such a file's digests is the identity each host recorded.
class LargeFileHosts : public SeveralServers {
protected:
    static constexpr std::int64_t blockSize = 8 * 1048576;
    static constexpr std::int64_t size = 101 * 1048576 + 12345;

    void SetUp() override {
        options_.blockSize = blockSize;
        redis_ = std::make_unique<RedisServer>();
    }

    struct Host {
        std::string id;
        std::optional<std::string> tree;           // its own copy of the web root (root only)
        std::optional<std::string> machineIdFile;  // its own /etc/machine-id (root only)
        int workers = 1;
    };
    std::unique_ptr<KelmServer> startHost(const Host& host) {
        KelmServerOptions server;
        server.webRoot = root_.path();
        server.redisPort = redis_->port();
        server.env = {"BLOCK_SIZE=" + std::to_string(blockSize),
                      "WORKER=" + std::to_string(host.workers), "KELM_HOST_ID=" + host.id};
        server.args = {"-v"};
        server.ownTree = host.tree;
        server.machineIdFile = host.machineIdFile;
        auto started = std::make_unique<KelmServer>(server);
        for (int worker = 1; worker <= host.workers; ++worker) {
            const std::string line =
                "fileWorker-" + std::to_string(worker) + " is waiting for jobs...\n";
            EXPECT_TRUE(started->waitForLog(line)) << started->log();
        }
        return started;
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
            ASSERT_GE(pending, 0) << "on the server of " << host.port();
            if (pending == 0) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static int occurrences(const std::string& log, const std::string& line) {
        int found = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
        return found;
    }
    // The hashing jobs the host ran for the file, and the times it dropped the file's keys.
    int jobsOf(const KelmServer& host, const std::string& name) const {
        return occurrences(host.log(), "fileWorker-1 working on " + abs(name) + "\n");
    }
    int invalidationsOf(const KelmServer& host, const std::string& name) const {
        return occurrences(host.log(), "file changed since it was last claimed, will recalculate "
                                       "block hashes: " + abs(name) + "\n");
    }
};

// Two host ids of one machine over one file (KELM_HOST_ID changed, the host renamed, a container
// started again under a new host name). A line of the other id is of this very machine: it
// vouches for the file as it was then, not for a file that only keeps its size and modification
// time. Each round changes the file (or not) and asks the hosts in turn until no block is
// pending; no answer may list a digest of content the file no longer has, and the jobs and
// invalidations of each round are counted: one job for each change at most, and none without.
class HostIds : public LargeFileHosts {};

TEST_F(HostIds, AnotherIdOfThisMachineNeverAnswersDigestsOfTheFileAsItWas) {
    const std::string name = "large.bin";
    const std::string path = abs(name);
    std::string content = writeLargeFile(path, 1);
    auto x = startHost({"host-x"});
    auto y = startHost({"host-y"});

    enum class Change { none, inPlace, replaced };
    struct Round {
        const char* name;
        Change change;
        std::vector<KelmServer*> asked;
        int jobsOfX;
        int jobsOfY;
    };
    const Round rounds[] = {
        {"first asked on x, then on y", Change::none, {x.get(), y.get()}, 1, 0},
        {"written in place, size and mtime kept; y first", Change::inPlace, {y.get(), x.get()}, 0, 1},
        {"written in place; only x asked", Change::inPlace, {x.get()}, 1, 0},
        // y has no line now, and x's is of the file before this write: y verifies.
        {"written in place again; only y asked", Change::inPlace, {y.get()}, 0, 1},
        {"unchanged; both asked", Change::none, {x.get(), y.get(), x.get(), y.get()}, 0, 0},
        {"replaced by a file of the same size and mtime; only x asked", Change::replaced,
         {x.get()}, 1, 0},
        {"replaced again; only y asked", Change::replaced, {y.get()}, 0, 1},
        {"unchanged; both asked, again and again", Change::none,
         {x.get(), y.get(), x.get(), y.get(), y.get(), x.get()}, 0, 0},
    };
    unsigned seed = 10;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        const struct timespec mtime = mtimeOf(path);
        if (round.change == Change::inPlace) {
            writeAt(path, 3 * blockSize + 100, randomBytes(4096, ++seed));
        } else if (round.change == Change::replaced) {
            const std::string next = root_.path() + "/next.bin";
            writeLargeFile(next, ++seed);
            setMtime(next, mtime);
            ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
        }
        if (round.change != Change::none) {
            setMtime(path, mtime);
            content = readFile(path);
            ASSERT_EQ(static_cast<std::int64_t>(content.size()), size);
        }
        const int jobsBefore[2] = {jobsOf(*x, name), jobsOf(*y, name)};
        const int invalidationsBefore = invalidationsOf(*x, name) + invalidationsOf(*y, name);
        for (KelmServer* host : round.asked) expectComplete(*host, name, content);
        EXPECT_EQ(jobsOf(*x, name) - jobsBefore[0], round.jobsOfX);
        EXPECT_EQ(jobsOf(*y, name) - jobsBefore[1], round.jobsOfY);
        EXPECT_LE(invalidationsOf(*x, name) + invalidationsOf(*y, name) - invalidationsBefore,
                  round.jobsOfX + round.jobsOfY);
        if (HasFailure()) return;
    }
}

// Every new host id adds its line to a record (a host that starts under a new host name each
// time adds one per start); the record keeps the newest 32, and a host whose line was dropped
// is not wrong for it: here, on this machine and for this very file, it vouches again at once.
TEST_F(HostIds, ARecordKeepsTheNewestHostLinesOnly) {
    const std::string name = "large.bin";
    const std::string content = writeLargeFile(abs(name), 1);
    auto first = startHost({"start-0"});
    expectComplete(*first, name, content);
    constexpr int starts = 40;
    for (int n = 1; n <= starts; ++n) {
        auto next = startHost({"start-" + std::to_string(n), {}, {}, 0});
        // This very file's identity: its digests are answered at once, and nothing is hashed.
        EXPECT_EQ(checkMetadata(answerOf(next->port(), "/kelm/" + name, "GET").body, name, content,
                                blockSize),
                  0);
    }
    const std::optional<std::string> record = contentRecordOf(blockKey(name));
    ASSERT_TRUE(record.has_value());
    const auto lines = std::count(record->begin(), record->end(), '\n') + 1;
    EXPECT_EQ(lines, 32);
    EXPECT_TRUE(record->starts_with("id start-" + std::to_string(starts - 31) + " ")) << *record;
    EXPECT_NE(record->find("id start-" + std::to_string(starts) + " "), std::string::npos);
    EXPECT_EQ(record->find("id start-0 "), std::string::npos);

    expectComplete(*first, name, content);
    EXPECT_EQ(jobsOf(*first, name), 1);
}

// Two hosts, each with a copy of its own of the web root at the same absolute path and a host id
// of its own (each server runs in a mount namespace of its own, which needs root), either as two
// machines (each its own machine id) or as two host ids of one machine. A large file's device,
// inode and change time mean something only on the machine that read them: another machine
// compares what a copy keeps, size and modification time; a copy that keeps them is vouched for
// as it is. Any other copy, and on one machine every copy, is hashed once more by comparing it
// block by block, and never again while it stays as it is; a file that differs between the hosts
// is never answered with the other host's digests.
class TwoHosts : public LargeFileHosts {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "two hosts need mount namespaces, and so root";
        LargeFileHosts::SetUp();
        machines_.write("a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
        machines_.write("b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
    }
    // Hosts `a` and `b` over the trees, as two machines or as one.
    void startHosts(const std::string& a, const std::string& b, bool twoMachines) {
        const auto machine = [&](const char* file) -> std::optional<std::string> {
            if (!twoMachines) return std::nullopt;
            return machines_.path() + "/" + file;
        };
        server_ = startHost({a, treeA_.path(), machine("a")});
        other_ = startHost({b, treeB_.path(), machine("b")});
    }

    TempDir treeA_;
    TempDir treeB_;
    TempDir machines_;
};

TEST_F(TwoHosts, ACopyIsHashedOnceAtMostAndADifferentFileNeverGetsTheOthersDigests) {
    for (const bool twoMachines : {true, false}) {
        SCOPED_TRACE(twoMachines ? "two machines" : "one machine, two host ids");
        startHosts("host-a", "host-b", twoMachines);
        const std::string prefix = twoMachines ? "two-" : "one-";
        struct Case {
            std::string name;
            bool sameContent;
            bool keepsItsTimes;
            int jobsOfB;  // hashing jobs host b runs for its copy
        };
        const Case cases[] = {
            {prefix + "copy-with-times.bin", true, true, twoMachines ? 0 : 1},
            {prefix + "copy-without-times.bin", true, false, 1},
            {prefix + "different.bin", false, false, 1},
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
            EXPECT_EQ(invalidationsOf(*server_, c.name) + invalidationsOf(*other_, c.name), 0);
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
            if (twoMachines) continue;
            // On one machine a's copy written in place, its size and times kept, is not b's: b
            // verifies its own once more and answers only its digests.
            const std::string pathA = treeA_.path() + "/" + c.name;
            const struct timespec kept = mtimeOf(pathA);
            writeAt(pathA, 5 * blockSize, randomBytes(4096, 77));
            setMtime(pathA, kept);
            const std::string written = readFile(pathA);
            expectComplete(*server_, c.name, written);
            expectComplete(*other_, c.name, b);
            EXPECT_EQ(jobsOf(*other_, c.name), c.jobsOfB + 1);
        }
        if (HasFailure()) return;
    }
}

// Host ids that only differ in characters outside the kept ones are two hosts, not one: with
// one id they would take each other's lines for their own, find them changed and drop the
// other's digests at every request, for ever. Two copies of the same content under such ids are
// verified once and then answered by both, and nobody drops anything.
TEST_F(TwoHosts, IdsThatDifferOnlyInOtherCharactersAreTwoHosts) {
    struct Pair {
        std::string a, b;      // KELM_HOST_ID
        std::string idA, idB;  // the host ids their start-up lines name
    };
    const Pair pairs[] = {{"a+b", "a_b", "a%2Bb", "a_b"},
                          {"caf\xc3\xa9", "caf\xc3\xa8", "caf%C3%A9", "caf%C3%A8"}};
    int pairNumber = 0;
    for (const auto& [a, b, idA, idB] : pairs) {
        SCOPED_TRACE(a + " and " + b);
        startHosts(a, b, false);
        const std::string name = "pair-" + std::to_string(++pairNumber) + ".bin";
        const std::string content = writeLargeFile(treeA_.path() + "/" + name, 1);
        ASSERT_EQ(writeLargeFile(treeB_.path() + "/" + name, 1), content);
        EXPECT_TRUE(server_->waitForLog(" I  host id is " + idA + ", "));
        EXPECT_TRUE(other_->waitForLog(" I  host id is " + idB + ", "));

        // Asked in turn, one request each, until both have answered every digest twice in a row.
        int completeInARow = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int request = 0; completeInARow < 4 && std::chrono::steady_clock::now() < deadline;
             ++request) {
            KelmServer& host = request % 2 == 0 ? *server_ : *other_;
            const int pending = checkMetadata(answerOf(host.port(), "/kelm/" + name, "GET").body,
                                              name, content, blockSize);
            ASSERT_GE(pending, 0);
            completeInARow = pending == 0 ? completeInARow + 1 : 0;
            if (pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(completeInARow, 4);
        EXPECT_EQ(invalidationsOf(*server_, name) + invalidationsOf(*other_, name), 0);
        EXPECT_EQ(jobsOf(*server_, name) + jobsOf(*other_, name), 2);
    }
}

}  // namespace
}  // namespace kelm::test::metadata
