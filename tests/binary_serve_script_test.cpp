// scripts/serve on the binary as built (KELM_SERVE_BINARY: nothing installed, nothing built),
// with a Redis port of the test's choosing: a start that kelm-api refuses only once it reads
// the value leaves no Redis behind, whether the script started one there or found one
// answering; a start that succeeds keeps the Redis it started after the server has ended on
// a signal sent to the script.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/HeldPort.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

std::string serveScript() {
    return (std::filesystem::path(KELM_TESTDATA_DIR).parent_path().parent_path() / "scripts" /
            "serve")
        .string();
}

// The kelm-api processes whose parent is `pid`.
std::vector<pid_t> kelmApiChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string parent = "PPid:\t" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!readFile((entry.path() / "comm").string()).starts_with("kelm-api")) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line == parent) children.push_back(std::stoi(name));
        }
    }
    return children;
}

// A loopback port for the Redis the script starts: held by the test for its whole life, beside
// the redis-server the script starts there (HeldPort), so that no one else takes it, and
// nothing answers there until that Redis does. The data directory the script gives that Redis
// is removed at the end when it was not there before, and a redis-server whose pid the
// directory holds, one the script left behind, is killed: never another process.
class ScriptRedisPort {
public:
    ScriptRedisPort() : port_(hold_.port()), data_(std::string(parent) + "/redis-" + std::to_string(port_)) {
        parentExisted_ = std::filesystem::exists(parent);
        existed_ = std::filesystem::exists(data_);
    }
    ~ScriptRedisPort() {
        std::ifstream pidFile(data_ + "/redis.pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0 &&
            readFile("/proc/" + std::to_string(pid) + "/comm").starts_with("redis-server")) {
            ::kill(pid, SIGKILL);
            for (int i = 0; i < 100 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }
        std::error_code ignored;
        if (!existed_) std::filesystem::remove_all(data_, ignored);
        if (!parentExisted_) std::filesystem::remove(parent, ignored);  // only when empty
    }
    ScriptRedisPort(const ScriptRedisPort&) = delete;
    ScriptRedisPort& operator=(const ScriptRedisPort&) = delete;

    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }
    // Whether a redis-server runs with the data directory the script gives it for this port
    // (its working directory). Asked of the processes, not of the port: once that server is
    // gone, another program may bind the port beside the hold.
    bool redisRuns() const {
        std::error_code error;
        const std::filesystem::path data = std::filesystem::weakly_canonical(data_, error);
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            if (!readFile((entry.path() / "comm").string()).starts_with("redis-server")) continue;
            std::error_code unreadable;
            if (std::filesystem::read_symlink(entry.path() / "cwd", unreadable) == data) return true;
        }
        return false;
    }

private:
    static constexpr const char* parent = "/var/lib/kelm-api";
    HeldPort hold_{PortHold::besideServer};
    int port_;
    std::string data_;
    bool parentExisted_ = false;
    bool existed_ = false;
};

ProcessOptions serveInvocation(const TempDir& cwd, std::vector<std::string> args,
                               const std::vector<std::string>& env) {
    ProcessOptions invocation;
    invocation.program = serveScript();
    invocation.args = std::move(args);
    std::vector<std::string> entries = env;
    entries.push_back(std::string("KELM_SERVE_BINARY=") + KELM_API_BINARY);
    invocation.env = testEnvironment(entries);
    invocation.workingDirectory = cwd.path();
    return invocation;
}

class ServeScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "scripts/serve keeps a Redis's data below /var/lib";
    }
    TempDir cwd_;
};

TEST_F(ServeScript, AStartKelmApiRefusesLeavesNoRedisBehind) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // None of these starts gets as far as binding its port.
    const std::string listen = "0";
    const std::vector<Case> cases = {
        {{"--host", "127.0.0.1", "--port", "99999"}, {}},
        {{"--host", "127.0.0.1", "--port", listen, "-d", "/nonexistent"}, {}},
        {{"--host", "127.0.0.1"}, {"PORT=abc"}},
        {{"--host", "127.0.0.1", "--port", listen}, {"WORKER=x"}},
        {{"--host", "bogus.invalid", "--port", listen}, {}},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
        ScriptRedisPort redis;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--redis-port", redis.text()});
        const ProcessResult result = runProcess(serveInvocation(cwd_, args, c.env), 60s);
        EXPECT_EQ(result.exitStatus, 1) << what << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("serve: nothing answered at 127.0.0.1:" + redis.text() +
                                  ": started redis-server there"),
                  std::string::npos)
            << what << "\n" << result.out;
        EXPECT_NE(result.out.find("serve: kelm-api did not start (status 1): stopped the "
                                  "redis-server started at 127.0.0.1:" + redis.text()),
                  std::string::npos)
            << what << "\n" << result.out << result.err;
        EXPECT_FALSE(redis.redisRuns()) << what << ": a Redis is left on port " << redis.text();
    }
}

TEST_F(ServeScript, ARedisThatWasAnsweringIsNeverTouched) {
    RedisServer redis;
    const ProcessResult result = runProcess(
        serveInvocation(cwd_, {"--host", "127.0.0.1", "-d", "/nonexistent", "--redis-port",
                               std::to_string(redis.port())}, {}),
        60s);
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("serve: kelm-api uses the Redis that answers at 127.0.0.1:" +
                              std::to_string(redis.port())),
              std::string::npos)
        << result.out;
    EXPECT_EQ(redis.command({"PING"}), "Status \"PONG\"");
}

TEST_F(ServeScript, AServerThatStartedEndsOnTheScriptsSignalAndTheRedisStays) {
    ScriptRedisPort redis;
    cwd_.write("a.txt", "served");
    ChildProcess script(serveInvocation(
        cwd_, {"--host", "127.0.0.1", "--port", "0", "--redis-port", redis.text()}, {}));
    // kelm-api's own announcement, once it listens, through the script's output.
    ASSERT_TRUE(waitForAnnouncedPort(script, 30s)) << script.out() << script.err();
    ASSERT_TRUE(script.waitForOut("will listen on 127.0.0.1:0"));
    const std::vector<pid_t> servers = kelmApiChildrenOf(script.pid());
    ASSERT_EQ(servers.size(), 1u) << "the script runs kelm-api as its child";

    script.signal(SIGTERM);
    EXPECT_EQ(script.wait(10s), 128 + SIGTERM) << script.out() << script.err();
    EXPECT_NE(::kill(servers[0], 0), 0) << "kelm-api still runs";
    EXPECT_TRUE(redis.redisRuns()) << "the Redis started for a server that ran is gone";
    EXPECT_EQ(script.out().find("did not start"), std::string::npos) << script.out();
}

}  // namespace
}  // namespace kelm::test
