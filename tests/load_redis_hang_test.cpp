// A Redis that stops answering (held still while a worker hashes, with many clients asking):
// every request that needs Redis is answered 500 within the commands' time limit, also when
// more requests wait than the pool has connections; static files are still served; once the
// clients have gone, the server holds the threads and the descriptors it held before; and when
// Redis answers again the route and the workers recover and store the right digests. Each
// 500 answer is one Error line naming its request and the time limit.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

constexpr std::int64_t kBlockSize = 1024;
// 8,192 blocks: two Redis round trips per block keep a worker busy when Redis stops.
constexpr std::size_t kBigSize = 8 * 1024 * 1024;
constexpr int kWaitingClients = 150;  // more than the pool's 50 connections
constexpr int kLeavingClients = 50;   // they give up after a second

std::string realPath(const std::string& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved.string();
}

// The number of the process's descriptors that are TCP connections to `peerPort` on this host.
int connectionsTo(pid_t pid, int peerPort) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = remote.rfind(':');
            if (colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == peerPort) {
                inodes.insert(inode);
            }
        }
    }
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (target.starts_with("socket:[") &&
            inodes.contains(target.substr(8, target.size() - 9))) {
            ++count;
        }
    }
    return count;
}

struct Outcome {
    std::string target;
    int status = 0;
    std::string error;
    std::chrono::milliseconds took{0};
};

TEST(LoadRedisHang, RequestsAnswer500WithinTheLimitAndAllRecoversOnceRedisAnswers) {
    const auto configured = server::defaultPoolSettings().commandTimeout;
    ASSERT_TRUE(configured) << "Redis commands have no time limit";
    const std::chrono::milliseconds limit = *configured;
    raiseDescriptorLimit(4096);
    TempDir root;
    const std::string big = patternContent(kBigSize, 1);
    const std::string small = patternContent(10 * kBlockSize, 2);
    root.write("big.bin", big);
    root.write("small.bin", small);
    root.write("fresh.bin", "never asked for before Redis stops");
    root.write("static.txt", "static");
    RedisServer redis;
    KelmServer server({.webRoot = root.path(), .redisPort = redis.port(),
                       .env = {"BLOCK_SIZE=" + std::to_string(kBlockSize), "WORKER=2"}});
    const pid_t pid = server.process().pid();
    const std::string bigKey = realPath(root.path()) + "/big.bin_" + std::to_string(kBlockSize);
    const std::string smallStatus =
        realPath(root.path()) + "/small.bin_" + std::to_string(kBlockSize) + "_status";

    // small.bin hashed and the workers idle: the figures of the server at rest.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto response = tryGet(server.port(), "/kelm/small.bin");
            return response && response->status == 200 &&
                   checkMetadata(response->body, "small.bin", small, kBlockSize) == 0;
        },
        60s, 50ms));
    ASSERT_TRUE(waitUntil([&] { return redis.command({"GET", smallStatus}) == "Bulk \"done\""; }, 60s));
    int threads = 0;
    int others = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const int t = threadCount(pid);
            const int o = descriptorCount(pid) - connectionsTo(pid, redis.port());
            const bool steady = t == threads && o == others;
            threads = t;
            others = o;
            return steady;
        },
        30s, 200ms));

    // big.bin queued, and a worker inside its job.
    auto queued = tryGet(server.port(), "/kelm/big.bin");
    ASSERT_TRUE(queued && queued->status == 200);
    ASSERT_TRUE(waitUntil(
        [&] {
            const redis::Reply count = redis.client().command({"HLEN", bigKey});
            return count.kind() == redis::ReplyKind::Integer && count.integer() >= 20;
        },
        kReplyTimeout, 2ms));
    ASSERT_EQ(redis.command({"GET", bigKey + "_status"}), "Bulk \"working\"");

    redis.pause();
    const std::vector<std::string> targets{"/kelm/small.bin", "/kelm/big.bin", "/kelm/fresh.bin",
                                           "/debug/count"};
    std::vector<Outcome> outcomes(kWaitingClients);
    std::atomic<int> leavingSent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kWaitingClients; ++i) {
        clients.emplace_back([&, i] {
            Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
            outcome.target = targets[static_cast<std::size_t>(i) % targets.size()];
            const auto start = std::chrono::steady_clock::now();
            auto response = tryGet(server.port(), outcome.target, limit + 30s);
            outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (response) {
                outcome.status = response->status;
            } else {
                outcome.error = response.error();
            }
        });
    }
    for (int i = 0; i < kLeavingClients; ++i) {
        clients.emplace_back([&, i] {
            auto connection = HttpConnection::open("127.0.0.1", server.port(), kReplyTimeout);
            if (!connection) return;
            if (connection->send(requestText("GET", targets[static_cast<std::size_t>(i) % targets.size()]))) {
                leavingSent.fetch_add(1);
            }
            std::this_thread::sleep_for(1s);
        });
    }
    // Files are served meanwhile.
    auto file = tryGet(server.port(), "/static.txt", 5s);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "static");
    for (std::thread& client : clients) client.join();

    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.status, 500) << outcome.target << ": " << outcome.error;
        EXPECT_LT(outcome.took, limit + 5s) << outcome.target;
    }
    // Each 500 answer, those to the clients that left included, is one Error line that names
    // its request and the time limit that ran out.
    const std::string limitText = std::to_string(limit.count() / 1000) + " s";
    // The 500 lines of the log: those of the requests sent, and any other.
    const auto failedLines = [&] {
        std::pair<int, int> counts{0, 0};
        std::istringstream log(server.log());
        for (std::string line; std::getline(log, line);) {
            if (line.size() < 24 || line.compare(19, 5, "  E  ") != 0 ||
                !line.ends_with(", answered 500")) {
                continue;
            }
            const std::string message = line.substr(24);
            const auto failed = message.find(" failed: timed out after " + limitText);
            const bool ours = message.starts_with("GET ") && failed != std::string::npos &&
                              std::ranges::find(targets, message.substr(4, failed - 4)) !=
                                  targets.end();
            ++(ours ? counts.first : counts.second);
        }
        return counts;
    };
    const int answered = kWaitingClients + leavingSent.load();
    EXPECT_TRUE(waitUntil([&] { return failedLines().first >= answered; }, limit + 10s, 50ms));
    EXPECT_EQ(failedLines(), std::make_pair(answered, 0));
    // Every thread the clients took has ended and every descriptor but the Redis connections
    // is given back; of those, every one that met the hang was closed, and at most the worker's
    // write of its failed job's status is waiting still.
    int threadsNow = 0;
    int othersNow = 0;
    int redisNow = 0;
    waitUntil(
        [&] {
            threadsNow = threadCount(pid);
            redisNow = connectionsTo(pid, redis.port());
            othersNow = descriptorCount(pid) - redisNow;
            return threadsNow == threads && othersNow == others && redisNow <= 1;
        },
        limit + 10s, 50ms);
    EXPECT_EQ(threadsNow, threads);
    EXPECT_EQ(othersNow, others);
    EXPECT_LE(redisNow, 1);

    redis.resume();
    // The route answers again at once, and the workers go on: big.bin is queued anew once its
    // failed job has ended, and ends "done" with every block's own digest.
    auto again = tryGet(server.port(), "/kelm/small.bin");
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(checkMetadata(again->body, "small.bin after", small, kBlockSize), 0);
    int pending = -1;
    const bool done = waitUntil(
        [&] {
            auto response = tryGet(server.port(), "/kelm/big.bin");
            if (!response || response->status != 200) return false;
            pending = checkMetadata(response->body, "big.bin", big, kBlockSize);
            return pending <= 0;
        },
        std::chrono::minutes(2), 100ms);
    ASSERT_TRUE(done && pending == 0) << pending << " blocks pending";
    EXPECT_TRUE(waitUntil([&] { return redis.command({"GET", bigKey + "_status"}) == "Bulk \"done\""; },
                          kReplyTimeout));
    ASSERT_NO_FATAL_FAILURE(expectStoredDigests(redis.client().command({"HGETALL", bigKey}), big,
                                                kBlockSize, "big.bin"));
    EXPECT_NE(server.log().find(" failed on " + realPath(root.path()) + "/big.bin: timed out after "),
              std::string::npos)
        << server.log().substr(0, 4000);
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
