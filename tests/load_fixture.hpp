// Shared pieces of the load and fault tests: the real kelm-api binary started with chosen
// resource limits or user, the descriptor limit of the test process raised, the threads and
// descriptors of a process counted, bounded waits; the metadata answer is checked against an
// independent SHA-1 of a file's content (metadata_answer_check.hpp). Used from the test's own
// thread unless said otherwise.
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

#include "tests/metadata_answer_check.hpp"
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
    int redisPort = 0;  // 0: a held port with nothing listening (static-only mode)
    std::vector<std::string> env;
    std::vector<ResourceLimit> limits;
    std::optional<uid_t> userId;
    std::optional<gid_t> groupId;
};

// The real binary, a KelmServer with the given limits and user.
class LimitedServer {
public:
    explicit LimitedServer(const LimitedServerOptions& options)
        : server_({.webRoot = options.webRoot,
                   .redisPort = options.redisPort,
                   .env = options.env,
                   .limits = options.limits,
                   .userId = options.userId,
                   .groupId = options.groupId}) {}

    int port() const { return server_.port(); }
    ChildProcess& process() { return server_.process(); }

private:
    KelmServer server_;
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

}  // namespace kelm::test::load
