// The file-worker pool: threads that take jobs from the runtime record's job channel, one at a
// time each, hash the job's file into its block-digest hash and record the file's final status.
// Start-up calls startFileWorkers once, in Redis mode; the threads run until the process ends
// and nothing stops or joins them. A failed job never ends its worker: the worker logs it, marks
// the file "error" when Redis answers, and takes the next job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/Worker/RedisBackoff.hpp"
#include "lib/kelm/Types/FileStatus.hpp"

namespace kelm::server {

// FileStatusDone when every block result is true (also for none), else FileStatusError. Pure.
FileStatus jobStatus(const std::vector<bool>& results);

// What a worker keeps from one job to the next.
struct FileWorkerState {
    std::string name;  // "fileWorker-" and the worker's number; only shown in log lines
    RedisBackoff backoff;
};

// One job from "working on" to its last line, in the calling thread: opens the file, hashes its
// missing blocks, closes it, sets the status key and logs the outcome. Catches every failure of
// the job (file, read, Redis): logs "<name> failed on <path>: <reason>" and sets "error" when
// Redis answers. A job that turns stale stops writing and logs one Debug line. A file that is
// not, or no longer, the one the job was queued for (its identity differs when it is opened or
// after a block is read) gets nothing more written, not even a status: the lease is given back
// so that the next request queues the file as it is then. However the job ends, the registry
// learns that it ended.
void runFileJob(FileWorkerState& worker, const KelmRuntimeConfig& runtime, const QueuedJob& job);

// The loop of worker `number`: "is waiting for jobs...", the next job, runFileJob; for ever.
[[noreturn]] void fileWorker(std::int64_t number, const KelmRuntimeConfig& runtime);

// Logs "creating N file worker(s)", then starts workers 1..N in order and returns without
// waiting for them. When N < 1 it starts none and logs one Warn line saying so: files are
// queued but never hashed. A thread that the system refuses is logged at Error and no
// further one is tried; the workers started keep running.
void startFileWorkers(const KelmRuntimeConfig& runtime);

}  // namespace kelm::server
