// Claiming a file's status key and queuing the file for the workers.
#include <string>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "lib/kelm/Types/FileStatus.hpp"

namespace kelm::server {

namespace {

// Writes the job of this generation and notes it as the file's current job here.
void sendFillBlockTask(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                       std::int64_t blockSize, const std::vector<BlockRange>& blocks,
                       std::uint64_t generation) {
    runtime.jobs->enqueued(file.statusKey, generation);
    runtime.jobChan->write(
        QueuedJob{FillBlockParam{file.absPath, blockSize, file.fileSize, blocks}, generation});
}

// A new job of the file: a new generation (earlier jobs turn stale), then the job.
StepResult queueNewJob(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                       std::int64_t blockSize, const std::vector<BlockRange>& blocks) {
    auto generation = newJobGeneration(runtime, file.statusKey, LeaseRule::always);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (*generation) sendFillBlockTask(runtime, file, blockSize, blocks, **generation);
    return {};
}

// "working": a job of this process is on it, or one that holds the file's lease elsewhere.
// Otherwise the job was lost (its server or worker died, or the job was queued before a
// restart) and the file is queued again.
StepResult requeueLostJob(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                          std::int64_t blockSize, const std::vector<BlockRange>& blocks) {
    if (runtime.jobs->hasCurrentJob(file.statusKey)) return {};
    auto generation = newJobGeneration(runtime, file.statusKey, LeaseRule::whenLeaseGone);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (!*generation) return {};
    logInfo(runtime, "file status is working but no job holds its lease, retry now");
    sendFillBlockTask(runtime, file, blockSize, blocks, **generation);
    return {};
}

}  // namespace

ClaimOutcome claimFileStatus(const KelmRuntimeConfig& runtime, const RequestedFile& file) {
    return insertIfNotExist(runtime, file.statusKey, fileStatusToBytes(FileStatusWorking));
}

StepResult dispatchClaimedFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                               std::int64_t blockSize, const std::vector<BlockRange>& blocks,
                               const ClaimOutcome& claim) {
    if (!claim) return std::unexpected(claim.error());
    if (*claim) {
        logInfo(runtime, file.absPathText + " is a new file, sending task to worker");
        return queueNewJob(runtime, file, blockSize, blocks);
    }

    logDebug(*runtime.logger, file.absPathText + " is not a new file");
    auto stored = redisGet(runtime, file.statusKey);
    if (!stored) return std::unexpected(std::string("get old file status failed"));
    if (!stored->has_value()) {
        logError(runtime, "Unexpected file status");
        return {};
    }
    switch (parseFileStatus(**stored)) {
        case FileStatusWorking:
            logDebug(*runtime.logger, "file status is working");
            return requeueLostJob(runtime, file, blockSize, blocks);
        case FileStatusDone:
            logDebug(*runtime.logger, "file status is done");
            return {};
        case FileStatusError:
            logInfo(runtime, "file status was error, retry now");
            if (!redisSet(runtime, file.statusKey, fileStatusToBytes(FileStatusWorking))) {
                return std::unexpected(std::string("set file status to working failed"));
            }
            return queueNewJob(runtime, file, blockSize, blocks);
        case FileStatusUnknown:
            break;
    }
    logError(runtime, "Unexpected file status");
    return {};
}

StepResult claimAndDispatchLargeFile(const KelmRuntimeConfig& runtime, MetadataMemory& memory,
                                     const RequestedFile& file, std::int64_t blockSize,
                                     const std::vector<BlockRange>& blocks) {
    logDebug(*runtime.logger, "file sha1 is not checked for large files");
    const auto claimAndRemember = [&]() -> StepResult {
        StepResult result =
            dispatchClaimedFile(runtime, file, blockSize, blocks, claimFileStatus(runtime, file));
        if (result) memory.largeFiles.remember(file.statusKey, file.identity);
        return result;
    };
    std::optional<FileIdentity> seen = memory.largeFiles.find(file.statusKey);
    if (seen == file.identity) return claimAndRemember();
    if (!seen) {
        // First seen here since start-up. A whole-file digest exists only for content hashed
        // while the file was under the limit: then it has grown since (or been replaced).
        auto stored = redisGet(runtime, fileSha1Key(file.absPath));
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!stored->has_value()) return claimAndRemember();
    }

    auto lock = runtime.jobs->lock(file.statusKey);
    // A request that held the lock just before may have taken this change already.
    if (memory.largeFiles.find(file.statusKey) == file.identity) return claimAndRemember();
    logWarn(runtime, "file changed since it was last claimed, will recalculate block hashes: " +
                         file.absPathText);
    StepResult result = dispatchClaimedFile(
        runtime, file, blockSize, blocks,
        invalidateCachedKeys(runtime, lock, file, blockSize, std::nullopt));
    if (result) memory.largeFiles.remember(file.statusKey, file.identity);
    return result;
}

}  // namespace kelm::server
