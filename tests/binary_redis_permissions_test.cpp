// The real binary against a Redis whose user is allowed only some commands: the list of every
// command the server sends (tests/support/ServerRedisCommands.hpp) is all it needs, through a
// file's whole road, a change, the counter and a Redis restarted without the loaded scripts; and
// a user not allowed SCRIPT LOAD is named by one line at start-up that says what follows.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/PrintReply.hpp"
#include "tests/binary_metadata_fixture.hpp"
#include "tests/support/ServerRedisCommands.hpp"

namespace kelm::test::metadata {
namespace {

class RedisPermissions : public MetadataFixture {
protected:
    void startAllowing(const std::vector<std::string>& commands, int workers) {
        redis_ = std::make_unique<RedisServer>(defaultUserAllowing(commands));
        start(1000, workers);
    }

    // The log entries of start-up: up to the announcement of the listen address.
    std::vector<LogEntry> startUpEntries() const {
        std::vector<LogEntry> entries = parseLog(server_->log());
        const auto end = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
            return e.message.starts_with("will listen on ");
        });
        EXPECT_NE(end, entries.end()) << server_->log();
        return {entries.begin(), end};
    }

    static std::vector<LogEntry> errorsOf(const std::vector<LogEntry>& entries) {
        std::vector<LogEntry> errors;
        std::copy_if(entries.begin(), entries.end(), std::back_inserter(errors),
                     [](const LogEntry& e) { return e.level == 'E'; });
        return errors;
    }

    // Asks for the file, waits until it is hashed and checks every block's digest.
    void expectHashed(const std::string& relPath, const std::string& content) {
        const Answer answer = get("/kelm/" + relPath);
        EXPECT_EQ(answer.status, 200) << relPath;
        EXPECT_NE(answer.body.find("\"ok\":true"), std::string::npos) << answer.body;
        ASSERT_TRUE(waitForValue(statusKey(relPath), "done")) << server_->log();
        EXPECT_EQ(hashOf(blockKey(relPath)), expectedHash(content)) << relPath;
        const std::string body = get("/kelm/" + relPath).body;
        EXPECT_EQ(body.find("pending"), std::string::npos) << body;
    }
};

TEST_F(RedisPermissions, TheListedCommandsAreAllTheServerSends) {
    const std::string first(2500, 'a');
    const std::string changed = std::string(1000, 'b') + "c";
    root_.write("f.bin", first);
    root_.write("g.bin", std::string(1200, 'g'));
    startAllowing(serverRedisCommands(), 1);
    EXPECT_TRUE(errorsOf(startUpEntries()).empty()) << server_->log();

    // A new file, then the same file changed: claimed, hashed, its keys found and dropped, and
    // hashed anew.
    expectHashed("f.bin", first);
    root_.write("f.bin", changed);
    expectHashed("f.bin", changed);
    EXPECT_EQ(get("/debug/count").body, "{\"count\":1,\"ok\":true}");

    // A Redis that lost the loaded scripts: they are sent whole again.
    redis_->stop();
    redis_->start();
    expectHashed("g.bin", std::string(1200, 'g'));

    // Nothing was refused: no Error line but the fixture's own requests of missing files.
    for (const LogEntry& entry : errorsOf(parseLog(server_->log()))) {
        EXPECT_TRUE(entry.message.starts_with("getFileStatus on .flush-")) << entry;
    }
}

// SCRIPT LOAD refused: the line says what the job scripts meet at their use, EVALSHA and then
// the script whole with EVAL. With both allowed the files are hashed as usual; with either
// refused no digest can be kept, and the requests meet the same refusal.
TEST_F(RedisPermissions, ARefusedScriptLoadIsNamedOnceAtStartUpWithWhatFollows) {
    struct Case {
        std::string what;
        std::vector<std::string> refused;  // besides script|load
        std::string failing;  // the refused command the Error line names; none: a Warn line
    };
    const std::vector<Case> cases = {
        {"EVAL and EVALSHA allowed", {}, ""},
        {"EVAL refused", {"eval"}, "EVAL"},
        {"EVALSHA refused", {"evalsha"}, "EVALSHA"},
        {"no scripting command", {"eval", "evalsha"}, "EVAL"},
    };
    // The script of no effect that start-up tries, as each command names it.
    const std::string probeSha1 = referenceSha1("return 1");
    const std::string content(1500, 'f');
    root_.write("f.bin", content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        redis_.reset();
        std::vector<std::string> refused = c.refused;
        refused.push_back("script|load");
        std::vector<std::string> allowed;
        std::copy_if(serverRedisCommands().begin(), serverRedisCommands().end(),
                     std::back_inserter(allowed), [&](const std::string& command) {
                         return std::find(refused.begin(), refused.end(), command) == refused.end();
                     });
        startAllowing(allowed, 1);

        const std::string loadRefusal =
            "redis SCRIPT LOAD refused: " +
            redis::printErrorReply(errorTextOf({"SCRIPT", "LOAD", "return 1"}));
        ASSERT_NE(loadRefusal.find("script|load"), std::string::npos) << loadRefusal;
        std::vector<LogEntry> startUp = startUpEntries();
        std::erase_if(startUp, [](const LogEntry& e) { return e.level != 'E' && e.level != 'W'; });
        if (c.failing.empty()) {
            EXPECT_EQ(startUp, (std::vector<LogEntry>{
                                   {'W', loadRefusal + ": each job script is sent whole with EVAL "
                                                       "at its first use instead"}}));
            expectHashed("f.bin", content);
            continue;
        }
        const std::string refusal = c.failing == "EVAL"
                                        ? errorTextOf({"EVAL", "return 1", "0"})
                                        : errorTextOf({"EVALSHA", probeSha1, "0"});
        EXPECT_EQ(startUp, (std::vector<LogEntry>{
                               {'E', loadRefusal + "; " + c.failing +
                                         " refused: " + redis::printErrorReply(refusal) +
                                         ": the job scripts cannot run, so no block digest can "
                                         "be kept"}}));
        // Start-up went on as before: the workers run, and a new file meets the same refusal.
        EXPECT_NE(server_->log().find("fileWorker-1 is waiting for jobs..."), std::string::npos);
        const std::string body = get("/kelm/f.bin").body;
        EXPECT_NE(body.find("\"ok\":false"), std::string::npos) << body;
        EXPECT_NE(body.find("NOPERM"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace kelm::test::metadata
