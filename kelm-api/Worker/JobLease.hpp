// The Redis side of one queued job. Reads go straight to the pool; every write (a block's HSET,
// the final status SET) is sent only while the job's generation is still current, checked and
// sent under the file's lock in the job registry, so that a job superseded by an invalidation or
// a retry never writes again. All commands wait the worker's transport back-off first.
// Destroying the lease tells the registry that the job ended, however it ended.
// One per job, used by the worker's thread only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/Worker/RedisBackoff.hpp"
#include "platform/redis/Reply.hpp"

namespace kelm::server {

class JobLease {
public:
    // `statusKey` names the file in the registry. Without a registry every job is current.
    JobLease(const KelmRuntimeConfig& runtime, std::string statusKey, std::uint64_t generation,
             RedisBackoff& backoff);
    ~JobLease();
    JobLease(const JobLease&) = delete;
    JobLease& operator=(const JobLease&) = delete;

    // A command that writes nothing. Throws redis::RedisTransportError.
    redis::Reply read(std::initializer_list<std::string_view> argv);

    // A command that writes the job's keys, or nothing sent and nullopt when the job is stale
    // (then and ever after). Throws redis::RedisTransportError.
    std::optional<redis::Reply> write(std::initializer_list<std::string_view> argv);

    // Whether the job may still write, asked of the registry now; false ever after once stale.
    bool stillCurrent();

private:
    redis::Reply send(std::initializer_list<std::string_view> argv);

    const KelmRuntimeConfig& runtime_;
    std::string statusKey_;
    std::uint64_t generation_;
    RedisBackoff& backoff_;
    bool stale_ = false;
};

}  // namespace kelm::server
