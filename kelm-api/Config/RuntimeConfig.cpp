#include "kelm-api/Config/RuntimeConfig.hpp"

#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/JobRegistry.hpp"

namespace kelm::server {

redis::PoolSettings defaultPoolSettings() {
    redis::PoolSettings settings;
    settings.maxConnections = 50;
    settings.idleTimeout = std::chrono::duration<double>(30.0);
    // A Redis that stops answering fails each command after 10 s, connecting and waiting for
    // a free connection included, instead of holding the request or worker for ever.
    settings.connectTimeout = std::nullopt;
    settings.commandTimeout = std::chrono::seconds(10);
    return settings;
}

std::shared_ptr<redis::Pool> configuredRedisPool(const KelmConfig& config) {
    // The pool connects lazily: a missing Redis server shows only when a command borrows one.
    return std::make_shared<redis::Pool>(redis::Endpoint{config.redisHost, config.redisPort},
                                         defaultPoolSettings());
}

KelmRuntimeConfig mkRuntimeConfig(const KelmConfig& config, const env::Environment& environment) {
    auto pool = configuredRedisPool(config);
    auto jobChan = std::make_shared<JobChannel>();
    auto jobs = std::make_shared<JobRegistry>();
    auto logger = std::make_shared<logging::Logger>(
        config.verbose ? verboseLoggerSettings() : defaultLoggerSettings(), environment);
    std::string machineId = machineIdOf();
    std::string hostId = hostIdOf(env::lookup(environment, "KELM_HOST_ID"), machineId);
    return KelmRuntimeConfig{
        .config = config,
        .redisConn = std::move(pool),
        .redisAvailable = true,
        .jobChan = std::move(jobChan),
        .logger = std::move(logger),
        .jobs = std::move(jobs),
        .hostId = std::move(hostId),
        .machineId = std::move(machineId),
    };
}

}  // namespace kelm::server
