// The Redis side of one running job: its reads, and its writes through the file's fence, so
// that a job whose generation has moved on (the file changed, or another server took it over)
// never writes again, on this server or any other (see DB/JobFence.hpp). While the job runs it
// keeps the file's lease: taken again when it begins, renewed with a write or by keepAlive()
// once a third of the lease has passed, given back when it ends. Its digests are stored under
// the job's content record line (Config/ContentRecord.hpp). Every command waits the worker's
// transport back-off first. Destroying the lease tells this process's job registry that the
// job ended, however it ended. One per job, used by the worker's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "kelm-api/Worker/RedisBackoff.hpp"
#include "platform/redis/Reply.hpp"

namespace kelm::server {

class JobLease {
public:
    JobLease(const KelmRuntimeConfig& runtime, const QueuedJob& job, RedisBackoff& backoff);
    ~JobLease();
    JobLease(const JobLease&) = delete;
    JobLease& operator=(const JobLease&) = delete;

    const std::string& statusKey() const { return statusKey_; }
    const std::string& hashKey() const { return hashKey_; }

    // A command that writes nothing. Throws redis::RedisTransportError.
    redis::Reply read(std::initializer_list<std::string_view> argv);

    // The job begins: takes the lease and settles the block-digest hash for the job's content.
    // nullopt when the job is stale. Throws redis::RedisTransportError, and std::runtime_error
    // when Redis refuses the script.
    std::optional<JobMode> begin();
    // Stores a block's digest (see storeBlockDigest); nullopt when the job is stale, then and
    // ever after. Throws redis::RedisTransportError.
    std::optional<BlockStoreReply> store(std::string_view field, std::string_view digest);
    // The final status; nullopt when the job is stale. Throws redis::RedisTransportError.
    std::optional<redis::Reply> finish(std::string_view status);
    // Gives the lease back without a status: the file is left to the next request. A job in
    // JobMode::check takes back every digest of the hash as well: they were never found to be
    // of the record's content. Throws redis::RedisTransportError.
    void leave();
    // Renews the lease when a third of it has passed since the last renewal (throws as
    // begin). Cheap otherwise: called for every chunk read.
    void keepAlive();

private:
    template <typename Command>
    auto withBackoff(Command command);
    std::chrono::milliseconds renewalDue();

    const KelmRuntimeConfig& runtime_;
    std::string statusKey_;
    std::string hashKey_;
    std::string tag_;
    std::uint64_t generation_;
    RedisBackoff& backoff_;
    JobMode mode_ = JobMode::fresh;
    std::chrono::steady_clock::time_point renewedAt_{};
    bool stale_ = false;
};

}  // namespace kelm::server
