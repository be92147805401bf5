// mkRuntimeConfig: the start-up record and the shared objects it creates.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {
namespace {

KelmConfig someConfig(bool verbose) {
    KelmConfig config = defaultConfig();
    config.host = "127.0.0.1";
    config.port = 18082;
    config.redisHost = "redis.example";
    config.redisPort = 6390;
    config.webRoot = "/srv/www";
    config.verbose = verbose;
    return config;
}

TEST(RuntimeConfig, PoolParameters) {
    const auto pool = configuredRedisPool(someConfig(false));
    EXPECT_EQ(pool->endpoint().host, "redis.example");
    EXPECT_EQ(pool->endpoint().port, 6390);
    EXPECT_EQ(pool->openConnections(), 0u);
    const redis::PoolSettings settings = defaultPoolSettings();
    EXPECT_EQ(settings.maxConnections, 50u);
    EXPECT_EQ(settings.idleTimeout.count(), 30.0);
    EXPECT_FALSE(settings.connectTimeout.has_value());
    EXPECT_EQ(settings.commandTimeout, std::chrono::seconds(10));
}

TEST(RuntimeConfig, StartUpRecordOpensNoConnection) {
    for (const bool verbose : {false, true}) {
        const KelmConfig config = someConfig(verbose);
        const KelmRuntimeConfig runtime = mkRuntimeConfig(config, {});
        EXPECT_EQ(runtime.config, config);
        EXPECT_TRUE(runtime.redisAvailable);
        ASSERT_NE(runtime.redisConn, nullptr);
        EXPECT_EQ(runtime.redisConn->endpoint().host, "redis.example");
        EXPECT_EQ(runtime.redisConn->endpoint().port, 6390);
        EXPECT_EQ(runtime.redisConn->openConnections(), 0u);
        ASSERT_NE(runtime.jobChan, nullptr);
        EXPECT_EQ(runtime.jobChan->size(), 0u);
        ASSERT_NE(runtime.jobs, nullptr);
        ASSERT_NE(runtime.logger, nullptr);
        EXPECT_EQ(runtime.logger->level(), verbose ? logging::Level::Debug : logging::Level::Info);
        EXPECT_EQ(runtime.logger->settings().bufferSize, 4096u);
        EXPECT_FALSE(runtime.logger->settings().netstrings);
    }
}

TEST(RuntimeConfig, LoggerReadsTheGivenEnvironment) {
    const env::Environment environment = {
        {"LOG_LEVEL", "Warn"}, {"LOG_BUFFER", "1"}, {"LOG_NETSTR", "True"}};
    // verbose is true, which alone would give Debug. The expected Warn shows that LOG_LEVEL wins
    // over the flag.
    const KelmRuntimeConfig runtime = mkRuntimeConfig(someConfig(true), environment);
    EXPECT_EQ(runtime.logger->level(), logging::Level::Warn);
    EXPECT_EQ(runtime.logger->settings().bufferSize, 1u);
    EXPECT_TRUE(runtime.logger->settings().netstrings);
}

TEST(RuntimeConfig, InvalidLoggerVariableFailsTheCreation) {
    try {
        // Level names are case-sensitive: "Warn" is accepted above, "debug" is refused.
        mkRuntimeConfig(someConfig(false), {{"LOG_LEVEL", "debug"}});
        FAIL() << "no failure for LOG_LEVEL=debug";
    } catch (const logging::LoggerSetupError& failure) {
        EXPECT_STREQ(failure.what(), "Invalid LOG_LEVEL");
    }
}

TEST(RuntimeConfig, CopiesShareTheObjectsOfOneCall) {
    const KelmRuntimeConfig first = mkRuntimeConfig(someConfig(false), {});
    const KelmRuntimeConfig copy = first;
    EXPECT_EQ(copy.redisConn, first.redisConn);
    EXPECT_EQ(copy.jobChan, first.jobChan);
    EXPECT_EQ(copy.logger, first.logger);
    EXPECT_EQ(copy.jobs, first.jobs);

    // first is still alive here, so its addresses cannot be reused and make distinct objects
    // compare equal.
    const KelmRuntimeConfig second = mkRuntimeConfig(someConfig(false), {});
    EXPECT_NE(second.redisConn, first.redisConn);
    EXPECT_NE(second.jobChan, first.jobChan);
    EXPECT_NE(second.logger, first.logger);
    EXPECT_NE(second.jobs, first.jobs);
}

}  // namespace
}  // namespace kelm::server
