// The real binary's log of its 500 answers: the client learns only the status, so each such
// answer is one Error line naming the request and the failure that escaped, escaped like every
// other line.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

using FailureLog = MetadataFixture;

TEST_F(FailureLog, Each500AnswerIsOneErrorLineNamingTheRequestAndItsCause) {
    root_.write("www/a.bin", "abc");
    root_.write("www/sub/f", "x");
    root_.write("www/d\na/f", "x");
    ServerOptions options;
    options.webRoot = root_.path() + "/www";
    startWith(options);
    const std::string www = absRoot();

    struct Road {
        std::string what;
        std::function<void()> before;
        std::string target;
        std::vector<std::string> failures;  // as the line may show it
    };
    // A Redis killed a moment ago: a pooled connection whose end has not reached the server
    // yet meets a reset, a new one a refusal.
    const std::vector<std::string> redisGone = {"Connection refused", "Connection reset by peer"};
    const std::vector<Road> roads = {
        {"a directory", {}, "/kelm/sub", {"read " + www + "/sub: Is a directory"}},
        {"a directory, with a query", {}, "/kelm/sub/?x=1",
         {"read " + www + "/sub/: Is a directory"}},
        {"a directory named with a line feed", {}, "/kelm/d%0Aa",
         {"read " + www + "/d\\na: Is a directory"}},
        {"no test file for /debug/t1", {}, "/debug/t1", {"no test file was set for /debug/t1"}},
        {"Redis gone", [&] { redis_->stop(); }, "/kelm/a.bin", redisGone},
        {"Redis gone, the counter", {}, "/debug/count", redisGone},
        {"the web root removed", [&] { std::filesystem::remove_all(root_.path() + "/www"); },
         "/kelm/a.bin", {"reading the working directory: No such file or directory"}},
    };
    for (const Road& road : roads) {
        if (road.before) road.before();
        EXPECT_EQ(get(road.target).status, 500) << road.what;
    }
    // Error lines are written out before the answer is sent: all of them are there now, and
    // nothing else of these requests was an Error.
    std::vector<LogEntry> errors;
    for (const LogEntry& entry : parseLog(server_->log())) {
        if (entry.level == 'E' && !entry.message.starts_with("getFileStatus on .flush-")) {
            errors.push_back(entry);
        }
    }
    ASSERT_EQ(errors.size(), roads.size()) << server_->log();
    for (std::size_t i = 0; i < roads.size(); ++i) {
        std::vector<LogEntry> lines;
        for (const std::string& failure : roads[i].failures) {
            lines.push_back({'E', "GET " + roads[i].target + " failed: " + failure + ", answered 500"});
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), errors[i]), lines.end())
            << roads[i].what << ": " << errors[i];
    }
}

}  // namespace
}  // namespace kelm::test::metadata
