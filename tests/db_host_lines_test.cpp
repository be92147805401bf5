// The scripts that add a host's line to a large file's content record, against a real
// redis-server: the line joins as the newest, and of the lines only the newest maxHostLines are
// kept, in the same step, however long the record was.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "platform/redis/Pool.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/worker_fixture.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view hashKey = "/srv/f.iso_2097152";
constexpr std::string_view statusKey = "/srv/f.iso_2097152_status";

// The line of host number `n` (all of one file's identity, as copies of one machine's).
std::string lineOf(int n) {
    return hostEntry("host-" + std::to_string(n), "m" + std::to_string(n),
                     FileIdentity{7, 99, 200 * 1048576, 1'700'000'000'000000000, 1'700'000'001'000000000});
}

// The record holding the lines of hosts first..last, the oldest first.
std::string recordOf(int first, int last) {
    std::string record;
    for (int n = first; n <= last; ++n) record += (record.empty() ? "" : "\n") + lineOf(n);
    return record;
}

class HostLines : public ::testing::Test {
protected:
    void setRecord(const std::string& record) {
        redis.client().command({"HSET", hashKey, "0", std::string(40, 'a'), contentField, record});
    }
    std::string record() {
        return std::string(redis.client().command({"HGET", hashKey, contentField}).str());
    }

    test::RedisServer redis;
    KelmRuntimeConfig runtime = workerRuntime(redis.port(), 0, std::make_shared<CapturedLog>());
};

TEST_F(HostLines, ACopysLineJoinsAsTheNewestAndTheOldestBeyondTheLimitGo) {
    constexpr int limit = static_cast<int>(maxHostLines);
    setRecord(lineOf(0));
    for (int n = 1; n <= limit + 8; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(vouchAsCopy(runtime, hashKey, lineOf(n - 1), lineOf(n)), true);
        EXPECT_EQ(record(), recordOf(std::max(0, n - limit + 1), n));
    }
    // A line the record holds already is not added twice, and drops nothing.
    ASSERT_EQ(vouchAsCopy(runtime, hashKey, lineOf(limit + 8), lineOf(limit)), true);
    EXPECT_EQ(record(), recordOf(9, limit + 8));
    // A line copied that is gone (dropped meanwhile) vouches for nothing.
    EXPECT_EQ(vouchAsCopy(runtime, hashKey, lineOf(0), lineOf(100)), false);
    EXPECT_EQ(record(), recordOf(9, limit + 8));
}

TEST_F(HostLines, ALongRecordOfAnEarlierVersionIsCutToTheLimitByTheNextLine) {
    constexpr int limit = static_cast<int>(maxHostLines);
    setRecord(recordOf(1, 10'000));
    ASSERT_EQ(vouchAsCopy(runtime, hashKey, lineOf(5), lineOf(10'001)), true);
    EXPECT_EQ(record(), recordOf(10'001 - limit + 1, 10'001));
}

TEST_F(HostLines, AVerifyingJobsLineJoinsTheSameWay) {
    constexpr int limit = static_cast<int>(maxHostLines);
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"a full record", recordOf(1, limit), recordOf(2, limit) + "\n" + lineOf(100)},
        {"one line", lineOf(1), lineOf(1) + "\n" + lineOf(100)},
        {"a record cleared by a block that differed", "", lineOf(100)},
    };
    std::uint64_t generation = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRecord(c.before);
        ++generation;
        redis.client().command({"SET", jobGenerationKey(statusKey), std::to_string(generation)});
        const auto reply = finishJob(*runtime.redisConn, statusKey, hashKey, generation, "done",
                                     lineOf(100), JobMode::verify);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(record(), c.after);
    }
}

}  // namespace
}  // namespace kelm::server
