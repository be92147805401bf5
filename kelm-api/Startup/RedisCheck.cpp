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
        auto pool = configuredRedisPool(config);
        // The check's own bound covers connecting and the reply; a server that never answers
        // fails it with "timed out after 5 s".
        pool->command({"PING"}, checkTimeout);
        return pool;
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace kelm::server
