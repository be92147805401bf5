// The real binary against a Redis whose user is allowed only some commands: the list of every
// command the server sends (tests/support/ServerRedisCommands.hpp) is all it needs, through a
// file's whole road, a change, the counter and a Redis restarted without the loaded scripts; and
// a user without the scripting commands is named by one Error line at start-up.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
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

TEST_F(RedisPermissions, AUserWithoutTheScriptingCommandsIsNamedOnceAtStartUp) {
    const auto& scripting = scriptingCommands();
    std::vector<std::string> allowed;
    std::copy_if(serverRedisCommands().begin(), serverRedisCommands().end(),
                 std::back_inserter(allowed), [&](const std::string& command) {
                     return std::find(scripting.begin(), scripting.end(), command) ==
                            scripting.end();
                 });
    root_.write("f.bin", std::string(1500, 'f'));
    startAllowing(allowed, 1);

    const std::string refusal =
        redis::printErrorReply(errorTextOf({"SCRIPT", "LOAD", "return 1"}));
    ASSERT_NE(refusal.find("script|load"), std::string::npos) << refusal;
    EXPECT_EQ(errorsOf(startUpEntries()),
              (std::vector<LogEntry>{{'E', "redis SCRIPT LOAD refused: " + refusal +
                                               ": the job scripts cannot run, so no block "
                                               "digest can be kept"}}));

    // Start-up went on as before: the workers run, and a new file meets the same refusal.
    EXPECT_NE(server_->log().find("fileWorker-1 is waiting for jobs..."), std::string::npos);
    const std::string body = get("/kelm/f.bin").body;
    EXPECT_NE(body.find("\"ok\":false"), std::string::npos) << body;
    EXPECT_NE(body.find("NOPERM"), std::string::npos) << body;
}

}  // namespace
}  // namespace kelm::test::metadata
