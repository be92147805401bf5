// The diagnostic routes against the real binary: the Redis counter, the test-file digest
// (no file set in this build) and the path echo, with the routing of their paths.
#include <memory>
#include <string>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

using Diagnostics = MetadataFixture;

// Each answered request adds exactly one, so the expected numbers run on from request to request.
// Adding, removing or moving a successful request changes every count after it, including the
// final value read from Redis.
TEST_F(Diagnostics, CountIncrementsTheCounter) {
    start();
    // The counter key must be absent for the first increment to answer 1.
    command({"FLUSHALL"});
    Answer first = get("/debug/count");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentTypes, std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(first.body, "{\"count\":1,\"ok\":true}");
    EXPECT_EQ(get("/debug/count").body, "{\"count\":2,\"ok\":true}");
    // The same route by other spellings of its path.
    EXPECT_EQ(get("/debug/count/").body, "{\"count\":3,\"ok\":true}");
    EXPECT_EQ(get("//debug/count").body, "{\"count\":4,\"ok\":true}");
    EXPECT_EQ(get("/debug/count?x=1").body, "{\"count\":5,\"ok\":true}");
    // Extra slashes are tolerated at the start of the path and one at its end, but not in the
    // middle. Letter case matters, and neither a longer nor a shorter path matches.
    for (const char* target : {"/debug//count", "/Debug/count", "/debug/count/x", "/debug"}) {
        EXPECT_EQ(get(target).status, 404) << target;
    }
    EXPECT_EQ(get("/debug/count", "POST").status, 404);
    EXPECT_EQ(get("/debug/count", "HEAD").status, 404);
    // Five requests were answered with 200, so a stored 5 shows that the refused spellings and
    // methods did not reach the counter.
    EXPECT_EQ(getKey("count"), "5");
    EXPECT_TRUE(linesSinceMark().empty());
}

// An error reply differs from a lost connection: Redis did answer, so the route reports count 0
// with ok true. Three causes are tried: text that is no number, a number at its limit, and a key
// of another type.
TEST_F(Diagnostics, CountAnswersZeroForAnErrorReplyAndLeavesTheValue) {
    start();
    command({"SET", "count", "abc"});
    EXPECT_EQ(get("/debug/count").body, "{\"count\":0,\"ok\":true}");
    EXPECT_EQ(get("/debug/count").body, "{\"count\":0,\"ok\":true}");
    EXPECT_EQ(getKey("count"), "abc");

    // This is the largest signed 64-bit integer. Redis refuses to increment it instead of wrapping
    // around, so the value must read the same afterwards.
    command({"SET", "count", "9223372036854775807"});  // the increment would overflow
    EXPECT_EQ(get("/debug/count").body, "{\"count\":0,\"ok\":true}");
    EXPECT_EQ(getKey("count"), "9223372036854775807");

    // The string has to go first, since HSET on a key that holds a string is itself an error and
    // would leave no hash to test with.
    command({"DEL", "count"});
    command({"HSET", "count", "a", "b"});
    EXPECT_EQ(get("/debug/count").body, "{\"count\":0,\"ok\":true}");
    EXPECT_TRUE(linesSinceMark().empty());
}

TEST_F(Diagnostics, CountFailsWithStatus500WhenRedisIsGone) {
    start();
    // Redis is stopped only after the server has started with it, so the request meets a
    // connection that worked before.
    redis_->stop();
    Answer answer = get("/debug/count");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.find("count"), std::string::npos);
}

TEST_F(Diagnostics, InStaticOnlyModeCountAsksTheConfiguredRedisAndNoOther) {
    // A Redis of the test's own that the server is not told of, or told of only by the option
    // that the environment overrides: it must get nothing.
    RedisServer unnamed;
    struct Case {
        std::string how;
        bool byEnvironment;  // REDIS_PORT, which overrides --redis-port
    };
    for (const Case& c : {Case{"--redis-port", false}, Case{"REDIS_PORT", true}}) {
        SCOPED_TRACE(c.how);
        // The configured address: a port held with nothing listening, until the Redis behind
        // it comes up.
        RedisServer later;
        HoldingRedisProxy configured(later.port(), HoldingRedisProxy::Start::closed);
        KelmServerOptions options;
        options.webRoot = root_.path();
        options.redisPort = c.byEnvironment ? unnamed.port() : configured.port();
        if (c.byEnvironment) options.env = {"REDIS_PORT=" + std::to_string(configured.port())};
        server_ = std::make_unique<KelmServer>(options);
        ASSERT_NE(server_->log().find("No redis, not starting workers"), std::string::npos) << server_->log();

        // Nothing at the configured address: 500, and the route works otherwise.
        EXPECT_EQ(get("/debug/count").status, 500);
        EXPECT_EQ(get("/kelm/").status, 200);

        // The configured Redis comes up: the count is its own; the metadata route stays off.
        configured.open();
        EXPECT_EQ(get("/debug/count").body, "{\"count\":1,\"ok\":true}");
        EXPECT_EQ(get("/debug/count").body, "{\"count\":2,\"ok\":true}");
        EXPECT_EQ(later.command({"GET", "count"}), "Bulk \"2\"");
        EXPECT_NE(get("/kelm/x").body.find("No redis on server side"), std::string::npos);
        server_.reset();
    }
    EXPECT_EQ(unnamed.command({"EXISTS", "count"}), "Integer 0");
    EXPECT_EQ(unnamed.command({"DBSIZE"}), "Integer 0");
}

// Each spelling that reaches the route gives 500, and the body must not hold a "sha1sum" field.
// The double slash inside the path and HEAD do not reach it and give 404.
TEST_F(Diagnostics, T1WithoutATestFileFailsWithStatus500) {
    start();
    for (const char* target : {"/debug/t1", "/debug/t1/", "//debug/t1"}) {
        Answer answer = get(target);
        EXPECT_EQ(answer.status, 500) << target;
        EXPECT_EQ(answer.body.find("sha1sum"), std::string::npos);
    }
    EXPECT_EQ(get("/debug//t1").status, 404);
    EXPECT_EQ(get("/debug/t1", "HEAD").status, 404);
}

// The path is what follows "/test-kelm/" after decoding, and filepath is that joined to the web
// root. A path starting with "/" replaces the root instead of being appended, so "/test-kelm//x"
// gives "/x". In the last case %20 becomes a space, "+" stays a plus and the query is dropped. The
// route only echoes text, so none of these files need to exist.
TEST_F(Diagnostics, TestKelmEchoesThePath) {
    start();
    const std::string root = root_.path();
    struct Case {
        std::string target;
        std::string filepath, fullPath, path;
    };
    const std::vector<Case> cases = {
        {"/test-kelm/a/b", root + "/a/b", "/test-kelm/a/b", "a/b"},
        {"/test-kelm/", root, "/test-kelm/", ""},
        {"/test-kelm/a/", root + "/a/", "/test-kelm/a/", "a/"},
        {"/test-kelm//x", "/x", "/test-kelm//x", "/x"},
        {"/test-kelm/%2Fx", "/x", "/test-kelm//x", "/x"},
        {"/test-kelm/a%20b+c?q=1", root + "/a b+c", "/test-kelm/a b+c", "a b+c"},
    };
    for (const Case& c : cases) {
        Answer answer = get(c.target);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "{\"filepath\":\"" + c.filepath + "\",\"fullPath\":\"" + c.fullPath +
                                   "\",\"ok\":true,\"path\":\"" + c.path + "\"}")
            << c.target;
    }
    EXPECT_EQ(get("/test-kelm").status, 404);
    EXPECT_TRUE(linesSinceMark().empty());
    // The echo leaves no key in Redis, unlike the metadata route.
    EXPECT_TRUE(allKeys().empty());
}

// A web root given with a final "/" gets no second "/" in the joins.
class DiagnosticsSlashRoot : public MetadataFixture {};

// The fixture's members are filled by hand here because the web root needs its final "/". Redis
// comes first, since its port is one of the server's options. The expected filepath has a single
// "/" before "a".
TEST_F(DiagnosticsSlashRoot, TestKelmJoinsAWebRootEndingInSlash) {
    redis_ = std::make_unique<RedisServer>();
    KelmServerOptions server;
    server.webRoot = root_.path() + "/";
    server.redisPort = redis_->port();
    server_ = std::make_unique<KelmServer>(server);
    EXPECT_EQ(get("/test-kelm/a").body, "{\"filepath\":\"" + root_.path() +
                                            "/a\",\"fullPath\":\"/test-kelm/a\",\"ok\":true,"
                                            "\"path\":\"a\"}");
}

}  // namespace
}  // namespace kelm::test::metadata
