// Claiming a file's status key and queuing the file for the workers.
#include <string>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "lib/kelm/Types/FileStatus.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

namespace {

// Writes the job of this generation and notes it as the file's current job here.
void sendFillBlockTask(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                       std::int64_t blockSize, std::uint64_t generation) {
    runtime.jobs->enqueued(file.statusKey, generation);
    runtime.jobChan->write(
        QueuedJob{FillBlockParam{file.absPath, blockSize, file.fileSize, file.blocks},
                  generation, file.identity, file.tag});
}

// A new job of the file: a new generation (earlier jobs turn stale), then the job.
DispatchResult queueNewJob(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                           std::int64_t blockSize) {
    auto generation = newJobGeneration(runtime, file.statusKey, LeaseRule::always);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (*generation) sendFillBlockTask(runtime, file, blockSize, **generation);
    return FileStatusWorking;
}

// "working": a job of this process is on it, or one that holds the file's lease elsewhere.
// Otherwise the job was lost (its server or worker died, the job was queued before a restart,
// or it found the file changed) and the file is queued again.
DispatchResult requeueLostJob(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                              std::int64_t blockSize) {
    if (runtime.jobs->hasCurrentJob(file.statusKey)) return FileStatusWorking;
    auto generation = newJobGeneration(runtime, file.statusKey, LeaseRule::whenLeaseGone);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (!*generation) return FileStatusWorking;
    logInfo(runtime, "file status is working but no job holds its lease, retry now");
    sendFillBlockTask(runtime, file, blockSize, **generation);
    return FileStatusWorking;
}

// The content record of the file's block-digest hash (HGET); nothing when there is none.
std::expected<std::optional<std::string>, std::string> contentRecord(
    const KelmRuntimeConfig& runtime, const RequestedFile& file) {
    const redis::Reply reply = runtime.redisConn->command({"HGET", file.hashKey, contentField});
    if (const auto value = redis::readOptionalBytes(reply.view())) {
        if (!*value) return std::optional<std::string>();
        return std::optional<std::string>(std::string(**value));
    }
    std::string text = "redis hget " + text::toValidUtf8(file.hashKey) +
                       " failed: " + redis::printReply(reply.view());
    logError(runtime, text);
    return std::unexpected(std::move(text));
}

// The stored record judged against the identity this host sees; `record` keeps what was read,
// which a verdict `copy` views.
std::expected<LargeFileVerdict, std::string> judgeStoredRecord(const KelmRuntimeConfig& runtime,
                                                               const RequestedFile& file,
                                                               std::string& record) {
    auto stored = contentRecord(runtime, file);
    if (!stored) return std::unexpected(std::move(stored.error()));
    record = stored->value_or("");
    return judgeLargeFile(record, runtime.hostId, runtime.machineId, file.identity);
}

}  // namespace

ClaimOutcome claimFileStatus(const KelmRuntimeConfig& runtime, const RequestedFile& file) {
    return insertIfNotExist(runtime, file.statusKey, fileStatusToBytes(FileStatusWorking));
}

DispatchResult dispatchClaimedFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                                   std::int64_t blockSize, const ClaimOutcome& claim) {
    if (!claim) return std::unexpected(claim.error());
    if (*claim) {
        logInfo(runtime, file.absPathText + " is a new file, sending task to worker");
        return queueNewJob(runtime, file, blockSize);
    }

    logDebug(*runtime.logger, file.absPathText + " is not a new file");
    auto stored = redisGet(runtime, file.statusKey);
    if (!stored) return std::unexpected(std::string("get old file status failed"));
    if (!stored->has_value()) {
        logError(runtime, "Unexpected file status");
        return FileStatusUnknown;
    }
    const FileStatus status = parseFileStatus(**stored);
    switch (status) {
        case FileStatusWorking:
            logDebug(*runtime.logger, "file status is working");
            return requeueLostJob(runtime, file, blockSize);
        case FileStatusDone:
            logDebug(*runtime.logger, "file status is done");
            return status;
        case FileStatusError:
            logInfo(runtime, "file status was error, retry now");
            if (!redisSet(runtime, file.statusKey, fileStatusToBytes(FileStatusWorking))) {
                return std::unexpected(std::string("set file status to working failed"));
            }
            return queueNewJob(runtime, file, blockSize);
        case FileStatusUnknown:
            break;
    }
    logError(runtime, "Unexpected file status");
    return status;
}

DispatchResult claimAndDispatchLargeFile(const KelmRuntimeConfig& runtime, RequestedFile& file,
                                         std::int64_t blockSize) {
    logDebug(*runtime.logger, "file sha1 is not checked for large files");
    file.tag = hostEntry(runtime.hostId, runtime.machineId, file.identity);
    file.blocks = blockRanges(file.fileSize, blockSize);
    const auto claimRoad = [&] {
        return dispatchClaimedFile(runtime, file, blockSize, claimFileStatus(runtime, file));
    };

    std::string record;
    auto verdict = judgeStoredRecord(runtime, file, record);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (verdict->kind == LargeFileVerdict::copy) {
        // Another host hashed a file that this one copies: its digests are this file's too.
        auto added = vouchAsCopy(runtime, file.hashKey, verdict->copyOf, file.tag);
        if (!added) return std::unexpected(std::move(added.error()));
    }
    if (verdict->kind != LargeFileVerdict::changed) return claimRoad();

    auto lock = runtime.jobs->lock(file.statusKey);
    // A request that held the lock just before may have taken this change already.
    verdict = judgeStoredRecord(runtime, file, record);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (verdict->kind != LargeFileVerdict::changed) return claimRoad();
    logWarn(runtime, "file changed since it was last claimed, will recalculate block hashes: " +
                         file.absPathText);
    return dispatchClaimedFile(runtime, file, blockSize,
                               invalidateCachedKeys(runtime, lock, file, blockSize, std::nullopt));
}

void requeueIncompleteFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                           std::int64_t blockSize) {
    auto generation = newJobGeneration(runtime, file.statusKey, LeaseRule::whenDone);
    if (!generation || !*generation) return;  // an error reply is logged; the answer goes on
    logInfo(runtime, "file status is done but not every block digest is stored for its content, "
                     "retry now");
    sendFillBlockTask(runtime, file, blockSize, **generation);
}

}  // namespace kelm::server
