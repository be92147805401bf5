// Shared pieces of the load and fault tests: the real kelm-api binary started with chosen
// resource limits or user, the descriptor limit of the test process raised, the threads and
// descriptors of a process counted, bounded waits, and the metadata answer checked against an
// independent SHA-1 of a file's content. Used from the test's own thread unless said otherwise.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/kelm/Types/KelmResponse.hpp"
#include "platform/redis/Reply.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/ReferenceSha1.hpp"

namespace kelm::test::load {

using namespace std::chrono_literals;

// Sanitizer builds run several times slower; every bound below is generous for them.
inline constexpr std::chrono::milliseconds kReplyTimeout = 60s;

// Raises the descriptor limit of the test process (and so of the children it starts
// afterwards) to `wanted`: the hard limit too where the process may (root), else the soft one
// up to the hard limit. Returns the soft limit now in force.
inline rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        const rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            limit.rlim_cur = std::min(wanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// The entries of a /proc directory such as /proc/<pid>/task or /proc/<pid>/fd; -1 when it
// cannot be read.
inline int countEntries(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}
inline int threadCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }
inline int descriptorCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

// Polls until the predicate holds (true) or the time is up (false).
inline bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = 20ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// Whether the peer has closed the connection (end of stream or reset), without waiting.
inline bool closedByPeer(const HttpConnection& connection) {
    char byte;
    const ssize_t got = ::recv(connection.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// How the limited server of a test is started.
struct LimitedServerOptions {
    std::string webRoot;
    int redisPort = 0;  // 0: a free port with nothing listening (static-only mode)
    std::vector<std::string> env;
    std::vector<ResourceLimit> limits;
    std::optional<uid_t> userId;
    std::optional<gid_t> groupId;
};

// The real binary on a free loopback port, like KelmServer, but with the given limits and
// user; ready once its port accepts.
class LimitedServer {
public:
    explicit LimitedServer(const LimitedServerOptions& options) {
        port_ = freeTcpPort();
        const int redisPort = options.redisPort != 0 ? options.redisPort : freeTcpPort();
        ProcessOptions invocation;
        invocation.program = KELM_API_BINARY;
        invocation.args = {"--host", "127.0.0.1", "--port", std::to_string(port_), "--redis-port",
                     std::to_string(redisPort), "--web-root", options.webRoot};
        invocation.env = testEnvironment(options.env);
        invocation.limits = options.limits;
        invocation.userId = options.userId;
        invocation.groupId = options.groupId;
        process_ = std::make_unique<ChildProcess>(invocation);
        if (!waitForPort(port_, 30s)) {
            throw std::runtime_error("kelm-api did not start listening; stdout:\n" +
                                     process_->out() + "\nstderr:\n" + process_->err());
        }
    }

    int port() const { return port_; }
    ChildProcess& process() { return *process_; }

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The path with every link resolved, as the server's working directory shows it (its Redis keys
// carry that form); the path itself when it cannot be resolved.
inline std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string result = resolved ? resolved : path;
    ::free(resolved);
    return result;
}

// One GET on a fresh connection; the error text when no complete response arrives.
inline std::expected<HttpResponse, std::string> tryGet(int port, const std::string& target,
                                                       std::chrono::milliseconds timeout = kReplyTimeout) {
    auto connection = HttpConnection::open("127.0.0.1", port, timeout);
    if (!connection) return std::unexpected(connection.error());
    return connection->request(requestText("GET", target));
}

// The reference SHA-1 of every block of `content`.
inline std::vector<std::string> blockDigests(std::string_view content, std::int64_t blockSize) {
    std::vector<std::string> digests;
    for (std::size_t first = 0; first < content.size(); first += static_cast<std::size_t>(blockSize)) {
        digests.push_back(referenceSha1(content.substr(first, static_cast<std::size_t>(blockSize))));
    }
    return digests;
}

// Checks that a block-digest hash (an HGETALL reply) holds exactly the right digest of every
// block of `content`; `what` names the file in the messages.
inline void expectStoredDigests(const redis::Reply& hash, std::string_view content,
                                std::int64_t blockSize, const std::string& what) {
    const std::vector<std::string> digests = blockDigests(content, blockSize);
    ASSERT_EQ(hash.size(), 2 * digests.size()) << what;
    for (std::size_t f = 0; f + 1 < hash.size(); f += 2) {
        const std::size_t index = std::stoul(std::string(hash.at(f).str()));
        ASSERT_LT(index, digests.size()) << what;
        EXPECT_EQ(hash.at(f + 1).str(), digests[index]) << what << " block " << index;
    }
}

// Checks a metadata answer of a file against its content: ok, sizes, every block's range, and
// every digest either "pending" or the block's own. Returns the number of pending blocks, or
// -1 after reporting a failure (with `what` in the message).
inline int checkMetadata(const std::string& body, const std::string& what,
                         std::string_view content, std::int64_t blockSize) {
    auto answer = kelmResponseFromJsonText(body);
    if (!answer) {
        ADD_FAILURE() << what << ": not a metadata answer: " << body;
        return -1;
    }
    const auto size = static_cast<std::int64_t>(content.size());
    const std::vector<std::string> digests = blockDigests(content, blockSize);
    if (!answer->ok || answer->file_size != size ||
        answer->block_count != static_cast<std::int64_t>(digests.size()) ||
        answer->blocks.size() != digests.size()) {
        ADD_FAILURE() << what << ": wrong answer: " << body.substr(0, 400);
        return -1;
    }
    int pending = 0;
    for (std::size_t i = 0; i < digests.size(); ++i) {
        const BlockInfo& block = answer->blocks[i];
        const auto first = static_cast<std::int64_t>(i) * blockSize;
        if (block.index != static_cast<std::int64_t>(i) || block.firstByte != first ||
            block.lastByte != std::min(first + blockSize, size) - 1) {
            ADD_FAILURE() << what << ": block " << i << " has a wrong range";
            return -1;
        }
        if (block.digest == "pending") {
            ++pending;
        } else if (block.digest != digests[i]) {
            ADD_FAILURE() << what << ": block " << i << " digest " << block.digest
                          << " is not the content's " << digests[i];
            return -1;
        }
    }
    return pending;
}

// Content that differs in every block and from file to file.
inline std::string patternContent(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

}  // namespace kelm::test::load
