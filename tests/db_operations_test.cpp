// SET, GET and SETNX of the store against a real redis-server: results, the error texts and
// Error lines of failed commands (errors provoked through the server's ACL), and transport
// failures that log nothing.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/DB/DB.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/PrintReply.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::server {
namespace {

using namespace std::string_literals;
using Got = std::expected<std::optional<std::string>, std::string>;

// Everything the logger writes out, lines without their time stamp: "E  message".
class CapturedOutput {
public:
    void append(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
    }
    std::string bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // The output with the "<time>  " in front of every line taken off. A message may hold a
    // line feed of its own, so lines are found by their time stamp, not by line feeds.
    std::vector<std::string> entries() const {
        const std::string all = bytes();
        std::vector<std::string> found;
        std::size_t at = 0;
        while (at < all.size()) {
            const std::size_t start = at + stampLength;
            std::size_t end = all.find("\n20", start);  // the next line's year
            end = end == std::string::npos ? all.size() : end + 1;
            found.push_back(all.substr(start, end - start));
            at = end;
        }
        return found;
    }

private:
    static constexpr std::size_t stampLength = 19 + 2;  // "%Y-%m-%dT%H:%M:%S" and the delimiter
    mutable std::mutex mutex_;
    std::string bytes_;
};

class DbOperationsTest : public ::testing::Test {
protected:
    explicit DbOperationsTest(std::vector<std::string> serverArgs = {}) : redis(std::move(serverArgs)) {
        runtime.redisConn = std::make_shared<redis::Pool>(redis::Endpoint{"127.0.0.1", redis.port()});
        runtime.redisAvailable = true;
        logging::LoggerSettings settings;
        settings.readEnvironment = false;
        runtime.logger = std::make_shared<logging::Logger>(
            settings, env::Environment{}, [out = output](std::string_view bytes) { out->append(bytes); });
    }

    // The error text that the server gives this command of the default user.
    std::string serverError(std::initializer_list<std::string_view> argv) {
        const redis::Reply reply = redis.client().command(argv);
        EXPECT_EQ(reply.kind(), redis::ReplyKind::Error);
        return std::string(reply.str());
    }

    test::RedisServer redis;
    std::shared_ptr<CapturedOutput> output = std::make_shared<CapturedOutput>();
    KelmRuntimeConfig runtime;
};

TEST_F(DbOperationsTest, SuccessfulCommandsLogNothing) {
    const std::string binary = "a\0\xff b"s;
    EXPECT_EQ(redisSet(runtime, "key", binary), "OK");
    EXPECT_EQ(redisGet(runtime, "key"), Got(binary));
    EXPECT_EQ(redisGet(runtime, "missing"), Got(std::nullopt));

    EXPECT_EQ(insertIfNotExist(runtime, "status", "working"), true);
    EXPECT_EQ(insertIfNotExist(runtime, "status", "done"), false);
    EXPECT_EQ(redis.command({"GET", "status"}), "Bulk \"working\"");
    // SETNX looks only at the key's existence, whatever its type.
    ASSERT_EQ(redis.command({"HSET", "hash", "0", "x"}), "Integer 1");
    EXPECT_EQ(insertIfNotExist(runtime, "hash", "working"), false);
    EXPECT_EQ(redis.command({"TYPE", "hash"}), "Status \"hash\"");

    EXPECT_EQ(output->bytes(), "");
}

TEST_F(DbOperationsTest, GetOfAHashIsAnErrorTextAndAnErrorLine) {
    ASSERT_EQ(redis.command({"HSET", "/srv/a b.iso_2097152", "0", "x"}), "Integer 1");
    const std::string message =
        "redis get /srv/a b.iso_2097152 failed: "
        "Error \"WRONGTYPE Operation against a key holding the wrong kind of value\"";
    EXPECT_EQ(redisGet(runtime, "/srv/a b.iso_2097152"), Got(std::unexpect, message));
    EXPECT_EQ(output->entries(), std::vector<std::string>{"E  " + message + "\n"});
}

TEST_F(DbOperationsTest, KeysAndValuesAreShownAsUtf8) {
    ASSERT_EQ(redis.command({"HSET", "caf\xc3\xa9\xff", "0", "x"}), "Integer 1");
    ASSERT_FALSE(redisGet(runtime, "caf\xc3\xa9\xff"));
    const auto entries = output->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].starts_with("E  redis get caf\xc3\xa9\xef\xbf\xbd failed: Error \"WRONGTYPE"))
        << entries[0];
}

TEST_F(DbOperationsTest, FailedSetShowsKeyValueAndReply) {
    ASSERT_EQ(redis.command({"ACL", "SETUSER", "default", "-set"}), "Status \"OK\"");
    const std::string refusal = serverError({"SET", "k", "v"});
    ASSERT_TRUE(refusal.starts_with("NOPERM")) << refusal;

    const std::string message =
        "redis set /srv/f_7_status to w\xef\xbf\xbdrking failed: " + redis::printErrorReply(refusal);
    EXPECT_EQ(redisSet(runtime, "/srv/f_7_status", "w\x80rking"), std::unexpected(message));
    EXPECT_EQ(output->entries(), std::vector<std::string>{"E  " + message + "\n"});
}

TEST_F(DbOperationsTest, FailedSetnxLogsTwoLinesAndReturnsAFixedText) {
    ASSERT_EQ(redis.command({"ACL", "SETUSER", "default", "-setnx"}), "Status \"OK\"");
    const std::string refusal = serverError({"SETNX", "k", "v"});
    ASSERT_TRUE(refusal.starts_with("NOPERM")) << refusal;

    EXPECT_EQ(insertIfNotExist(runtime, "/srv/f_7_status", "working"),
              std::unexpected("insertIfNotExist on DB failed"s));
    EXPECT_EQ(output->entries(), std::vector<std::string>{"E  redis setnx /srv/f_7_status failed:\n\t" +
                                                          redis::printErrorReply(refusal) + "\n"});
    EXPECT_EQ(redis.command({"EXISTS", "/srv/f_7_status"}), "Integer 0");
}

// A server whose SETNX is GETSET under that name: it answers nil for a new key and the old
// value for an existing one, neither of them the integer 1 or 0 that SETNX answers.
class SetnxAnsweredOtherwiseTest : public DbOperationsTest {
protected:
    SetnxAnsweredOtherwiseTest()
        : DbOperationsTest({"--rename-command", "SETNX", "oldsetnx", "--rename-command", "GETSET", "SETNX"}) {}
};

TEST_F(SetnxAnsweredOtherwiseTest, ANilOrBulkReplyIsAFailureNotAnExistingKey) {
    const std::vector<std::string> printedReplies{"Nil", "Bulk \"working\""};
    for (const std::string& printed : printedReplies) {
        SCOPED_TRACE(printed);
        EXPECT_EQ(insertIfNotExist(runtime, "/srv/f_7_status", "working"),
                  std::unexpected("insertIfNotExist on DB failed"s));
        EXPECT_EQ(output->entries().back(), "E  redis setnx /srv/f_7_status failed:\n\t" + printed + "\n");
    }
    EXPECT_EQ(output->entries().size(), 2u);
}

TEST_F(DbOperationsTest, TransportFailuresPropagateAndLogNothing) {
    ASSERT_EQ(redisSet(runtime, "k", "v"), "OK");
    redis.stop();
    EXPECT_THROW((void)redisSet(runtime, "k", "v"), redis::RedisTransportError);
    EXPECT_THROW((void)redisGet(runtime, "k"), redis::RedisTransportError);
    EXPECT_THROW((void)insertIfNotExist(runtime, "k", "v"), redis::RedisTransportError);
    runtime.logger->flush();
    EXPECT_EQ(output->bytes(), "");
}

}  // namespace
}  // namespace kelm::server
