// The Redis side of who may hash a file, shared by every server on one Redis: each job of a
// file carries a generation, taken from the file's generation key when the job is queued, and
// holds the file's lease key (an expiry, renewed while the job runs). Every write of a job
// (a block's HSET, the final status SET, the "error" SET) goes through one Lua script that
// writes only while the file's generation is still the job's, so a job superseded by a change
// or a retry anywhere, or whose keys were deleted, writes nothing more, on whichever server it
// runs. Generation numbers never repeat for a file: a generation key that is gone starts again
// from the Redis server's clock in microseconds, far above any count that went before it.
// Any thread; a transport failure leaves as redis::RedisTransportError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/Reply.hpp"
#include "platform/redis/Script.hpp"

namespace kelm::server {

// Every Lua script the jobs of a file run, so that start-up can load them once and tell the
// operator when Redis refuses them.
std::vector<const redis::Script*> jobScripts();

// How long a lease lasts unless renewed; a running job renews it every third of that.
std::chrono::milliseconds jobLeaseDuration();

enum class LeaseRule {
    always,        // a new job of the file: the generation moves on, earlier jobs turn stale
    whenLeaseGone  // a file left "working": only when no job holds the lease any more
};

// The generation of a new job of the file of `statusKey`, its lease taken for it. Under
// LeaseRule::whenLeaseGone nothing when a lease is held, and also nothing for a file that no
// job was ever queued for: that may be a claim whose job is being queued right now, so the
// generation key is only started and the lease held for a second of grace; a request after
// that queues the file if no job has taken the lease.
// An error reply: its printed form, after an Error line
// "redis job generation of <statusKey> failed: <printed reply>".
std::expected<std::optional<std::uint64_t>, std::string> newJobGeneration(
    const KelmRuntimeConfig& runtime, std::string_view statusKey, LeaseRule rule);

// `command key args...` (HSET, SET) for the job of `generation`, sent only while that is the
// file's generation; renews the lease first when `renewLease` is not zero. nullopt when the
// job is stale; otherwise the command's reply (an error reply as a reply).
std::optional<redis::Reply> fencedWrite(redis::Pool& pool, std::string_view statusKey,
                                        std::uint64_t generation,
                                        std::chrono::milliseconds renewLease,
                                        std::string_view command, std::string_view key,
                                        std::span<const std::string_view> args);

// Renews the lease of the job of `generation`: false when the job is stale; an error reply
// printed.
std::expected<bool, std::string> renewJobLease(redis::Pool& pool, std::string_view statusKey,
                                               std::uint64_t generation,
                                               std::chrono::milliseconds lease);

}  // namespace kelm::server
