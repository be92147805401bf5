// Claiming a file's status key and queuing the file for the workers.
#include <string>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "lib/kelm/Types/FileStatus.hpp"

namespace kelm::server {

namespace {

// Writes the job, tagged with the file's current generation. The caller holds the file's lock,
// so no invalidation can come between the tag and the write.
void sendFillBlockTask(const KelmRuntimeConfig& runtime, JobRegistry::FileLock& lock,
                       const RequestedFile& file, std::int64_t blockSize,
                       const std::vector<BlockRange>& blocks) {
    const std::uint64_t generation = runtime.jobs->enqueue(lock);
    runtime.jobChan->write(
        QueuedJob{FillBlockParam{file.absPath, blockSize, file.fileSize, blocks}, generation});
}

}  // namespace

ClaimOutcome claimFileStatus(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                             std::int64_t blockSize) {
    return insertIfNotExist(runtime, fileStatusKey(file.absPath, blockSize),
                            fileStatusToBytes(FileStatusWorking));
}

StepResult dispatchClaimedFile(const KelmRuntimeConfig& runtime, JobRegistry::FileLock& lock,
                               const RequestedFile& file, std::int64_t blockSize,
                               const std::vector<BlockRange>& blocks, const ClaimOutcome& claim) {
    if (!claim) return std::unexpected(claim.error());
    if (*claim) {
        logInfo(runtime, file.absPathText + " is a new file, sending task to worker");
        sendFillBlockTask(runtime, lock, file, blockSize, blocks);
        return {};
    }

    logDebug(*runtime.logger, file.absPathText + " is not a new file");
    const std::string statusKey = fileStatusKey(file.absPath, blockSize);
    auto stored = redisGet(runtime, statusKey);
    if (!stored) return std::unexpected(std::string("get old file status failed"));
    if (!stored->has_value()) {
        logError(runtime, "Unexpected file status");
        return {};
    }
    switch (parseFileStatus(**stored)) {
        case FileStatusWorking:
            logDebug(*runtime.logger, "file status is working");
            // A job lost with an earlier process, or with a worker that died, would leave the
            // file "working" for good.
            if (!runtime.jobs->hasCurrentJob(lock)) {
                logInfo(runtime, "file status is working but no job is queued, retry now");
                sendFillBlockTask(runtime, lock, file, blockSize, blocks);
            }
            return {};
        case FileStatusDone:
            logDebug(*runtime.logger, "file status is done");
            return {};
        case FileStatusError:
            logInfo(runtime, "file status was error, retry now");
            if (!redisSet(runtime, statusKey, fileStatusToBytes(FileStatusWorking))) {
                return std::unexpected(std::string("set file status to working failed"));
            }
            runtime.jobs->supersede(lock);
            sendFillBlockTask(runtime, lock, file, blockSize, blocks);
            return {};
        case FileStatusUnknown:
            break;
    }
    logError(runtime, "Unexpected file status");
    return {};
}

StepResult claimAndDispatchLargeFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                                     std::int64_t blockSize,
                                     const std::vector<BlockRange>& blocks) {
    logDebug(*runtime.logger, "file sha1 is not checked for large files");
    auto lock = runtime.jobs->lock(fileStatusKey(file.absPath, blockSize));
    const ClaimOutcome claim = claimFileStatus(runtime, file, blockSize);
    return dispatchClaimedFile(runtime, lock, file, blockSize, blocks, claim);
}

}  // namespace kelm::server
