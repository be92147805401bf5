// The single start-up check of Redis.
#include <chrono>
#include <exception>

#include "kelm-api/Startup/Startup.hpp"

namespace kelm::server {
namespace {

constexpr std::chrono::seconds checkTimeout{5};

}  // namespace

std::expected<std::shared_ptr<redis::Pool>, std::string> connectRedisChecked(const KelmConfig& config) {
    try {
        redis::PoolSettings settings = defaultPoolSettings();
        settings.connectTimeout = checkTimeout;
        auto pool = std::make_shared<redis::Pool>(redis::Endpoint{config.redisHost, config.redisPort},
                                                  settings);
        // Only the check waits a bounded time for its reply; later commands wait for theirs.
        pool->command({"PING"}, checkTimeout);
        return pool;
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace kelm::server
