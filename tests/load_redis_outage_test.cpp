// Redis killed while two workers hash two files, and started again (empty) on the same port:
// during the outage every metadata request answers 500 and static files are still served;
// afterwards later requests queue the files again, both workers are still there to hash them,
// and every digest stored and served is the block's own.

#include <string>
#include <vector>

#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

constexpr std::int64_t kBlockSize = 1024;
// 16,384 blocks each: two Redis round trips per block keep a worker busy for a while.
constexpr std::size_t kFileSize = 16 * 1024 * 1024;

TEST(LoadRedisOutage, RequestsFailWithStatus500AndHashingRecoversWithRightDigests) {
    TempDir root;
    const std::vector<std::string> names = {"a.bin", "b.bin"};
    const std::vector<std::string> contents = {patternContent(kFileSize, 1), patternContent(kFileSize, 2)};
    for (std::size_t i = 0; i < names.size(); ++i) root.write(names[i], contents[i]);
    root.write("small.txt", "small");
    root.write("new.bin", "never asked for before the outage");
    RedisServer redis;
    KelmServer server({.webRoot = root.path(), .redisPort = redis.port(),
                       .env = {"BLOCK_SIZE=" + std::to_string(kBlockSize), "WORKER=2"}});
    const std::string absRoot = realPath(root.path());
    auto blockKey = [&](const std::string& name) {
        return absRoot + "/" + name + "_" + std::to_string(kBlockSize);
    };

    // Queues both files; each answer is correct so far.
    auto queueAll = [&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto response = tryGet(server.port(), "/kelm/" + names[i]);
            ASSERT_TRUE(response && response->status == 200);
            ASSERT_GE(checkMetadata(response->body, names[i], contents[i], kBlockSize), 0);
        }
    };
    queueAll();
    // Both workers are inside their jobs: some digests stored, the files not done.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const std::string& name : names) {
                const redis::Reply count = redis.client().command({"HLEN", blockKey(name)});
                if (count.kind() != redis::ReplyKind::Integer || count.integer() < 20) return false;
            }
            return true;
        },
        kReplyTimeout, 2ms));
    for (const std::string& name : names) {
        ASSERT_EQ(redis.command({"GET", blockKey(name) + "_status"}), "Bulk \"working\"")
            << "hashing ended before the outage";
    }

    redis.stop();
    for (int i = 0; i < 10; ++i) {
        for (const std::string target : {"/kelm/a.bin", "/kelm/b.bin", "/kelm/small.txt", "/kelm/new.bin"}) {
            auto response = tryGet(server.port(), target);
            ASSERT_TRUE(response) << target << ": " << response.error();
            EXPECT_EQ(response->status, 500) << target << ": " << response->body.substr(0, 200);
        }
        auto file = tryGet(server.port(), "/small.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        EXPECT_EQ(file->body, "small");
    }
    // Each job met the outage and failed; its worker lives on.
    for (const std::string& name : names) {
        EXPECT_TRUE(server.waitForLog(" failed on " + absRoot + "/" + name + ": ", kReplyTimeout))
            << server.log().substr(0, 4000);
    }

    redis.start();
    const std::size_t logBefore = server.log().size();
    queueAll();
    for (std::size_t i = 0; i < names.size(); ++i) {
        int pending = -1;
        const bool done = waitUntil(
            [&] {
                auto response = tryGet(server.port(), "/kelm/" + names[i]);
                if (!response) return false;
                EXPECT_EQ(response->status, 200) << response->body.substr(0, 200);
                if (response->status != 200) return false;
                pending = checkMetadata(response->body, names[i], contents[i], kBlockSize);
                return pending <= 0;
            },
            std::chrono::minutes(2), 100ms);
        ASSERT_TRUE(done && pending == 0) << names[i] << ": " << pending << " blocks pending";
        EXPECT_EQ(redis.command({"GET", blockKey(names[i]) + "_status"}), "Bulk \"done\"");
        // What Redis holds is exactly the right digest of every block.
        ASSERT_NO_FATAL_FAILURE(expectStoredDigests(
            redis.client().command({"HGETALL", blockKey(names[i])}), contents[i], kBlockSize,
            names[i]));
    }
    // Both workers took a job after the outage: none was lost to it.
    const std::string after = server.log().substr(logBefore);
    EXPECT_NE(after.find("fileWorker-1 working on"), std::string::npos) << after.substr(0, 4000);
    EXPECT_NE(after.find("fileWorker-2 working on"), std::string::npos) << after.substr(0, 4000);
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
