// Shared fixture of the metadata route's binary tests: a web root, a real redis-server and the
// real kelm-api binary (verbose) in front of them, and a second server on the same web root and
// Redis where a test needs one; its log read back as entries; Redis state inspected through the
// test's own client; an independent SHA-1, and answers polled until a file is hashed; and a
// start behind a Redis proxy that holds one chosen command of the server until the test lets it
// through, to force an interleaving of a worker and a request. Used by one test thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/BuildSettings.hpp"
#include "platform/redis/Pool.hpp"
#include "tests/metadata_answer_check.hpp"
#include "tests/support/HoldingRedisProxy.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/support/ReferenceSha1.hpp"

namespace kelm::test::metadata {


// ---- Log entries ----

struct LogEntry {
    char level = '?';
    std::string message;
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << entry.level << "  " << entry.message;
}

// Lines "YYYY-MM-DDTHH:MM:SS  L  message"; a line without that prefix continues the message
// of the line before it (the two-line Error line of a failed status read).
inline std::vector<LogEntry> parseLog(const std::string& out) {
    std::vector<LogEntry> entries;
    std::size_t position = 0;
    while (position < out.size()) {
        std::size_t end = out.find('\n', position);
        if (end == std::string::npos) break;  // an unfinished line
        std::string_view line(out.data() + position, end - position);
        position = end + 1;
        const bool stamped = line.size() >= 24 && line[4] == '-' && line[10] == 'T' &&
                             line.substr(19, 2) == "  " && line.substr(22, 2) == "  ";
        if (stamped) {
            entries.push_back(LogEntry{line[21], std::string(line.substr(24))});
        } else if (!entries.empty()) {
            entries.back().message += '\n';
            entries.back().message += line;
        }
    }
    return entries;
}

// Whether a line is one of the workers' own (they interleave with the request's lines).
inline bool isWorkerLine(const LogEntry& entry) {
    const std::string& m = entry.message;
    return m.starts_with("fileWorker-") || m.starts_with("skip calculated block") ||
           m.starts_with("redis hset ") || m.starts_with("redis hget ") ||
           m.starts_with("Set file status") || m.starts_with("short read on ") ||
           m.starts_with("creating ");
}

// ---- Files ----

inline void resize(const std::string& path, std::int64_t size) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// Writes `bytes` at `offset` of the existing file, in place.
inline void writeAt(const std::string& path, std::int64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// ---- HTTP ----

struct Answer {
    int status = 0;
    std::string body;
    std::vector<std::string> contentTypes;  // every Content-Type header, in order
};

inline Answer answerOf(int port, const std::string& target, const std::string& method) {
    HttpConnection connection("127.0.0.1", port, std::chrono::seconds(30));
    auto response = connection.request(requestText(method, target));
    if (!response) throw std::runtime_error("GET " + target + ": " + response.error());
    Answer answer{response->status, response->body, {}};
    for (const auto& [name, value] : response->headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) answer.contentTypes.push_back(value);
    }
    return answer;
}

// Runs request(i) for every i below `count`, each on a thread of its own, all released at once;
// returns when every one has ended.
inline void simultaneously(int count, const std::function<void(int)>& request) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count) std::this_thread::yield();
            request(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// ---- The fixture ----

struct ServerOptions {
    std::int64_t blockSize = 1000;
    int workers = 0;
    bool withRedis = true;
    // When set, the server talks to Redis through this port (a proxy) instead of directly.
    std::optional<int> redisPortOverride;
    // When set, the web root instead of the fixture's directory (a directory below it, which
    // a test can move while the server runs).
    std::optional<std::string> webRoot;
};

// How long a file left alone may take until no block of it is pending: a few job leases (a job
// lost to a stopped server is taken over once its lease has run out) and the hashing itself,
// generous for the sanitizer builds.
inline constexpr std::chrono::milliseconds settleTimeout(5 * server::build::jobLeaseMs);

class MetadataFixture : public ::testing::Test {
protected:
    // Starts Redis (unless there is one already) and the server, after the test has written
    // the files that must exist before the start.
    void start(std::int64_t blockSize = 1000, int workers = 0) {
        ServerOptions options;
        options.blockSize = blockSize;
        options.workers = workers;
        startWith(options);
    }
    void startWithoutRedis() {
        ServerOptions options;
        options.withRedis = false;
        startWith(options);
    }
    // Starts the server with its Redis commands going through `proxy`, a proxy of redis_.
    void startBehind(const HoldingRedisProxy& proxy, std::int64_t blockSize, int workers = 1) {
        ServerOptions options;
        options.blockSize = blockSize;
        options.workers = workers;
        options.redisPortOverride = proxy.port();
        startWith(options);
    }
    void startWith(ServerOptions options) {
        options_ = options;
        if (options.withRedis && !redis_) redis_ = std::make_unique<RedisServer>();
        KelmServerOptions server;
        server.webRoot = webRoot();
        server.redisPort = options.redisPortOverride.value_or(redis_ ? redis_->port() : 0);
        server.env = {"BLOCK_SIZE=" + std::to_string(options.blockSize),
                      "WORKER=" + std::to_string(options.workers)};
        server.args = {"-v"};
        server_ = std::make_unique<KelmServer>(server);
        // Nothing of start-up counts as a request's line. (Without Redis the metadata route
        // logs nothing, so there is nothing to mark.)
        markIndex_ = 0;
        if (!options.withRedis) return;
        // Each worker's first line comes when its thread runs; it belongs to start-up too.
        for (int worker = 1; worker <= options.workers; ++worker) {
            const std::string line =
                "fileWorker-" + std::to_string(worker) + " is waiting for jobs...\n";
            EXPECT_TRUE(server_->waitForLog(line)) << server_->log();
        }
        mark();
    }
    // The second server: the same web root, block size and Redis as the first (not its proxy),
    // its own workers.
    void startOther(int workers) {
        KelmServerOptions server;
        server.webRoot = webRoot();
        server.redisPort = redis_->port();
        server.env = {"BLOCK_SIZE=" + std::to_string(options_.blockSize),
                      "WORKER=" + std::to_string(workers)};
        server.args = {"-v"};
        other_ = std::make_unique<KelmServer>(server);
    }

    // The web root as the server was given it.
    std::string webRoot() const { return options_.webRoot.value_or(root_.path()); }
    // The web root as the server's working directory shows it (links resolved).
    std::string absRoot() const {
        char* resolved = ::realpath(webRoot().c_str(), nullptr);
        std::string path = resolved ? resolved : webRoot();
        ::free(resolved);
        return path;
    }
    std::string abs(const std::string& relPath) const { return absRoot() + "/" + relPath; }
    std::string blockKey(const std::string& relPath) const {
        return abs(relPath) + "_" + std::to_string(options_.blockSize);
    }
    std::string statusKey(const std::string& relPath) const {
        return blockKey(relPath) + "_status";
    }
    std::string digestKey(const std::string& relPath) const { return abs(relPath) + "_sha1"; }
    // The generation and lease keys of the file's jobs.
    std::string generationKey(const std::string& relPath) const {
        return statusKey(relPath) + "_generation";
    }
    std::string leaseKey(const std::string& relPath) const { return statusKey(relPath) + "_lease"; }

    Answer get(const std::string& target, const std::string& method = "GET") {
        return answerOf(server_->port(), target, method);
    }
    Answer getOther(const std::string& target) { return answerOf(other_->port(), target, "GET"); }

    // The reference digests of the file below the web root as it is now.
    BlockDigests digestsOf(const std::string& relPath) const {
        return blockDigestsOfFile(abs(relPath), options_.blockSize);
    }

    // How failure messages name the server listening on `port`.
    std::string serverName(int port) const {
        if (server_ && port == server_->port()) return "the first server";
        if (other_ && port == other_->port()) return "the other server";
        return "the server of port " + std::to_string(port);
    }

    // Asks each server (by port) in turn for the metadata of `relPath` until a round of answers
    // lists no pending block, within settleTimeout: true then. Every answer must be ok and list
    // `expected`'s size and ranges and, for every block, "pending" or the block's own digest;
    // the first that does not fails the test at once, as does a block still pending at the end.
    bool expectHashedInTime(const std::vector<int>& ports, const std::string& relPath,
                            const BlockDigests& expected) {
        const auto deadline = std::chrono::steady_clock::now() + settleTimeout;
        int answers = 0;
        std::vector<int> pending(ports.size(), -1);
        for (;;) {
            for (std::size_t i = 0; i < ports.size(); ++i) {
                const Answer answer = answerOf(ports[i], "/kelm/" + relPath, "GET");
                ++answers;
                const std::string what = relPath + " on " + serverName(ports[i]) + ", answer " +
                                         std::to_string(answers);
                if (answer.status != 200) {
                    ADD_FAILURE() << what << ": status " << answer.status << " " << answer.body;
                    return false;
                }
                pending[i] = checkMetadata(answer.body, what, expected);
                if (pending[i] < 0) return false;
            }
            if (std::ranges::all_of(pending, [](int count) { return count == 0; })) return true;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << relPath << ": still pending after " << settleTimeout.count() << " ms and "
                      << answers << " answers: " << ::testing::PrintToString(pending)
                      << " blocks of " << expected.digests.size() << " on the servers asked";
        return false;
    }

    // Makes the server write out every buffered line (a request's Debug lines stay in the
    // logger's buffer until the next flush) and gives the entries logged since the last mark.
    std::vector<LogEntry> linesSinceMark() {
        const std::string marker = ".flush-" + std::to_string(++flushes_);
        get("/kelm/" + marker);
        const std::string markerLine = "user request kelm metadata for " + marker + "\n";
        EXPECT_TRUE(server_->waitForLog(markerLine)) << server_->log();
        std::vector<LogEntry> all = parseLog(server_->log());
        std::vector<LogEntry> since;
        for (std::size_t i = markIndex_; i < all.size(); ++i) {
            if (all[i].message == "user request kelm metadata for " + marker) {
                // The marker's own Error line follows (written before its answer was sent);
                // the next mark starts after it.
                markIndex_ = i + 1;
                while (markIndex_ < all.size() &&
                       !all[markIndex_].message.starts_with("getFileStatus on " + marker)) {
                    ++markIndex_;
                }
                ++markIndex_;
                return since;
            }
            since.push_back(all[i]);
        }
        ADD_FAILURE() << "marker line not found";
        return since;
    }
    std::vector<LogEntry> requestLinesSinceMark() {
        std::vector<LogEntry> lines;
        for (LogEntry& entry : linesSinceMark()) {
            if (!isWorkerLine(entry)) lines.push_back(std::move(entry));
        }
        return lines;
    }
    void mark() { (void)linesSinceMark(); }

    // The test's own Redis commands.
    redis::Reply command(std::initializer_list<std::string_view> argv) {
        return redis_->client().command(argv);
    }
    std::optional<std::string> getKey(const std::string& key) {
        redis::Reply reply = command({"GET", key});
        if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
        return std::string(reply.str());
    }
    // The block digests of a block-digest hash, without the record of their content.
    std::vector<std::pair<std::string, std::string>> hashOf(const std::string& key) {
        redis::Reply reply = command({"HGETALL", key});
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
            if (reply.at(i).str() == "content") continue;
            pairs.emplace_back(std::string(reply.at(i).str()), std::string(reply.at(i + 1).str()));
        }
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }
    // The record of what content a block-digest hash's digests are of.
    std::optional<std::string> contentRecordOf(const std::string& key) {
        redis::Reply reply = command({"HGET", key, "content"});
        if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
        return std::string(reply.str());
    }
    std::vector<std::string> allKeys() {
        redis::Reply reply = command({"KEYS", "*"});
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < reply.size(); ++i) keys.emplace_back(reply.at(i).str());
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // The error text Redis gives the test's own client for a command (under the same ACL).
    std::string errorTextOf(std::initializer_list<std::string_view> argv) {
        redis::Reply reply = command(argv);
        EXPECT_EQ(reply.kind(), redis::ReplyKind::Error);
        return std::string(reply.str());
    }

    // Waits (bounded) until the key holds `value`.
    bool waitForValue(const std::string& key, const std::string& value,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (getKey(key) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits (bounded) until the key no longer exists (a lease that runs out).
    bool waitUntilGone(const std::string& key,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!getKey(key)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The digests a correct worker stores for this content and block size.
    std::vector<std::pair<std::string, std::string>> expectedHash(const std::string& content) {
        std::vector<std::pair<std::string, std::string>> pairs;
        const auto size = static_cast<std::int64_t>(content.size());
        for (std::int64_t first = 0, index = 0; first < size; first += options_.blockSize, ++index) {
            const auto length = static_cast<std::size_t>(
                std::min<std::int64_t>(options_.blockSize, size - first));
            pairs.emplace_back(std::to_string(index),
                               referenceSha1(std::string_view(content).substr(
                                   static_cast<std::size_t>(first), length)));
        }
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }

    // The metadata answer's exact body for a file whose blocks all read "pending" except the
    // given ones.
    std::string metadataBody(const std::string& relPath, std::int64_t fileSize,
                             const std::string& label,
                             const std::vector<std::pair<std::int64_t, std::string>>& digests = {}) {
        std::string blocks;
        std::int64_t count = 0;
        for (std::int64_t first = 0; first < fileSize; first += options_.blockSize, ++count) {
            const std::int64_t last = std::min(first + options_.blockSize, fileSize) - 1;
            std::string digest = "pending";
            for (const auto& [index, value] : digests) {
                if (index == count) digest = value;
            }
            if (!blocks.empty()) blocks += ',';
            blocks += "[" + std::to_string(count) + "," + std::to_string(first) + "," +
                      std::to_string(last) + ",\"" + digest + "\"]";
        }
        return "{\"block_count\":" + std::to_string(count) + ",\"block_size\":\"" + label +
               "\",\"blocks\":[" + blocks + "],\"file_size\":" + std::to_string(fileSize) +
               ",\"filepath\":\"" + webRoot() + "/" + relPath +
               "\",\"msg\":\"\",\"ok\":true,\"path\":\"" + relPath + "\"}";
    }

    static std::string kelmErrorBody(const std::string& msg) {
        return "{\"block_count\":-1,\"block_size\":\"\",\"blocks\":[],\"file_size\":-1,"
               "\"filepath\":\"\",\"msg\":\"" + msg + "\",\"ok\":false,\"path\":\"\"}";
    }

    TempDir root_;
    ServerOptions options_;
    std::unique_ptr<RedisServer> redis_;
    std::unique_ptr<KelmServer> server_;
    std::unique_ptr<KelmServer> other_;
    std::size_t markIndex_ = 0;
    int flushes_ = 0;
};

// `size` bytes drawn from a generator seeded with `seed`: the same seed gives the same bytes.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// JSON string escaping of the few characters the tests' messages hold.
inline std::string jsonEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kelm::test::metadata
