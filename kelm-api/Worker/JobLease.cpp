/*
 * Sends one job's commands to Redis, each one waiting out the worker's back-off first and then
 * reporting to it whether a reply came. The fenced methods share stale_: once a store, finish,
 * lease renewal or withdrawal shows that the generation is no longer current, the later ones
 * return without a command, while read() does not look at the flag. begin() also settles mode_,
 * which store(), finish() and leave() use from then on.
 */
#include "kelm-api/Worker/JobLease.hpp"

#include <stdexcept>
#include <utility>

#include "kelm-api/Config/JobRegistry.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "platform/redis/Pool.hpp"

namespace kelm::server {

JobLease::JobLease(const KelmRuntimeConfig& runtime, const QueuedJob& job, RedisBackoff& backoff)
    : runtime_(runtime),
      statusKey_(fileStatusKeyOfJob(job.param)),
      hashKey_(blockHashKeyOfJob(job.param)),
      tag_(job.tag),
      generation_(job.generation),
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

template <typename Command>
auto JobLease::withBackoff(Command command) {
    // Only a transport error lengthens the pause; any other exception passes through and leaves
    // the back-off as it was.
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

std::chrono::milliseconds JobLease::renewalDue() {
    const auto now = std::chrono::steady_clock::now();
    // With a lease of 30 s, for example, calls in the first 10 s after a renewal get zero, which
    // means not due.
    if (now - renewedAt_ < jobLeaseDuration() / 3) return std::chrono::milliseconds(0);
    renewedAt_ = now;
    return jobLeaseDuration();
}

std::optional<JobMode> JobLease::begin() {
    if (stale_) return std::nullopt;
    renewedAt_ = std::chrono::steady_clock::now();
    const auto mode = withBackoff([&] {
        return beginJob(*runtime_.redisConn, statusKey_, hashKey_, generation_,
                        jobLeaseDuration(), tag_);
    });
    if (!mode) throw std::runtime_error("redis start of " + statusKey_ + " failed: " + mode.error());
    // Two layers: the outer one fails when the script was refused, the inner one is empty when the
    // job is stale.
    if (!*mode) {
        stale_ = true;
        return std::nullopt;
    }
    mode_ = **mode;
    return mode_;
}

std::optional<BlockStoreReply> JobLease::store(std::string_view field, std::string_view digest) {
    if (stale_) return std::nullopt;
    auto reply = withBackoff([&] {
        return storeBlockDigest(*runtime_.redisConn, statusKey_, hashKey_, generation_,
                                renewalDue(), field, digest, tag_, mode_);
    });
    if (!reply) stale_ = true;
    return reply;
}

std::optional<redis::Reply> JobLease::finish(std::string_view status) {
    if (stale_) return std::nullopt;
    auto reply = withBackoff([&] {
        return finishJob(*runtime_.redisConn, statusKey_, hashKey_, generation_, status, tag_,
                         mode_);
    });
    if (!reply) stale_ = true;
    return reply;
}

void JobLease::leave() {
    if (stale_) return;
    const auto current = withBackoff([&] {
        // A job that never got through begin() still has JobMode::fresh, so it gives up its lease
        // and leaves the hash alone.
        if (mode_ == JobMode::check) {
            return withdrawJob(*runtime_.redisConn, statusKey_, hashKey_, generation_);
        }
        return renewJobLease(*runtime_.redisConn, statusKey_, generation_,
                             std::chrono::milliseconds(0));
    });
    stale_ = !current || !*current;
}

void JobLease::keepAlive() {
    if (stale_) return;
    const std::chrono::milliseconds lease = renewalDue();
    // Zero must not go further: passed to renewJobLease() it would give the lease back, as leave()
    // does. Returning here also skips the back-off pause.
    if (lease.count() == 0) return;
    const auto current = withBackoff(
        [&] { return renewJobLease(*runtime_.redisConn, statusKey_, generation_, lease); });
    if (!current) {
        throw std::runtime_error("redis lease of " + statusKey_ + " failed: " + current.error());
    }
    stale_ = !*current;
}

}  // namespace kelm::server
