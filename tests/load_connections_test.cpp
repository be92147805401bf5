// 1,000 connections open at once against the real binary with a real Redis, each asking for
// whole files, byte ranges and block metadata on keep-alive: every answer is complete and
// correct, none is lost, and the files queued by the metadata requests end fully hashed with
// the right digests.
#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

// Each thread drives its own connections, so 100 * 10 connections with 3 rounds make 3,000
// expected answers.
constexpr int kClientThreads = 100;
constexpr int kConnectionsPerThread = 10;  // 1,000 connections in all
constexpr int kRounds = 3;                 // requests per connection
// Passed to the server as BLOCK_SIZE and used again for the reference digests; the two must agree
// or every digest comparison is meaningless.
constexpr std::int64_t kBlockSize = 4096;

struct WebFile {
    std::string name;
    std::string content;
};

// Collects failures from all client threads. Only add() takes the mutex, so count() and text() may
// be called only once the threads are joined.
class Failures {
public:
    void add(std::string message) {
        std::lock_guard guard(mutex_);
        // Keeps the first 20 messages so that a mass failure stays readable, while the count below
        // still covers every failure.
        if (messages_.size() < 20) messages_.push_back(std::move(message));
        ++count_;
    }
    int count() const { return count_; }
    std::string text() const {
        std::string all;
        for (const std::string& m : messages_) all += m + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    int count_ = 0;
};

// The request of connection `c` in round `r`: a whole file, a byte range or the metadata.
struct Ask {
    std::string raw;
    // Points into the caller's vector, which must outlive the request and must not grow meanwhile.
    const WebFile* file = nullptr;
    int kind = 0;  // 0 whole file, 1 range, 2 metadata
    // Both ends are inclusive, as in a Range header, and have a meaning only for kind 1.
    std::size_t first = 0;
    std::size_t last = 0;
};

// Depends only on its arguments, so a failing request can be reproduced. With ten files, c = 12
// and r = 1 give file 85 % 10 = 5 and kind 13 % 3 = 1; that file has 4,097 bytes, so the header
// asks for bytes 12-1012.
Ask askFor(const std::vector<WebFile>& files, int c, int r) {
    Ask ask;
    ask.file = &files[static_cast<std::size_t>(c * 7 + r) % files.size()];
    ask.kind = (c + r) % 3;
    const std::string target = (ask.kind == 2 ? "/kelm/" : "/") + ask.file->name;
    std::vector<std::string> headers;
    if (ask.kind == 1) {
        if (ask.file->content.empty()) {
            // Also keeps the modulo below from dividing by zero and size() - 1 from wrapping
            // around.
            ask.kind = 0;  // nothing to select in an empty file
        } else {
            ask.first = static_cast<std::size_t>(c) % ask.file->content.size();
            // Selects at most 1,001 bytes, cut at the last byte of the file; a one-byte file gives
            // 0-0.
            ask.last = std::min(ask.file->content.size() - 1, ask.first + 1000);
            headers.push_back("Range: bytes=" + std::to_string(ask.first) + "-" +
                              std::to_string(ask.last));
        }
    }
    ask.raw = requestText("GET", target, headers);
    return ask;
}

// Empty when the answer is right, else what is wrong with it.
std::string verdict(const Ask& ask, const HttpResponse& response) {
    const std::string& content = ask.file->content;
    switch (ask.kind) {
        case 0:
            if (response.status != 200) return "status " + std::to_string(response.status);
            if (response.body != content) return "wrong body of " + ask.file->name;
            return {};
        case 1:
            if (response.status != 206) return "range status " + std::to_string(response.status);
            if (response.body != content.substr(ask.first, ask.last - ask.first + 1)) {
                return "wrong range body of " + ask.file->name;
            }
            return {};
        default: {
            if (response.status != 200) return "metadata status " + std::to_string(response.status);
            auto answer = kelmResponseFromJsonText(response.body);
            // The order matters: the answer is dereferenced only after it is known to have parsed.
            if (!answer || !answer->ok || answer->file_size != static_cast<std::int64_t>(content.size())) {
                return "wrong metadata of " + ask.file->name + ": " + response.body.substr(0, 200);
            }
            const std::vector<std::string> digests = blockDigests(content, kBlockSize);
            // Must come before the loop, which indexes the answer's blocks by the reference count.
            if (answer->blocks.size() != digests.size()) return "wrong block count";
            for (std::size_t i = 0; i < digests.size(); ++i) {
                const std::string& digest = answer->blocks[i].digest;
                // Hashing may still be under way during the load, so a pending block is accepted,
                // but a digest that is present must be right.
                if (digest != "pending" && digest != digests[i]) {
                    return "wrong digest of block " + std::to_string(i) + " of " + ask.file->name;
                }
            }
            return {};
        }
    }
}

// Opens all connections first, then runs the rounds on them, and only after joining the clients
// polls each file until its hashing has finished.
TEST(LoadConnections, AThousandConcurrentConnectionsAreAllAnsweredCorrectly) {
    // Comes to 1,000, so 4,000 descriptors are requested and 2,200 suffice. The limit is raised
    // before the server starts because a child process inherits it.
    const int connections = kClientThreads * kConnectionsPerThread;
    // The test holds every client socket and the server every accepted one, with room to spare.
    if (raiseDescriptorLimit(4 * connections) < static_cast<rlim_t>(2 * connections + 200)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
    }
    TempDir root;
    std::vector<WebFile> files;
    // Sizes sit around the block boundary: 4,095 and 4,096 bytes make one block, 4,097 make two,
    // the second of a single byte.
    const std::vector<std::size_t> sizes = {0, 1, 999, 4095, 4096, 4097, 10000, 65536, 100001, 250000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        WebFile file{"dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin",
                     patternContent(sizes[i], static_cast<unsigned>(i))};
        root.write(file.name, file.content);
        files.push_back(std::move(file));
    }
    // Declared before the server, so it is destroyed after it and Redis outlives its user.
    RedisServer redis;
    KelmServer server({.webRoot = root.path(), .redisPort = redis.port(),
                       .env = {"BLOCK_SIZE=" + std::to_string(kBlockSize), "WORKER=2"}});

    std::latch allOpen(kClientThreads);
    std::atomic<int> answered{0};
    Failures failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
        // The thread number is captured by value because the loop changes it; everything else is
        // shared by reference and stays alive until the joins.
        clients.emplace_back([&, t] {
            std::vector<HttpConnection> mine;
            for (int i = 0; i < kConnectionsPerThread; ++i) {
                auto opened = HttpConnection::open("127.0.0.1", server.port(), kReplyTimeout);
                if (!opened) {
                    failures.add("connect: " + opened.error());
                    // Leaves only the connect loop: a thread that returned here would never reach
                    // the latch, and all the others would wait forever.
                    break;
                }
                mine.push_back(std::move(*opened));
            }
            // No request is sent until every thread has finished connecting, so the connections
            // really are open together.
            allOpen.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                std::vector<Ask> asks;
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    // Numbers the connections across threads: thread 3, index 4 is connection 34.
                    asks.push_back(askFor(files, t * kConnectionsPerThread + static_cast<int>(i), r));
                    // Sends on all connections of the thread before reading from any, which leaves
                    // up to ten requests outstanding per thread.
                    if (!mine[i].send(asks.back().raw)) failures.add("send failed");
                }
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    auto response = mine[i].read();
                    if (!response) {
                        failures.add("no answer: " + response.error());
                        continue;
                    }
                    if (std::string wrong = verdict(asks[i], *response); !wrong.empty()) {
                        failures.add(wrong);
                        continue;
                    }
                    // Counts only answers that passed the verdict, so the total checked below also
                    // exposes requests that were never made.
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.count(), 0) << failures.text();
    EXPECT_EQ(answered.load(), connections * kRounds);

    // Every file that a metadata request queued ends hashed, each digest its block's own.
    for (const WebFile& file : files) {
        // An empty file has no blocks, hence nothing to hash.
        if (file.content.empty()) continue;
        int pending = -1;
        const bool done = waitUntil(
            [&] {
                auto response = tryGet(server.port(), "/kelm/" + file.name);
                if (!response || response->status != 200) return false;
                pending = checkMetadata(response->body, file.name, file.content, kBlockSize);
                // Zero means fully hashed and -1 an already reported mismatch; both end the
                // polling, and the check after it tells them apart.
                return pending <= 0;
            },
            kReplyTimeout, 50ms);
        EXPECT_TRUE(done && pending == 0) << file.name << " still has " << pending << " pending blocks";
    }
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
