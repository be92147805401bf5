/*
 * Runs one job's Redis commands, pausing first after a transport failure and refusing writes once
 * the job is stale. Reads go to the connection without the fence; writes and renewals carry the
 * status key and generation, and their answer decides the stale flag. Writes and keepAlive share
 * one renewal clock, so whichever comes first when a renewal is due makes it.
 */
#include "kelm-api/Worker/JobLease.hpp"

#include <stdexcept>
#include <utility>

#include "kelm-api/Config/JobRegistry.hpp"
#include "kelm-api/DB/JobFence.hpp"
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
        runtime_.jobs->finished(statusKey_, generation_);
    } catch (...) {
        // Nothing allocates there; the registry would keep the job as outstanding, which only
        // delays a re-queue of the file by this process until its next job of the file.
    }
}

// Only a transport failure lengthens the pause; a command that returns, even with an error reply,
// clears it. Other exceptions leave it unchanged.
template <typename Command>
auto JobLease::withBackoff(Command command) {
    backoff_.beforeCommand();
    try {
        auto result = command();
        backoff_.replied();
        return result;
    } catch (const redis::RedisTransportError&) {
        backoff_.transportFailed();
        throw;
    }
}

redis::Reply JobLease::read(std::initializer_list<std::string_view> argv) {
    return withBackoff([&] { return runtime_.redisConn->command(argv); });
}

// Zero means no renewal is due. With a lease of, say, 30 s, 9 s since the last renewal gives zero
// and 10 s gives the full 30 s. The clock is stamped here, before the command goes out, so call
// this only when the result will be used to renew.
std::chrono::milliseconds JobLease::renewalDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - renewedAt_ < jobLeaseDuration() / 3) return std::chrono::milliseconds(0);
    renewedAt_ = now;
    return jobLeaseDuration();
}

std::optional<redis::Reply> JobLease::write(std::string_view command, std::string_view key,
                                            std::initializer_list<std::string_view> args) {
    if (stale_) return std::nullopt;
    // renewalDue() runs inside the lambda, after the back-off pause, so time spent pausing counts
    // towards the renewal.
    auto reply = withBackoff([&] {
        return fencedWrite(*runtime_.redisConn, statusKey_, generation_, renewalDue(), command,
                           key, std::span<const std::string_view>(args.begin(), args.size()));
    });
    if (!reply) stale_ = true;
    return reply;
}

void JobLease::renew(std::chrono::milliseconds lease) {
    const auto current = withBackoff(
        [&] { return renewJobLease(*runtime_.redisConn, statusKey_, generation_, lease); });
    // An error leaves stale_ as it was; the pause is already cleared, because the command
    // returned.
    if (!current) {
        throw std::runtime_error("redis lease of " + statusKey_ + " failed: " + current.error());
    }
    stale_ = !*current;
}

bool JobLease::stillCurrent() {
    if (stale_) return false;
    renewedAt_ = std::chrono::steady_clock::now();
    renew(jobLeaseDuration());
    return !stale_;
}

void JobLease::keepAlive() {
    if (stale_) return;
    const std::chrono::milliseconds lease = renewalDue();
    if (lease.count() > 0) renew(lease);
}

}  // namespace kelm::server
