// The start-up of the real binary: version, environment failures, the two modes fixed by the
// single Redis check, and the ways start-up ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HeldPort.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/support/SilentListener.hpp"

namespace kelm::test {
namespace {

// Starts the built kelm-api binary as a child process and checks how start-up goes: exit status,
// standard output, standard error and the order of the log lines. Runs that are expected to end by
// themselves mostly go through runBinary, which hands back a ProcessResult and allows 20 seconds
// unless told otherwise; servers that stay up are held in a KelmServer or ChildProcess while the
// test reads their log. Both routes feed the captured text to logMessages, which drops the
// timestamps so that lines can be compared as fixed strings. The tests share no state: web roots,
// ports and Redis servers are created inside the test that uses them.
ProcessResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ProcessOptions invocation;
    invocation.program = KELM_API_BINARY;
    invocation.args = args;
    invocation.env = testEnvironment(env);
    return runProcess(invocation, timeout);
}

// The messages of the log lines on standard output: timestamp and letter checked, then dropped.
std::vector<std::string> logMessages(const std::string& out) {
    // "YYYY-MM-DDTHH:MM:SS  L  message"
    const auto isLine = [](const std::string& text) {
        // The fixed prefix is 19 characters of timestamp, 2 spaces, the letter and 2 spaces, 24 in
        // all, so a line with an empty message still passes. The check also keeps the indexing and
        // the compare calls below within the text.
        if (text.size() < 24) return false;
        for (std::size_t i = 0; i < 19; ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            // Zero means that a digit is expected at this position. Only the shape is tested, so
            // "9999-99-99T99:99:99" would pass as a timestamp.
            const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : 0;
            if (expected != 0 ? text[i] != expected : !digit) return false;
        }
        // The letter sits at index 21, between two pairs of spaces, and must be one of the six
        // listed.
        return text.compare(19, 2, "  ") == 0 && std::string_view("TDIWEF").find(text[21]) != std::string_view::npos &&
               text.compare(22, 2, "  ") == 0;
    };
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // A last line without a line feed is still taken; start then moves one past the end of the
        // text and the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string text = out.substr(start, end - start);
        if (isLine(text)) messages.push_back(text.substr(21, 1) + " " + text.substr(24));
        else messages.push_back("? " + text);
        start = end + 1;
    }
    return messages;
}

// The release text as the binary prints it: the program name and cliVersion, 16 characters.
TEST(StartupTest, VersionIsPrintedBeforeAnythingIsReadOrCreated) {
    // The three settings are ones that end a normal start with status 1 in the tests below, so a
    // clean version line here shows that they have not been evaluated yet.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, {"PORT=abc"}, {"LOG_LEVEL=debug"}, {"BLOCK_SIZE=0"}}) {
        ProcessResult result = runBinary({"--version"}, env);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, "kelm-api 1.7.0.0\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(StartupTest, UsageErrorWinsOverVersion) {
    // The bad port comes after --version, so the whole command line has to be parsed before the
    // version request is acted on.
    ProcessResult result = runBinary({"--version", "--port", "abc"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("option --port: cannot parse value `abc'\n\nUsage: ")) << result.err;
}

TEST(StartupTest, HelpShowsTheProgramNameItWasStartedUnder) {
    ProcessOptions invocation;
    invocation.program = KELM_API_BINARY;
    // argv0 differs from the path that is executed. The usage line must follow its last component,
    // "k", while the heading keeps the fixed name kelm-api.
    invocation.argv0 = "/some/where/k";
    invocation.args = {"--help"};
    invocation.env = testEnvironment();
    ProcessResult result = runProcess(invocation);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.out.starts_with("kelm-api - kelm server\n\nUsage: k [-h|--host HOST]")) << result.out;
}

TEST(StartupTest, HelpThroughALinkShowsTheLinksName) {
    // 28 characters: more than 35 precede the first item, so every item line is indented by 9.
    const std::string name = "kelm-api-with-a-longer-name";
    ASSERT_EQ(name.size() + 1, 28u);
    TempDir dir;
    // The appended "x" brings the 27 characters of name to 28. "Usage: " takes 7 and the space
    // after the name 1, so 36 characters would precede the first item, one more than the limit of
    // 35; without the "x" the items would still hang below the name.
    const std::string link = dir.path() + "/" + name + "x";
    std::filesystem::create_symlink(KELM_API_BINARY, link);
    ProcessOptions invocation;
    // argv0 is left unset here, and the expected name is that of the link, not of the binary it
    // points to.
    invocation.program = link;
    invocation.args = {"--help"};
    invocation.env = testEnvironment();
    ProcessResult result = runProcess(invocation);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("\n\nUsage: " + name + "x\n         [-h|--host HOST] [-p|--port PORT]"),
              std::string::npos)
        << result.out;
}

TEST(StartupTest, EnvironmentFailuresEndStartUpWithStatusOne) {
    struct Case {
        std::string variable;
        std::string stdoutMessage;  // the Error line's message, empty: none
        std::string stderrText;
    };
    // A variable that is set but empty counts as a failure, not as unset: "PORT=" gives a message
    // that ends in the space after the colon, which logMessages preserves.
    const std::vector<Case> cases = {
        {"PORT=abc", "E Error: failed to parse PORT from env variable: abc", "start kelm-api failed\n"},
        {"PORT=", "E Error: failed to parse PORT from env variable: ", "start kelm-api failed\n"},
        {"WORKER=2x", "E Error: failed to parse WORKER from env variable: 2x", "start kelm-api failed\n"},
    };
    TempDir root;
    for (const auto& c : cases) {
        ProcessResult result = runBinary({"--web-root", root.path()}, {c.variable});
        EXPECT_EQ(result.exitStatus, 1) << c.variable;
        // Comparing with a one-element list also proves that nothing else was logged before the
        // process ended.
        EXPECT_EQ(logMessages(result.out), std::vector<std::string>{c.stdoutMessage}) << c.variable;
        EXPECT_EQ(result.err, c.stderrText) << c.variable;
    }
    // "4M" is a valid value for the --block-size option, where it reads as 4194304, but the
    // environment variable refuses the suffix.
    for (const char* blockSize : {"BLOCK_SIZE=0", "BLOCK_SIZE=-1", "BLOCK_SIZE=4M"}) {
        ProcessResult result = runBinary({"--web-root", root.path()}, {blockSize});
        EXPECT_EQ(result.exitStatus, 1) << blockSize;
        // This has to be an ASSERT, since the next check indexes the first message.
        ASSERT_EQ(logMessages(result.out).size(), 1u) << result.out;
        EXPECT_NE(logMessages(result.out)[0].find("BLOCK_SIZE"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "start kelm-api failed\n");
    }
}

TEST(StartupTest, InvalidLoggerVariableEndsStartUpBeforeAnyLogLine) {
    // An empty LOG_LEVEL is refused just like an unknown one. The complaint goes to standard
    // error, and standard output must stay empty.
    for (const char* variable : {"LOG_LEVEL=debug", "LOG_LEVEL=", "LOG_BUFFER=x", "LOG_NETSTR=yes",
                                 "LOG_LEVEL_MAP=nonsense"}) {
        ProcessResult result = runBinary({}, {variable});
        EXPECT_EQ(result.exitStatus, 1) << variable;
        EXPECT_EQ(result.out, "") << variable;
        // The text before the equals sign is the name looked for in the error:
        // "LOG_LEVEL_MAP=nonsense" gives "LOG_LEVEL_MAP".
        const std::string name = std::string(variable).substr(0, std::string(variable).find('='));
        EXPECT_NE(result.err.find("Invalid " + name), std::string::npos) << result.err;
    }
}

TEST(StartupTest, WithoutRedisTheServerRunsStaticOnly) {
    TempDir root;
    // Declared before the server and therefore destroyed after it, so the held port outlasts the
    // server's run.
    const HeldPort nothingListens;
    const int redisPort = nothingListens.port();
    KelmServer server({.webRoot = root.path(), .redisPort = redisPort});
    const auto messages = logMessages(server.log());
    // Three lines about the missing Redis and five that a start prints in either mode make eight.
    // The exact count rules out extra lines and guards the indexing below.
    ASSERT_EQ(messages.size(), 8u) << server.log();
    EXPECT_TRUE(messages[0].starts_with("E Connect to redis at 127.0.0.1:" + std::to_string(redisPort) +
                                        " failed: "))
        << messages[0];
    EXPECT_EQ(messages[1], "W No redis, GET /kelm/ api disabled, acting as static file server");
    EXPECT_EQ(messages[2], "W No redis, not starting workers");
    EXPECT_EQ(messages[3], "I kelm-api 1.7.0.0");
    EXPECT_TRUE(messages[4].starts_with("I host id is ")) << messages[4];
    EXPECT_EQ(messages[5], "I webRoot is " + root.path());
    // The address as given, then as bound once the socket listens: the port the kernel
    // picked for --port 0.
    EXPECT_EQ(messages[6], "I will listen on 127.0.0.1:0");
    EXPECT_EQ(messages[7], "I listening on 127.0.0.1:" + std::to_string(server.port()));
}

TEST(StartupTest, TheAnnouncementOfTheBoundAddressesNamesEachWithItsPort) {
    TempDir root;
    const HeldPort nothingListens;
    struct Case {
        std::string host;
        std::string bound;  // the addresses as announced, "%" for the port
    };
    // IPv6 addresses are announced in brackets so that the port stays distinguishable, and the
    // wildcard "*4" shows up as the IPv4 address it was bound to.
    for (const Case& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1:%"},
                                           {"::1", "[::1]:%"},
                                           {"*4", "0.0.0.0:%"},
                                           {"::", "[::]:%"}}) {
        SCOPED_TRACE(c.host);
        ProcessOptions invocation;
        invocation.program = KELM_API_BINARY;
        invocation.args = {"--host", c.host, "--port", "0", "--web-root", root.path(), "--redis-port",
                           std::to_string(nothingListens.port())};
        invocation.env = testEnvironment();
        ChildProcess child(invocation);
        const std::optional<int> port = waitForAnnouncedPort(child);
        ASSERT_TRUE(port) << child.out() << child.err();
        std::string bound = c.bound;
        // With port 40123, "[::1]:%" becomes "[::1]:40123". The replacement relies on a "%" in the
        // expected text, which all four cases have.
        bound.replace(bound.find('%'), 1, std::to_string(*port));
        const auto messages = logMessages(child.out());
        const auto line = std::find(messages.begin(), messages.end(), "I listening on " + bound);
        ASSERT_NE(line, messages.end()) << child.out();
        // Without this check, line - 1 would step before the start of the list if the announcement
        // were the first message.
        ASSERT_NE(line, messages.begin());
        // The line directly before repeats the host as configured, without brackets: "::1" gives
        // "::1:0" here, but "[::1]:" and the real port once bound.
        EXPECT_EQ(*(line - 1), "I will listen on " + c.host + ":0");
    }
}

TEST(StartupTest, ARedisPortOutOfRangeFailsTheCheckAndShowsTheConfiguredValue) {
    TempDir root;
    // 70000 exceeds the largest TCP port, 65535. The server must still come up, and the message
    // must show the number as given, not the 4464 that is left when it is cut to 16 bits.
    KelmServer server({.webRoot = root.path(), .redisPort = 70000});
    EXPECT_TRUE(logMessages(server.log())[0].starts_with("E Connect to redis at 127.0.0.1:70000 failed: "));
}

TEST(StartupTest, WithRedisTheWorkersStart) {
    TempDir root;
    struct Case {
        std::vector<std::string> redisArgs;
        std::vector<std::string> before;  // the lines before the workers' first
    };
    const std::vector<Case> cases = {
        {{}, {}},
        // The check takes any reply; the job scripts are refused, and so is EVAL, which is told
        // once.
        {{"--requirepass", "secret"},
         {"E redis SCRIPT LOAD refused: Error \"NOAUTH Authentication required.\"; EVAL "
          "refused: Error \"NOAUTH Authentication required.\": the job scripts cannot run, so "
          "no block digest can be kept"}},
    };
    for (const Case& c : cases) {
        RedisServer redis(c.redisArgs);
        KelmServer server({.webRoot = root.path(), .redisPort = redis.port(), .env = {"WORKER=3"}});
        // With WORKER=3 the highest worker number is 3, so waiting for its line shows that the
        // workers were really started before the log is examined.
        ASSERT_TRUE(server.waitForLog("fileWorker-3 is waiting for jobs..."));
        const auto messages = logMessages(server.log());
        // Strictly greater, because the checks below read one message past the lines listed in
        // before.
        ASSERT_GT(messages.size(), c.before.size());
        EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + c.before.size()),
                  c.before);
        EXPECT_EQ(messages[c.before.size()], "I creating 3 file worker(s)");
        EXPECT_NE(std::find(messages.begin(), messages.end(), "I kelm-api 1.7.0.0"), messages.end());
        // A Redis that demands a password has still answered, so neither case may report a failed
        // connection.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find("Connect to redis") != std::string::npos; }),
                  0);
    }
}

// A count below 1 is taken, starts no worker, and says what that means for the files.
TEST(StartupTest, WorkerCountsBelowOneStartNoWorkerAndSaySo) {
    TempDir root;
    RedisServer redis;
    struct Case {
        // The count as it must appear in the log, sign included, whether it came from WORKER or
        // from --worker.
        std::string count;
        std::vector<std::string> env;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"0", {"WORKER=0"}, {}},
        {"-2", {"WORKER=-2"}, {}},
        {"-1", {}, {"--worker", "-1"}},
    };
    for (const Case& c : cases) {
        KelmServer server({.webRoot = root.path(), .redisPort = redis.port(), .env = c.env,
                           .args = c.args});
        const auto messages = logMessages(server.log());
        // The two worker lines checked below are followed by the five common ones: version, host
        // id, web root, configured address and bound address.
        ASSERT_EQ(messages.size(), 7u) << server.log();
        EXPECT_EQ(messages[0], "I creating " + c.count + " file worker(s)");
        EXPECT_EQ(messages[1], "W no file worker runs: files are queued but never hashed, and "
                               "their blocks stay \"pending\"");
        EXPECT_EQ(server.log().find("fileWorker-"), std::string::npos) << server.log();
    }
}

// Who the server is in the records of large files, in one line: the host id (KELM_HOST_ID, or
// the host's name and the machine id), every byte outside letters, digits and ".-_/:" written
// as %XX, so that ids that differ stay different, and the machine id, read whatever the host id.
TEST(StartupTest, TheHostIdAndTheMachineIdAreLoggedOnce) {
    TempDir root;
    RedisServer redis;
    std::string machineId = readFile("/etc/machine-id");
    // If the file has no line feed, find returns npos and substr keeps the whole text.
    machineId = machineId.substr(0, machineId.find('\n'));
    // The buffer starts zeroed and gethostname is told of one byte less, so the name is terminated
    // even if it fills the space.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string machineText = machineId.empty() ? "no machine id" : "machine id " + machineId;
    // Without a machine id the default is the bare host name, with no trailing slash.
    const std::string defaultId = machineId.empty() ? name : std::string(name) + "/" + machineId;

    struct Case {
        std::vector<std::string> env;
        std::optional<std::string> machineIdFile;  // its content, bound over /etc/machine-id
        std::string line;
    };
    // The two "caf" ids differ in their last byte alone and must stay apart as %A9 and %A8. The
    // percent sign is escaped too, so "50% off" becomes "50%25%20off" and a literal "%20" cannot
    // be mistaken for an escaped space. An empty KELM_HOST_ID falls back to the default id, as if
    // unset.
    std::vector<Case> cases = {
        {{"KELM_HOST_ID=a+b"}, std::nullopt, "I host id is a%2Bb, " + machineText},
        {{"KELM_HOST_ID=a_b"}, std::nullopt, "I host id is a_b, " + machineText},
        {{"KELM_HOST_ID=caf\xc3\xa9"}, std::nullopt, "I host id is caf%C3%A9, " + machineText},
        {{"KELM_HOST_ID=caf\xc3\xa8"}, std::nullopt, "I host id is caf%C3%A8, " + machineText},
        {{"KELM_HOST_ID=50% off"}, std::nullopt, "I host id is 50%25%20off, " + machineText},
        {{}, std::nullopt, "I host id is " + defaultId + ", " + machineText},
        {{"KELM_HOST_ID="}, std::nullopt, "I host id is " + defaultId + ", " + machineText},
    };
    if (::geteuid() == 0) {  // another machine id needs a mount namespace
        cases.push_back({{}, "", std::string("I host id is ") + name + ", no machine id"});
        // The line feed is cut off and the space is escaped in both places where the machine id is
        // shown.
        cases.push_back({{}, "m 1\n", std::string("I host id is ") + name + "/m%201, machine id m%201"});
        cases.push_back({{"KELM_HOST_ID=web"}, "", "I host id is web, no machine id"});
    }
    TempDir machines;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        KelmServerOptions options{.webRoot = root.path(), .redisPort = redis.port(), .env = c.env};
        // An empty string and nullopt differ: the first puts an empty file over /etc/machine-id,
        // so that no id is found, while the second leaves the machine's own file in place.
        if (c.machineIdFile) {
            options.machineIdFile = machines.write(std::to_string(++number), *c.machineIdFile);
        }
        KelmServer server(options);
        // The host id is logged before this line, so once it has appeared the count below cannot
        // miss a host id line that was still on its way.
        ASSERT_TRUE(server.waitForLog("will listen on"));
        const auto messages = logMessages(server.log());
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("I host id is "); }),
                  1)
            << server.log();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end()) << server.log();
    }
}

TEST(StartupTest, ARedisThatNeverAnswersFailsTheCheckAfterItsBound) {
    // One peer accepts connections (the kernel does, from the backlog) and never answers; the
    // other's backlog is full, so that connecting never completes.
    SilentListener answersNothing(16);
    SilentListener acceptsNothing(0);
    std::vector<SilentListener*> peers{&answersNothing};
    // If the backlog cannot be filled, the test goes on with the first peer alone.
    if (acceptsNothing.fillBacklog()) peers.push_back(&acceptsNothing);
    TempDir root;
    // Started side by side, each on a thread of its own that ends before the servers do: each
    // is ready only once its check has failed.
    std::vector<std::unique_ptr<KelmServer>> servers(peers.size());
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // vector already has its final size and each thread writes to its own element, so no lock
        // is needed.
        starters.emplace_back([&, i] {
            // An exception that left the thread function would terminate the whole test program.
            // It is recorded as a failure instead, and the slot stays null, which the check after
            // the joins reports.
            try {
                servers[i] = std::make_unique<KelmServer>(
                    KelmServerOptions{.webRoot = root.path(), .redisPort = peers[i]->port()});
            } catch (const std::exception& failure) {
                ADD_FAILURE() << failure.what();
            }
        });
    }
    // The servers may be read only after the joins, when the threads have finished writing the
    // pointers.
    for (std::thread& starter : starters) starter.join();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(servers[i], nullptr);
        KelmServer& server = *servers[i];
        // A check that times out must not end the process: it goes on without workers, as with a
        // refused connection.
        ASSERT_TRUE(server.process().running());
        const auto messages = logMessages(server.log());
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0], "E Connect to redis at 127.0.0.1:" + std::to_string(peers[i]->port()) +
                                   " failed: timed out after 5 s");
        EXPECT_NE(server.log().find("No redis, not starting workers"), std::string::npos);
    }
}

TEST(StartupTest, AWebRootThatCannotBeEnteredEndsTheProcessAfterTheAnnouncement) {
    const HeldPort nothingListens;
    ProcessResult result = runBinary({"--web-root", "/nonexistent/dir", "--port", "0",
                                      "--redis-port", std::to_string(nothingListens.port())});
    EXPECT_EQ(result.exitStatus, 1);
    const auto messages = logMessages(result.out);
    // Keeps the index of the second to last message in range.
    ASSERT_GE(messages.size(), 3u);
    // A full start logs two lines after the web root, the configured address and the bound one.
    // Here a single line may follow, so the process has to end before it reports a listening
    // socket.
    EXPECT_EQ(messages[messages.size() - 2], "I webRoot is /nonexistent/dir");
    EXPECT_NE(result.err.find("/nonexistent/dir"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

TEST(StartupTest, APortInUseEndsTheProcessWithStatusOne) {
    TempDir root;
    const HeldPort nothingListens;
    const std::string redisPort = std::to_string(nothingListens.port());
    // Has to stay alive until the end of the test, since it occupies the port that the second
    // process is told to use.
    KelmServer first({.webRoot = root.path()});
    ProcessResult result = runBinary({"--host", "127.0.0.1", "--port", std::to_string(first.port()),
                                      "--web-root", root.path(), "--redis-port", redisPort});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(std::to_string(first.port())), std::string::npos) << result.err;
    // The earlier "will listen on" line does not contain this text, so the search rules out the
    // report of a bound socket and nothing else.
    EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
    // Both values are well-formed integers outside the range of a TCP port. The process must end
    // with status 1 and name the value as it was given.
    for (const char* port : {"70000", "-1"}) {
        ProcessResult outOfRange = runBinary({"--host", "127.0.0.1", "--port", port, "--web-root",
                                              root.path(), "--redis-port", redisPort});
        EXPECT_EQ(outOfRange.exitStatus, 1) << port;
        EXPECT_NE(outOfRange.err.find(port), std::string::npos) << outOfRange.err;
    }
}

}  // namespace
}  // namespace kelm::test
