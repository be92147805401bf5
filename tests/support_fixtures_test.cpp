// The test support itself: a server fixture reaches its own server even when another program
// listens on the very port that a fixture handing out free port numbers would have given it; a
// held port refuses connects and cannot be taken; a child's end is noticed at once, and a
// child dies with the test process, wherever it was started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/HeldPort.hpp"
#include "tests/support/HoldingRedisProxy.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago and is free again: what a fixture that hands out port
// numbers for its server to bind later gives.
int handedOutPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Another program's listener on a given port: it accepts every connection and drops it.
class DroppingListener {
public:
    explicit DroppingListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int reuse = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address = loopbackAddress(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        }
        acceptor_ = std::thread([this] {
            for (int accepted; (accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(accepted);
        });
    }
    ~DroppingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
    }
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

private:
    int fd_;
    std::thread acceptor_;
};

// The words of the command line of this process's child that serves `webRoot`; empty while
// there is none.
std::vector<std::string> commandLineOfChildServing(const std::string& webRoot) {
    const std::string parent = "PPid:\t" + std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool ours = false;
        while (std::getline(status, line)) ours = ours || line == parent;
        if (!ours) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> words;
        for (std::string word; std::getline(cmdline, word, '\0');) words.push_back(word);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "--web-root" && words[i + 1] == webRoot) return words;
        }
    }
    return {};
}

// The value of the option in a command line; empty when it is not there.
std::string optionValue(const std::vector<std::string>& words, const std::string& option) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == option) return words[i + 1];
    }
    return {};
}

// What a client of the server at the port gets for the file.
std::string answerFor(int port, const std::string& target) {
    auto connection = HttpConnection::open("127.0.0.1", port, 10s);
    if (!connection) return connection.error();
    auto response = connection->request(requestText("GET", target));
    if (!response) return response.error();
    return std::to_string(response->status) + " " + response->body;
}

// The server is held in its start-up's Redis check (the proxy holds its PING), before it binds
// its port. Meanwhile another program takes the port that the server was told to bind, or,
// told to let the kernel pick one, the port that a fixture handing out free port numbers would
// have given: a listener that drops every connection, or another kelm-api with a web root of
// its own. The fixture must still come back with its own server's port.
TEST(ServerFixtureTest, ReachesItsOwnServerBesideAnotherProgramOnTheHandedOutPort) {
    enum class Foreign { droppingListener, otherServer };
    for (Foreign foreign : {Foreign::droppingListener, Foreign::otherServer}) {
        SCOPED_TRACE(foreign == Foreign::droppingListener ? "a listener that drops" : "another kelm-api");
        TempDir root;
        root.write("own.txt", "served by the test's own server");
        TempDir otherRoot;
        otherRoot.write("own.txt", "served by another server");
        const HeldPort nothingListens;
        RedisServer redis;
        HoldingRedisProxy proxy(redis.port());
        proxy.hold([](const std::vector<std::string>& args) { return args.size() == 1 && args[0] == "PING"; });

        std::unique_ptr<DroppingListener> dropping;
        std::unique_ptr<ChildProcess> other;
        std::atomic<int> takenPort{0};
        std::thread neighbour([&] {
            if (!proxy.waitUntilHeld(30s)) return;
            const std::string given = optionValue(commandLineOfChildServing(root.path()), "--port");
            const int port = !given.empty() && given != "0" ? std::stoi(given) : handedOutPort();
            if (foreign == Foreign::droppingListener) {
                dropping = std::make_unique<DroppingListener>(port);
            } else {
                ProcessOptions invocation;
                invocation.program = KELM_API_BINARY;
                invocation.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--redis-port",
                                   std::to_string(nothingListens.port()), "--web-root", otherRoot.path()};
                invocation.env = testEnvironment();
                other = std::make_unique<ChildProcess>(invocation);
                EXPECT_EQ(waitForAnnouncedPort(*other), port) << other->out() << other->err();
            }
            takenPort = port;
            proxy.release();
        });
        std::unique_ptr<KelmServer> server;
        try {
            server = std::make_unique<KelmServer>(KelmServerOptions{.webRoot = root.path(), .redisPort = proxy.port()});
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
        proxy.release();
        neighbour.join();
        ASSERT_NE(server, nullptr);
        ASSERT_NE(takenPort.load(), 0) << "the server's start was never held";
        EXPECT_NE(server->port(), takenPort.load());
        EXPECT_EQ(answerFor(server->port(), "/own.txt"), "200 served by the test's own server");
        EXPECT_NE(server->log().find("I  listening on 127.0.0.1:" + std::to_string(server->port()) + "\n"),
                  std::string::npos)
            << server->log();
        EXPECT_TRUE(server->process().running());
    }
}

// A held port: nothing answers there, and nobody else binds it, but a server that shares the
// hold by SO_REUSEADDR, as redis-server does.
TEST(HeldPortTest, RefusesConnectsAndIsBoundOnlyBesideAHoldThatAllowsIt) {
    struct Case {
        PortHold hold;
        bool plainBind, reuseBind;  // whether another socket binds it, without and with SO_REUSEADDR
    };
    for (const Case& c : {Case{PortHold::exclusive, false, false}, Case{PortHold::besideServer, false, true}}) {
        SCOPED_TRACE(c.hold == PortHold::exclusive ? "exclusive" : "beside a server");
        const HeldPort held(c.hold);
        const sockaddr_in address = loopbackAddress(held.port());
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        ::close(client);
        for (int reuse : {0, 1}) {
            const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            const bool bound = ::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(other, 1) == 0;
            EXPECT_EQ(bound, reuse != 0 ? c.reuseBind : c.plainBind) << "SO_REUSEADDR " << reuse;
            ::close(other);
        }
    }
}

TEST(ChildProcessTest, WaitingForOutputEndsOnceTheChildHasEnded) {
    ChildProcess child({.program = "/bin/sh", .args = {"-c", "echo started; exit 3"}, .env = testEnvironment()});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.waitForOut("never written", 120s));
    // Not its whole bound: the end is seen within a few polls (far below this margin).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
    EXPECT_EQ(child.out(), "started\n");
    EXPECT_EQ(child.wait(0ms), 3);
    EXPECT_FALSE(child.running());
}

// Whether the process is gone: no such process, or one that has ended and waits to be reaped
// (by whichever process adopted it).
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'Z';
}

TEST(ChildProcessTest, AChildDiesWithTheTestProcessWhereverItWasStarted) {
    // A test process that starts a child on a thread that ends at once, and is killed.
    const ProcessResult dying = runProcess(
        {.program = KELM_CHILD_STARTER, .args = {"/bin/sleep", "600"}, .env = testEnvironment()});
    EXPECT_EQ(dying.exitStatus, 128 + SIGKILL) << dying.err;
    std::istringstream report(dying.out);
    pid_t pid = 0;
    std::string state;
    report >> pid >> state;
    ASSERT_GT(pid, 0) << dying.out << dying.err;
    // The thread that started it had ended: the child ran on.
    EXPECT_EQ(state, "running");
    // The test process gone, so is the child.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid)) << "the child " << pid << " outlived the test process";
    if (!gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kelm::test
