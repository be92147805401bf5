// The run-time record handed to every part: the effective configuration and the resources
// that all threads share (Redis pool, job channel, logger, job registry). Start-up makes one
// before its Redis check, with the placeholder pool, for its own log lines, and the final one
// after it, with the pool of the mode; the final record is handed by value to the workers and
// the routes and never changed. Every copy refers to the same shared objects, which are safe for
// concurrent use and live until the process ends.
//
// After start-up the process's working directory is the web root (config.webRoot, entered just
// before serving): the static files and the metadata route's paths resolve against it, and
// nothing changes it while requests are served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kelm-api/Config/FileIdentity.hpp"
#include "kelm-api/Config/KelmConfig.hpp"
#include "kelm-api/Config/LoggerSettings.hpp"
#include "lib/kelm/Types/FillBlockParam.hpp"
#include "platform/chan/Channel.hpp"
#include "platform/env/Environment.hpp"
#include "platform/log/Logger.hpp"
#include "platform/redis/Pool.hpp"

namespace kelm::server {

class JobRegistry;

// A job on the channel: the worker's FillBlockParam, the generation of its file under which it
// was queued (see JobRegistry), and what the request that queued it saw of the file: the
// identity of the descriptor it read (or the status it read, for a file it does not read) and
// the content record line the job's digests are stored under (see ContentRecord.hpp). The job
// hashes only a file of that very identity.
struct QueuedJob {
    FillBlockParam param;
    std::uint64_t generation = 0;
    FileIdentity identity;
    std::string tag;
};

using JobChannel = Channel<QueuedJob>;

struct KelmRuntimeConfig {
    KelmConfig config;
    std::shared_ptr<redis::Pool> redisConn;
    bool redisAvailable = false;
    std::shared_ptr<JobChannel> jobChan;
    std::shared_ptr<logging::Logger> logger;
    std::shared_ptr<JobRegistry> jobs;
    // This host in the content records of files of 100 MiB or more (KELM_HOST_ID, or the
    // host's name and machine id), and the id of the machine it runs on (empty: unknown), read
    // whatever the host id is. Both as record words (ContentRecord.hpp).
    std::string hostId;
    std::string machineId;
};

// A pool for the configured Redis (config.redisHost, config.redisPort) with defaultPoolSettings.
// It opens no connection until a command borrows one.
std::shared_ptr<redis::Pool> configuredRedisPool(const KelmConfig& config);

// The pool settings of every pool of the system: at most 50 connections, each closed after 30 s
// idle.
redis::PoolSettings defaultPoolSettings();

// Creates the placeholder pool (configuredRedisPool: no connection yet), an empty job channel,
// the job registry, the host and machine ids and the logger (Info, or Debug with `verbose`),
// which reads its environment variables now.
// redisAvailable is true. Throws logging::LoggerSetupError for an invalid logger variable.
KelmRuntimeConfig mkRuntimeConfig(const KelmConfig& config, const env::Environment& environment);

}  // namespace kelm::server
