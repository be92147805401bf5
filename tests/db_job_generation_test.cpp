// When a file's job gets a new generation, against a real redis-server: always for a new job;
// for a file left "working" only while it is still "working" and no job holds its lease; for a
// file "done" without its digests only while it is still "done", which becomes "working" in the
// same step. A job that ends between a request's read of the status and this step leaves the
// file as it ended it: a finished file is never queued again for a lease it gave back.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "platform/redis/Pool.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/worker_fixture.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view statusKey = "/srv/f.iso_2097152_status";

class JobGeneration : public ::testing::Test {
protected:
    std::optional<std::string> get(std::string_view key) {
        const redis::Reply reply = redis.client().command({"GET", key});
        if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
        return std::string(reply.str());
    }

    test::RedisServer redis;
    KelmRuntimeConfig runtime = workerRuntime(redis.port(), 0, std::make_shared<CapturedLog>());
};

TEST_F(JobGeneration, ANewGenerationOnlyWhileTheStatusIsWhatTheRuleAsksFor) {
    struct Case {
        std::string name;
        LeaseRule rule;
        std::optional<std::string> status;
        bool leaseHeld;
        bool generationKnown;
        bool given;                       // a new generation, its lease taken
        std::optional<std::string> after;  // the status then
    };
    const std::vector<Case> cases = {
        {"a new job, whatever the status", LeaseRule::always, "done", true, true, true, "done"},
        {"working, its lease held", LeaseRule::whenLeaseGone, "working", true, true, false,
         "working"},
        {"working, its lease gone", LeaseRule::whenLeaseGone, "working", false, true, true,
         "working"},
        {"done by the time the lease was found gone", LeaseRule::whenLeaseGone, "done", false,
         true, false, "done"},
        {"error by the time the lease was found gone", LeaseRule::whenLeaseGone, "error", false,
         true, false, "error"},
        {"gone by the time the lease was found gone", LeaseRule::whenLeaseGone, std::nullopt,
         false, true, false, std::nullopt},
        {"done without its digests", LeaseRule::whenDone, "done", false, true, true, "working"},
        {"working again by the time it was found done", LeaseRule::whenDone, "working", false,
         true, false, "working"},
    };
    const std::string generationKey = jobGenerationKey(statusKey);
    const std::string leaseKey = jobLeaseKey(statusKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redis.client().command({"FLUSHALL"});
        if (c.status) redis.client().command({"SET", statusKey, *c.status});
        if (c.generationKnown) redis.client().command({"SET", generationKey, "41"});
        if (c.leaseHeld) redis.client().command({"SET", leaseKey, "41", "PX", "60000"});

        const auto generation = newJobGeneration(runtime, statusKey, c.rule);

        ASSERT_TRUE(generation) << generation.error();
        EXPECT_EQ(generation->has_value(), c.given);
        if (c.given) {
            EXPECT_EQ(**generation, 42u);
            EXPECT_EQ(get(leaseKey), "42");
        } else {
            EXPECT_EQ(get(generationKey), "41");
        }
        EXPECT_EQ(get(statusKey), c.after);
    }
}

}  // namespace
}  // namespace kelm::server
