// The Redis side of one running job: its reads, and its writes through the file's fence, so
// that a job whose generation has moved on (the file changed, or another server took it over)
// never writes again, on this server or any other (see DB/JobFence.hpp). While the job runs it
// keeps the file's lease: taken again when it starts, renewed with a write or by keepAlive()
// once a third of the lease has passed. Every command waits the worker's transport back-off
// first. Destroying the lease tells this process's job registry that the job ended, however it
// ended. One per job, used by the worker's thread only.
#pragma once

#include <chrono>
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
    JobLease(const KelmRuntimeConfig& runtime, std::string statusKey, std::uint64_t generation,
             RedisBackoff& backoff);
    ~JobLease();
    JobLease(const JobLease&) = delete;
    JobLease& operator=(const JobLease&) = delete;

    // A command that writes nothing. Throws redis::RedisTransportError.
    redis::Reply read(std::initializer_list<std::string_view> argv);

    // `command key args...` when the job is still current, else nothing sent and nullopt (then
    // and ever after). Throws redis::RedisTransportError.
    std::optional<redis::Reply> write(std::string_view command, std::string_view key,
                                      std::initializer_list<std::string_view> args);

    // Takes the lease again (the job starts): false when the job is stale. Throws
    // redis::RedisTransportError, and std::runtime_error when Redis refuses the renewal.
    bool stillCurrent();
    // Renews the lease when a third of it has passed since the last renewal (throws as
    // stillCurrent). Cheap otherwise: called for every chunk read.
    void keepAlive();

private:
    void renew(std::chrono::milliseconds lease);
    template <typename Command>
    auto withBackoff(Command command);
    std::chrono::milliseconds renewalDue();

    const KelmRuntimeConfig& runtime_;
    std::string statusKey_;
    std::uint64_t generation_;
    RedisBackoff& backoff_;
    std::chrono::steady_clock::time_point renewedAt_{};
    bool stale_ = false;
};

}  // namespace kelm::server
