// The metadata route's claim and dispatch against the real binary: a changed file's keys
// dropped (and only its own), a failed file retried, an unknown status reported, a lost job
// queued again once its lease runs out, one job for many simultaneous first requests, and a
// stale job that must not store digests of the old content after the change, nor once the
// invalidation has begun.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

using Change = MetadataFixture;

TEST_F(Change, AChangedFileLosesOnlyItsOwnKeysAndIsQueuedAsNew) {
    const std::string oldContent(2500, 'o');
    const std::string newContent(2500, 'n');
    root_.write("a", newContent);
    start(1000, 0);
    // As left by an earlier hashing of the old content, also under another block size, next
    // to the keys of a file whose name begins with "a_".
    command({"SET", digestKey("a"), referenceSha1(oldContent)});
    command({"HSET", blockKey("a"), "0", "old0", "1", "old1"});
    command({"SET", statusKey("a"), "done"});
    command({"HSET", abs("a") + "_4096", "0", "other-size"});
    command({"SET", abs("a") + "_4096_status", "done"});
    const std::vector<std::string> neighbour = {abs("a_b.iso") + "_1000", abs("a_b.iso") + "_1000_status",
                                                abs("a_b.iso") + "_sha1"};
    for (const std::string& key : neighbour) command({"SET", key, "kept"});

    Answer answer = get("/kelm/a");
    EXPECT_EQ(answer.body, metadataBody("a", 2500, "1000B"));
    EXPECT_EQ(requestLinesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for a"},
                  {'W', "file sha1 changed, will recalculate block hashes: " + abs("a")},
                  {'D', "invalidated 5 redis keys for " + abs("a")},
                  {'I', "invalidated cached keys for " + abs("a")},
                  {'I', abs("a") + " is a new file, sending task to worker"},
                  {'D', "fillSha1sum: redis hgetall " + blockKey("a") + " ok"},
              }));
    std::vector<std::string> expectedKeys = neighbour;
    expectedKeys.push_back(statusKey("a"));
    expectedKeys.push_back(generationKey("a"));
    expectedKeys.push_back(leaseKey("a"));
    expectedKeys.push_back(digestKey("a"));
    std::sort(expectedKeys.begin(), expectedKeys.end());
    EXPECT_EQ(allKeys(), expectedKeys);
    EXPECT_EQ(getKey(digestKey("a")), referenceSha1(newContent));
    EXPECT_EQ(getKey(statusKey("a")), "working");

    // Right after, the file is unchanged and known.
    get("/kelm/a");
    std::vector<LogEntry> lines = requestLinesSinceMark();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], (LogEntry{'D', "file sha1 not changed: " + abs("a")}));
    EXPECT_EQ(lines[3], (LogEntry{'D', "file status is working"}));
}

TEST_F(Change, GlobCharactersInTheNameMatchOnlyTheFileItself) {
    root_.write("a*[b]?", "new");
    start(1000, 0);
    command({"SET", digestKey("a*[b]?"), "stale"});
    // Keys an unescaped pattern would match too, and one of a file named "a*[b]?_x".
    const std::vector<std::string> others = {abs("aXYbZ") + "_sha1", abs("ab!") + "_1000",
                                             abs("a*[b]?_x") + "_sha1"};
    for (const std::string& key : others) command({"SET", key, "kept"});

    Answer answer = get("/kelm/a%2A%5Bb%5D%3F");
    EXPECT_EQ(answer.body, metadataBody("a*[b]?", 3, "1000B"));
    std::vector<LogEntry> lines = requestLinesSinceMark();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], (LogEntry{'D', "invalidated 1 redis keys for " + abs("a*[b]?")}));
    for (const std::string& key : others) EXPECT_EQ(getKey(key), "kept") << key;
}

TEST_F(Change, AChangedFileIsHashedAnew) {
    const std::string v1 = std::string(1500, '1');
    const std::string v2 = std::string(1500, '2');
    root_.write("f", v1);
    start(1000, 1);
    get("/kelm/f");
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(v1));

    ASSERT_EQ(std::rename(root_.write("f.new", v2).c_str(), abs("f").c_str()), 0);
    // The worker may already have stored some blocks of the new content when the answer reads
    // them; a digest of the old content must never appear.
    std::string body = get("/kelm/f").body;
    for (const auto& [index, digest] : expectedHash(v2)) {
        const std::string quoted = "\"" + digest + "\"";
        if (const std::size_t at = body.find(quoted); at != std::string::npos)
            body.replace(at, quoted.size(), "\"pending\"");
    }
    EXPECT_EQ(body, metadataBody("f", 1500, "1000B"));
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(v2));
    EXPECT_EQ(getKey(digestKey("f")), referenceSha1(v2));
}

TEST_F(Change, AFileWhoseHashingFailedIsRetried) {
    const std::string content(2100, 'e');
    root_.write("f", content);
    start(1000, 1);
    command({"SET", digestKey("f"), referenceSha1(content)});
    command({"SET", statusKey("f"), "error"});
    command({"HSET", blockKey("f"), "1", referenceSha1(content.substr(1000, 1000))});

    get("/kelm/f");
    std::vector<LogEntry> lines = requestLinesSinceMark();
    EXPECT_EQ(lines, (std::vector<LogEntry>{
                         {'I', "user request kelm metadata for f"},
                         {'D', "file sha1 not changed: " + abs("f")},
                         {'D', abs("f") + " is not a new file"},
                         {'I', "file status was error, retry now"},
                         {'D', "fillSha1sum: redis hgetall " + blockKey("f") + " ok"},
                     }));
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(content));
}

TEST_F(Change, AnUnknownStatusIsReportedAndLeftAlone) {
    root_.write("f", std::string(10, 'u'));
    root_.write("next", "n");
    start(4, 1);
    command({"SET", digestKey("f"), referenceSha1(std::string(10, 'u'))});
    for (const std::string& value : {std::string("Working"), std::string("DONE"),
                                     std::string("unknown"), std::string(), std::string("\xff")}) {
        command({"SET", statusKey("f"), value});
        Answer answer = get("/kelm/f");
        EXPECT_EQ(answer.body, metadataBody("f", 10, "4B"));
        std::vector<LogEntry> lines = requestLinesSinceMark();
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[3], (LogEntry{'E', "Unexpected file status"}));
        EXPECT_EQ(getKey(statusKey("f")), value);
    }
    // No job was queued for f: a job queued after them is done while f has no digest at all.
    get("/kelm/next");
    ASSERT_TRUE(waitForValue(statusKey("next"), "done"));
    EXPECT_TRUE(hashOf(blockKey("f")).empty());
}

TEST_F(Change, AFileWorkingWithoutALiveJobIsQueuedAgainOnceNoJobHoldsItsLease) {
    const std::string content(1800, 'w');
    root_.write("f", content);
    const std::vector<LogEntry> working = {
        {'I', "user request kelm metadata for f"},
        {'D', "file sha1 not changed: " + abs("f")},
        {'D', abs("f") + " is not a new file"},
        {'D', "file status is working"},
        {'D', "fillSha1sum: redis hgetall " + blockKey("f") + " ok"},
    };
    std::vector<LogEntry> requeued = working;
    requeued.insert(requeued.begin() + 4,
                    LogEntry{'I', "file status is working but no job holds its lease, retry now"});

    // "working" with no record of any job: as a claim whose job is being queued right now
    // looks, so the file gets a moment of grace; a request after it queues the file.
    start(1000, 0);
    command({"SET", digestKey("f"), referenceSha1(content)});
    command({"SET", statusKey("f"), "working"});
    get("/kelm/f");
    EXPECT_EQ(linesSinceMark(), working);
    get("/kelm/f");
    EXPECT_EQ(linesSinceMark(), working);
    ASSERT_TRUE(waitUntilGone(leaseKey("f")));
    get("/kelm/f");
    EXPECT_EQ(linesSinceMark(), requeued);
    // Now this process has the job (no worker takes it): nothing is queued again.
    get("/kelm/f");
    EXPECT_EQ(linesSinceMark(), working);

    // The job was lost with that process. Its lease still holds for a while: nothing is queued
    // until it runs out; then the file is queued again and hashed.
    server_.reset();
    start(1000, 1);
    ASSERT_TRUE(getKey(leaseKey("f")).has_value());
    get("/kelm/f");
    EXPECT_EQ(linesSinceMark(), working);
    ASSERT_TRUE(waitUntilGone(leaseKey("f")));
    get("/kelm/f");
    std::vector<LogEntry> lines = requestLinesSinceMark();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[4], requeued[4]);
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(content));
}

TEST_F(Change, SimultaneousFirstRequestsQueueExactlyOneJob) {
    root_.write("f", std::string(5000, 's'));
    start(1000, 0);
    constexpr int requests = 20;
    std::vector<Answer> answers(requests);
    simultaneously(requests, [&](int i) { answers[static_cast<std::size_t>(i)] = get("/kelm/f"); });
    for (const Answer& answer : answers) EXPECT_EQ(answer.body, metadataBody("f", 5000, "1000B"));
    int newFile = 0, working = 0, requeued = 0;
    for (const LogEntry& line : linesSinceMark()) {
        if (line.message == abs("f") + " is a new file, sending task to worker") ++newFile;
        if (line.message == "file status is working") ++working;
        if (line.message.starts_with("file status is working but")) ++requeued;
    }
    EXPECT_EQ(newFile, 1);
    EXPECT_EQ(working, requests - 1);
    EXPECT_EQ(requeued, 0);
}

// A job running over the old content when the file changes: the change makes it stale, and it
// stores nothing after that. The proxy holds the worker at block 2, after blocks 0 and 1
// were stored, while the file is replaced and requested again.
TEST_F(Change, AJobOfTheOldContentStoresNothingAfterTheChange) {
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    const std::string v1 = "AAAABBBBCCCCDDDD";
    const std::string v2 = "aaaabbbbccccdddd";
    root_.write("f", v1);
    options_.blockSize = 4;  // for the key names, before start() sets it
    proxy.hold(workerAtBlock(blockKey("f"), "2"));
    startBehind(proxy, 4);

    get("/kelm/f");
    ASSERT_TRUE(proxy.waitUntilHeld());
    EXPECT_EQ(hashOf(blockKey("f")).size(), 2u);
    // Replaced, not rewritten: the worker's open descriptor still reads the old bytes.
    ASSERT_EQ(std::rename(root_.write("f.new", v2).c_str(), abs("f").c_str()), 0);
    Answer answer = get("/kelm/f");
    EXPECT_EQ(answer.body, metadataBody("f", 16, "4B"));
    std::vector<LogEntry> lines = requestLinesSinceMark();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogEntry{'D', "invalidated 3 redis keys for " + abs("f")}),
              lines.end())
        << ::testing::PrintToString(lines);

    proxy.release();
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(v2));
    EXPECT_EQ(get("/kelm/f").body,
              metadataBody("f", 16, "4B",
                           {{0, referenceSha1("aaaa")}, {1, referenceSha1("bbbb")},
                            {2, referenceSha1("cccc")}, {3, referenceSha1("dddd")}}));
}

// The invalidation of a changed file fences off the file's jobs before it looks for the keys. A
// job holding the current generation through a SCAN of many steps could otherwise create the
// block-digest hash behind the SCAN's cursor, where the DEL never finds it. Here the job's store
// of block 1 (its block already read and its file checked) is held until the SCAN has begun:
// it must be refused, and the DEL then counts the file's own three keys.
TEST_F(Change, AJobWritesNothingOnceTheInvalidationHasBegun) {
    redis_ = std::make_unique<RedisServer>();
    // Keys of nobody's, so that the SCAN takes several steps.
    command({"EVAL", "for i = 1, 5000 do redis.call('SET', 'other:' .. i, 'x') end", "0"});
    HoldingRedisProxy proxy(redis_->port());
    const std::string v1 = "AAAABBBBCCCCDDDD";
    const std::string v2 = "aaaabbbbccccdddd";
    root_.write("f", v1);
    options_.blockSize = 4;  // for the key names, before the start sets it
    const std::string digest1 = referenceSha1(v1.substr(4, 4));
    const std::size_t store = proxy.holdAlso([&](const std::vector<std::string>& args) {
        return !args.empty() && (args[0] == "EVALSHA" || args[0] == "EVAL") &&
               std::find(args.begin(), args.end(), digest1) != args.end();
    });
    startBehind(proxy, 4);

    get("/kelm/f");
    ASSERT_TRUE(proxy.waitUntilHeld(store));
    ASSERT_EQ(std::rename(root_.write("f.new", v2).c_str(), abs("f").c_str()), 0);
    const std::size_t scan = proxy.holdAlso([](const std::vector<std::string>& args) {
        return args.size() >= 2 && args[0] == "SCAN" && args[1] != "0";
    });
    // Answered once the SCAN goes on: the new job may have stored blocks of v2 by then.
    std::thread changed([&] { EXPECT_GE(checkMetadata(get("/kelm/f").body, "f", v2, 4), 0); });
    ASSERT_TRUE(proxy.waitUntilHeld(scan));
    proxy.release(store);
    EXPECT_TRUE(server_->waitForLog("fileWorker-1 dropped stale job for " + abs("f") + "\n"))
        << server_->log();
    proxy.release(scan);
    changed.join();

    std::vector<LogEntry> lines = requestLinesSinceMark();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogEntry{'D', "invalidated 3 redis keys for " + abs("f")}),
              lines.end())
        << ::testing::PrintToString(lines);
    ASSERT_TRUE(waitForValue(statusKey("f"), "done"));
    EXPECT_EQ(hashOf(blockKey("f")), expectedHash(v2));
}

}  // namespace
}  // namespace kelm::test::metadata
