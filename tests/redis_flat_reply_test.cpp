// A reply taken element by element as it is read, against a real redis-server: every element
// in order and nothing kept, the other kinds as FlatReply reads them, and a sink that throws.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/Pool.hpp"
#include "platform/redis/PrintReply.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::redis {
namespace {

// Records what it is handed; throws at element `throwAt` when set.
struct RecordingSink final : ElementSink {
    std::vector<std::size_t> begins;
    std::vector<std::pair<std::size_t, std::string>> elements;
    std::size_t throwAt = SIZE_MAX;

    void begin(std::size_t count) override { begins.push_back(count); }
    void element(std::size_t position, std::string_view bytes) override {
        if (position == throwAt) throw std::runtime_error("sink refused");
        elements.emplace_back(position, std::string(bytes));
    }
};

class FlatReplySinkTest : public ::testing::Test {
protected:
    test::RedisServer server;
    Pool pool{Endpoint{"127.0.0.1", server.port()}};
};

TEST_F(FlatReplySinkTest, HandsOverEveryElementInOrderAndKeepsNone) {
    // Enough to span many socket reads, with a binary value and an empty one among them.
    constexpr std::size_t count = 30000;
    std::vector<std::string> values;
    std::vector<std::string_view> rpush{"RPUSH", "list"};
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(i == 7 ? std::string("a\0\r\nb", 5) : i == 8 ? "" : std::to_string(i * 31));
    }
    rpush.insert(rpush.end(), values.begin(), values.end());
    ASSERT_EQ(pool.command(rpush).integer(), static_cast<long long>(count));

    RecordingSink sink;
    const FlatReply reply = pool.commandFlat({"LRANGE", "list", "0", "-1"}, sink);
    EXPECT_EQ(reply.kind(), ReplyKind::Array);
    EXPECT_EQ(reply.size(), count);
    EXPECT_EQ(sink.begins, std::vector<std::size_t>{count});
    ASSERT_EQ(sink.elements.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(sink.elements[i], std::make_pair(i, values[i])) << i;
    }

    RecordingSink empty;
    const FlatReply none = pool.commandFlat({"HGETALL", "no-such-key"}, empty);
    EXPECT_EQ(none.kind(), ReplyKind::Array);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(empty.begins, std::vector<std::size_t>{0});
    EXPECT_TRUE(empty.elements.empty());
}

TEST_F(FlatReplySinkTest, OtherKindsReachNoSink) {
    ASSERT_EQ(pool.command({"RPUSH", "list", "x"}).integer(), 1);
    ASSERT_EQ(pool.command({"SET", "s", "text"}).str(), "OK");
    struct Case {
        std::vector<std::string_view> argv;
        ReplyKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"HGETALL", "list"}, ReplyKind::Error,
         "WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"GET", "s"}, ReplyKind::Bulk, "text"},
        {{"PING"}, ReplyKind::Status, "PONG"},
        {{"GET", "none"}, ReplyKind::Nil, ""},
        {{"LLEN", "list"}, ReplyKind::Integer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        RecordingSink sink;
        const FlatReply reply = pool.commandFlat(c.argv, sink);
        EXPECT_EQ(reply.kind(), c.kind);
        EXPECT_EQ(reply.str(), c.text);
        EXPECT_TRUE(sink.begins.empty());
        EXPECT_TRUE(sink.elements.empty());
    }

    // An array that holds another array is no array of strings, whatever came before it.
    RecordingSink nested;
    const FlatReply scan = pool.commandFlat({"SCAN", "0"}, nested);
    EXPECT_EQ(scan.kind(), ReplyKind::Other);
    EXPECT_EQ(nested.begins, std::vector<std::size_t>{2});
}

TEST_F(FlatReplySinkTest, WhatTheSinkThrowsLeavesTheCommandAndThePoolCarriesOn) {
    std::vector<std::string_view> rpush{"RPUSH", "list"};
    const std::vector<std::string> values(5000, std::string(100, 'v'));
    rpush.insert(rpush.end(), values.begin(), values.end());
    ASSERT_EQ(pool.command(rpush).integer(), 5000);

    RecordingSink sink;
    sink.throwAt = 10;
    EXPECT_THROW(
        {
            try {
                pool.commandFlat({"LRANGE", "list", "0", "-1"}, sink);
            } catch (const std::runtime_error& failure) {
                EXPECT_STREQ(failure.what(), "sink refused");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(sink.elements.size(), 10u);  // nothing after the throw
    EXPECT_EQ(pool.command({"LLEN", "list"}).integer(), 5000);
    RecordingSink again;
    EXPECT_EQ(pool.commandFlat({"LRANGE", "list", "0", "2"}, again).size(), 3u);
    EXPECT_EQ(again.elements.size(), 3u);
}

// A flat reply prints as the same reply read as a tree does; one whose elements went to a sink
// shows their number.
TEST_F(FlatReplySinkTest, PrintsAsTheReplyReadAsATreeDoes) {
    ASSERT_EQ(pool.command({"RPUSH", "printed", "a", "b\"c", ""}).integer(), 3);
    const std::vector<std::vector<std::string_view>> commands = {
        {"LRANGE", "printed", "0", "-1"}, {"LRANGE", "none", "0", "-1"}, {"GET", "printed"},
        {"LLEN", "printed"}, {"GET", "none"}, {"PING"}};
    for (const auto& argv : commands) {
        const std::string flat = printReply(pool.commandFlat(argv));
        EXPECT_EQ(flat, printReply(pool.command(argv).view())) << argv[0];
    }
    const std::string kept = printReply(pool.commandFlat({"LRANGE", "printed", "0", "-1"}));
    EXPECT_EQ(kept, "Array [Bulk \"a\", Bulk \"b\\\"c\", Bulk \"\"]");
    RecordingSink sink;
    const std::string counted =
        printReply(pool.commandFlat({"LRANGE", "printed", "0", "-1"}, sink));
    EXPECT_EQ(counted, "Array [3 elements not kept]");
}

}  // namespace
}  // namespace kelm::redis
