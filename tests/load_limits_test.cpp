// More connections than the server process can hold descriptors or threads for: each
// connection beyond the limit is closed at once instead of waiting, the connections held are
// still served, and once they are gone the server accepts and serves as before. The
// descriptor limit is a low RLIMIT_NOFILE of the child; the thread limit a low RLIMIT_NPROC,
// which binds only an unprivileged user and counts every process of that user, so that child
// runs under a user id that no other process has (the test needs root).
#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/load_fixture.hpp"

namespace kelm::test::load {
namespace {

constexpr gid_t kNogroup = 65534;

// Whether some process runs with this user id (real, effective, saved or file system).
bool userIdInUse(uid_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;
    bool used = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream ids(line.substr(4));
            for (unsigned long id = 0; ids >> id;) used = used || id == uid;
            break;
        }
    }
    ::closedir(proc);
    return used;
}

// A user id of no account and no process. RLIMIT_NPROC counts every process of the user, so
// the limit binds the server alone. Derived from this process's id, which no other test process
// running at the same time has, so two such tests never share one.
std::optional<uid_t> unusedUserId() {
    constexpr uid_t base = 0x40000000;
    constexpr uid_t pidSpan = 1u << 22;  // above the largest process id
    for (uid_t candidate = base + static_cast<uid_t>(::getpid()); candidate < 0xfffffff0u;
         candidate += pidSpan) {
        if (::getpwuid(candidate) == nullptr && !userIdInUse(candidate)) return candidate;
    }
    return std::nullopt;
}

// The open descriptors of the process numbered below `limit` (an inherited one above the
// limit takes no room).
int descriptorsBelow(pid_t pid, int limit) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < limit) ++count;
    }
    ::closedir(dir);
    return count;
}

// `count` connections opened one after the other (the kernel completes each even when the
// server does not accept it), split into those the server closed and those it kept open, once
// at least `closedAtLeast` were closed or the time is up. A test asks for what it then
// asserts: connections are closed one by one, so a crowd counted before the last of those
// beyond the limit was closed would show one kept too many.
struct Crowd {
    std::vector<HttpConnection> kept;
    int closedAtOnce = 0;
};

Crowd crowd(int port, int count, int closedAtLeast) {
    std::vector<HttpConnection> all;
    for (int i = 0; i < count; ++i) all.emplace_back("127.0.0.1", port, kReplyTimeout);
    std::vector<bool> closed(all.size(), false);
    int closedCount = 0;
    waitUntil(
        [&] {
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (!closed[i] && closedByPeer(all[i])) {
                    closed[i] = true;
                    ++closedCount;
                }
            }
            return closedCount >= closedAtLeast;
        },
        30s);
    Crowd result;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (closed[i]) {
            ++result.closedAtOnce;
        } else {
            result.kept.push_back(std::move(all[i]));
        }
    }
    return result;
}

// Asks for the file on every kept connection; the number answered with it. A connection may
// instead be closed without an answer (one that was still waiting in the listen queue when
// the crowd was counted, and met the limit); any other answer is a failure.
int servedOn(std::vector<HttpConnection>& connections, const std::string& content) {
    int served = 0;
    for (HttpConnection& connection : connections) {
        auto response = connection.request(requestText("GET", "/file.txt"));
        if (!response) {
            EXPECT_EQ(response.error(), "connection closed before a response");
        } else if (response->status == 200 && response->body == content) {
            ++served;
        } else {
            ADD_FAILURE() << "status " << response->status << ": " << response->body;
        }
    }
    return served;
}

class LoadLimits : public ::testing::Test {
protected:
    void SetUp() override {
        raiseDescriptorLimit(4096);
        root_.write("file.txt", content_);
    }

    // After the crowd has gone (its threads and descriptors given back, which takes a
    // moment), fresh connections are served again.
    void expectServingAgain(int port) {
        ASSERT_TRUE(waitUntil(
            [&] {
                auto response = tryGet(port, "/file.txt", 30s);
                return response && response->status == 200;
            },
            30s));
        for (int i = 0; i < 20; ++i) {
            auto response = tryGet(port, "/file.txt", 30s);
            ASSERT_TRUE(response) << "request " << i << ": " << response.error();
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, content_);
        }
    }

    TempDir root_;
    const std::string content_ = "served within the limits";
};

TEST_F(LoadLimits, ADescriptorLimitClosesTheConnectionsBeyondItAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan checks the dynamic type of an object by reading its vtable through a pipe; in a
    // process out of descriptors that fails, and the check reports (and, unrecoverable, ends
    // the server) whatever the code does. The normal and the ThreadSanitizer builds run this.
    GTEST_SKIP() << "the UBSan runtime needs descriptors of its own";
#endif
    constexpr rlim_t kDescriptors = 64;
    LimitedServer server({.webRoot = root_.path(),
                          .limits = {{RLIMIT_NOFILE, kDescriptors, kDescriptors}}});
    // The descriptors of the idle server, once they hold still: what is left below the limit
    // is room for connections.
    const pid_t pid = server.process().pid();
    int open = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            open = descriptorsBelow(pid, static_cast<int>(kDescriptors));
            std::this_thread::sleep_for(100ms);
            return open > 0 && open == descriptorsBelow(pid, static_cast<int>(kDescriptors));
        },
        30s));
    const int room = static_cast<int>(kDescriptors) - open;

    // Twice as many connections as descriptors: those beyond the limit are closed at once
    // (without the fix they waited in the listen queue until a descriptor came free).
    const int count = 2 * static_cast<int>(kDescriptors);
    Crowd first = crowd(server.port(), count, count - room);
    EXPECT_LE(static_cast<int>(first.kept.size()), room);
    EXPECT_GT(static_cast<int>(first.kept.size()), room / 2);
    // The connections held are answered. At the limit the file cannot be opened: 503, and the
    // connection is closed to give its descriptor back. (One still waiting in the listen
    // queue may be closed without an answer.) Never a wrong answer such as the 404 page for a
    // file that is there.
    int ok = 0;
    int unavailable = 0;
    int closed = 0;
    for (HttpConnection& connection : first.kept) {
        auto response = connection.request(requestText("GET", "/file.txt"));
        if (!response) {
            EXPECT_EQ(response.error(), "connection closed before a response");
            ++closed;
        } else if (response->status == 200 && response->body == content_) {
            ++ok;
        } else if (response->status == 503) {
            ++unavailable;
            EXPECT_EQ(response->header("Connection"), "close");
            connection.close();
        } else {
            ADD_FAILURE() << "status " << response->status << ": " << response->body;
        }
    }
    EXPECT_GE(unavailable, 1);
    EXPECT_EQ(ok + unavailable + closed, static_cast<int>(first.kept.size()));
    first.kept.clear();
    expectServingAgain(server.port());
    EXPECT_TRUE(server.process().running());
}

TEST_F(LoadLimits, AThreadLimitClosesTheConnectionsBeyondItAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    const std::optional<uid_t> user = unusedUserId();
    ASSERT_TRUE(user) << "no unused user id";
    // The binary must be one that any user may run (a checkout below a private directory is not).
    ProcessOptions probe;
    probe.program = KELM_API_BINARY;
    probe.args = {"--version"};
    probe.env = testEnvironment();
    probe.userId = *user;
    probe.groupId = kNogroup;
    if (runProcess(probe).exitStatus != 0) GTEST_SKIP() << "other users cannot run " << KELM_API_BINARY;

    constexpr rlim_t kThreads = 24;
    LimitedServer server({.webRoot = root_.path(),
                          .limits = {{RLIMIT_NPROC, kThreads, kThreads}},
                          .userId = *user,
                          .groupId = kNogroup});
    // Three times as many connections as threads: those beyond the limit are closed at once,
    // and fewer than kThreads are kept (the process's own main thread counts too).
    const int count = 3 * static_cast<int>(kThreads);
    Crowd first = crowd(server.port(), count, count - static_cast<int>(kThreads) + 1);
    EXPECT_LT(first.kept.size(), kThreads);
    EXPECT_GT(first.kept.size(), kThreads / 2);
    EXPECT_GT(servedOn(first.kept, content_), static_cast<int>(kThreads) / 2);
    first.kept.clear();
    expectServingAgain(server.port());
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
