// The redis-server fixture itself: extra arguments reach the server, a server that demands a
// password still counts as up, a restart keeps the port and loses the data, a restart from the snapshot keeps what was saved, and two fixtures
// never share a server.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/RedisServer.hpp"

namespace kelm::test {
namespace {

TEST(RedisServerFixtureTest, RestartKeepsThePortAndLosesTheData) {
    RedisServer server;
    const int port = server.port();
    EXPECT_EQ(server.command({"SET", "k", "v"}), "Status \"OK\"");
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_THROW(server.command({"PING"}), redis::RedisTransportError);
    server.start();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.command({"GET", "k"}), "Nil");
}

TEST(RedisServerFixtureTest, ARestartFromTheSnapshotHasTheDataOfTheLastSave) {
    RedisServer server;
    EXPECT_EQ(server.command({"SET", "k", "saved"}), "Status \"OK\"");
    server.save();
    EXPECT_EQ(server.command({"SET", "k", "later"}), "Status \"OK\"");
    EXPECT_EQ(server.command({"SET", "other", "later"}), "Status \"OK\"");
    server.restartFromSnapshot();
    EXPECT_EQ(server.command({"GET", "k"}), "Bulk \"saved\"");
    EXPECT_EQ(server.command({"GET", "other"}), "Nil");
    // A plain start stays empty, snapshot or not.
    server.stop();
    server.start();
    EXPECT_EQ(server.command({"GET", "k"}), "Nil");
}

TEST(RedisServerFixtureTest, ExtraArgumentsReachTheServer) {
    RedisServer locked({"--requirepass", "secret"});
    EXPECT_TRUE(locked.command({"GET", "k"}).starts_with("Error \"NOAUTH")) << locked.command({"GET", "k"});

    RedisServer plain({"--databases", "3"});
    EXPECT_EQ(plain.command({"CONFIG", "GET", "databases"}), "Array [Bulk \"databases\", Bulk \"3\"]");
    EXPECT_EQ(plain.command({"CONFIG", "GET", "save"}), "Array [Bulk \"save\", Bulk \"\"]");
    EXPECT_EQ(plain.command({"CONFIG", "GET", "dir"}),
              "Array [Bulk \"dir\", Bulk \"" + plain.dataDirectory() + "\"]");
    EXPECT_NE(plain.port(), locked.port());
}

}  // namespace
}  // namespace kelm::test
