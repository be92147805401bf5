#include "kelm-api/Worker/Worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/Worker/BlockReader.hpp"
#include "kelm-api/Worker/FillBlocks.hpp"
#include "kelm-api/Worker/JobLease.hpp"
#include "lib/kelm/Lib/SizeText.hpp"
#include "platform/io/Stderr.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "lib/kelm/Utils/Utils.hpp"

namespace kelm::server {
namespace {

std::string workerName(std::int64_t number) { return "fileWorker-" + tshow(number); }

void logStale(const FileWorkerState& worker, const KelmRuntimeConfig& runtime,
              const FillBlockParam& job) {
    logDebug(*runtime.logger, worker.name + " dropped stale job for " + job.filePath);
}

// The file at the job's path is not the one its request saw (replaced, written, or not there
// the same way any more, or its bytes are not the content of the job's record): nothing more is
// stored, and the lease goes back at once, so that the next request finds the file "working"
// with no job and queues it as it is then.
void leaveChangedFile(const FileWorkerState& worker, const KelmRuntimeConfig& runtime,
                      const FillBlockParam& job, JobLease& lease) {
    logInfo(runtime, worker.name + " found " + job.filePath +
                         " changed since it was queued, leaving it to the next request");
    lease.leave();
}

// A job that failed: the file is closed already. Marks it "error" so that the next request
// queues it again; when Redis does not answer that either, the status stays "working" and a
// request queues the file again once the job's lease has run out.
void failJob(const FileWorkerState& worker, const KelmRuntimeConfig& runtime,
             const FillBlockParam& job, JobLease& lease, std::string_view reason) {
    logError(runtime, worker.name + " failed on " + job.filePath + ": " + std::string(reason));
    try {
        const auto reply = lease.finish(fileStatusToBytes(FileStatusError));
        if (!reply) logStale(worker, runtime, job);
    } catch (...) {
        // Nothing more to do for this job: the pause before the next command is set.
    }
}

using io::writeStderr;

// The thread boundary: an exception escaping a std::thread would end the whole process.
void workerThread(std::int64_t number, KelmRuntimeConfig runtime) {
    try {
        fileWorker(number, runtime);
    } catch (const std::exception& failure) {
        writeStderr(workerName(number) + " ended: " + failure.what() + "\n");
    } catch (...) {
        writeStderr(workerName(number) + " ended: unknown exception\n");
    }
}

}  // namespace

FileStatus jobStatus(const std::vector<bool>& results) {
    return std::ranges::all_of(results, [](bool good) { return good; }) ? FileStatusDone
                                                                          : FileStatusError;
}

void runFileJob(FileWorkerState& worker, const KelmRuntimeConfig& runtime, const QueuedJob& job) {
    const FillBlockParam& param = job.param;
    JobLease lease(runtime, job, worker.backoff);
    try {
        logInfo(runtime, worker.name + " working on " + param.filePath);
        FillOutcome outcome;
        {
            const io::UniqueFd file = openBlockFile(param.filePath);
            if (descriptorIdentity(file.get(), param.filePath) != job.identity) {
                outcome.kind = FillOutcome::changed;
            } else if (const std::optional<JobMode> mode = lease.begin()) {
                outcome = fillBlocks(runtime, job, file.get(), lease, *mode);
            } else {  // superseded while it waited in the channel, or taken over
                outcome.kind = FillOutcome::stale;
            }
        }  // closed before the status is written
        if (outcome.kind == FillOutcome::changed) {
            leaveChangedFile(worker, runtime, param, lease);
            return;
        }
        if (outcome.kind == FillOutcome::stale) {
            logStale(worker, runtime, param);
            return;
        }
        const std::string_view status = fileStatusToBytes(jobStatus(outcome.results));
        const auto reply = lease.finish(status);
        if (!reply) {
            logStale(worker, runtime, param);
            return;
        }
        if (!redis::readStatus(reply->view())) {  // its text is not looked at
            logError(runtime, "Set file status failed: " + redis::printReply(reply->view()));
            return;
        }
        logDebug(*runtime.logger,
                 "Set file status to " + std::string(status) + " for " + param.filePath);
        logInfo(runtime, worker.name + " done for " + param.filePath + ", " +
                             formatFileSize(param.fileSize) + ", " +
                             tshow(param.blockList.size()) + " blocks");
    } catch (const std::exception& failure) {
        failJob(worker, runtime, param, lease, failure.what());
    } catch (...) {
        failJob(worker, runtime, param, lease, "unknown exception");
    }
}

void fileWorker(std::int64_t number, const KelmRuntimeConfig& runtime) {
    FileWorkerState worker{workerName(number), RedisBackoff{}};
    for (;;) {
        logInfo(runtime, worker.name + " is waiting for jobs...");
        const QueuedJob job = runtime.jobChan->read();
        runFileJob(worker, runtime, job);
    }
}

void startFileWorkers(const KelmRuntimeConfig& runtime) {
    const std::int64_t count = runtime.config.fileWorkerCount;
    logInfo(runtime, "creating " + tshow(count) + " file worker(s)");
    if (count < 1) {
        // Taken as given, but an operator must not wait for hashing that never comes.
        logWarn(runtime, "no file worker runs: files are queued but never hashed, and their "
                         "blocks stay \"pending\"");
        return;
    }
    for (std::int64_t number = 1; number <= count; ++number) {
        try {
            std::thread(workerThread, number, runtime).detach();
        } catch (const std::exception& failure) {
            logError(runtime, "cannot start " + workerName(number) + ": " + failure.what() +
                                  "; running " + tshow(number - 1) +
                                  " file worker(s)");
            return;
        }
        if (number == count) break;  // no ++ past the largest count
    }
}

}  // namespace kelm::server
