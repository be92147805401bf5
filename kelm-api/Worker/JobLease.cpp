#include "kelm-api/Worker/JobLease.hpp"

#include <utility>

#include "kelm-api/Config/JobRegistry.hpp"
#include "platform/redis/Pool.hpp"

namespace kelm::server {

JobLease::JobLease(const KelmRuntimeConfig& runtime, std::string statusKey,
                   std::uint64_t generation, RedisBackoff& backoff)
    : runtime_(runtime),
      statusKey_(std::move(statusKey)),
      generation_(generation),
      backoff_(backoff) {}

JobLease::~JobLease() {
    if (!runtime_.jobs) return;
    try {
        auto file = runtime_.jobs->lock(statusKey_);
        runtime_.jobs->finished(file, generation_);
    } catch (...) {
        // Only allocation can fail here; the registry then keeps one job too many for the
        // file, which makes the handler trust a job that no longer runs.
    }
}

redis::Reply JobLease::send(std::initializer_list<std::string_view> argv) {
    try {
        redis::Reply reply = runtime_.redisConn->command(argv);
        backoff_.replied();
        return reply;
    } catch (const redis::RedisTransportError&) {
        backoff_.transportFailed();
        throw;
    }
}

redis::Reply JobLease::read(std::initializer_list<std::string_view> argv) {
    backoff_.beforeCommand();
    return send(argv);
}

bool JobLease::stillCurrent() {
    if (stale_ || !runtime_.jobs) return !stale_;
    auto file = runtime_.jobs->lock(statusKey_);
    stale_ = !runtime_.jobs->isCurrent(file, generation_);
    return !stale_;
}

std::optional<redis::Reply> JobLease::write(std::initializer_list<std::string_view> argv) {
    if (stale_) return std::nullopt;
    // The pause is made before the lock: the handler waits for the same lock.
    backoff_.beforeCommand();
    if (!runtime_.jobs) return send(argv);
    auto file = runtime_.jobs->lock(statusKey_);
    if (!runtime_.jobs->isCurrent(file, generation_)) {
        stale_ = true;
        return std::nullopt;
    }
    return send(argv);
}

}  // namespace kelm::server
