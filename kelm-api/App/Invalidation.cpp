// Dropping the cached keys of a file whose content changed, so that it is hashed anew.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "lib/kelm/Types/FileStatus.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"

namespace kelm::server {
namespace {

// Keys looked at per SCAN step: each step holds Redis for a fraction of a millisecond, where
// one KEYS over a large keyspace would stall every client for as long as it takes.
constexpr std::string_view scanCount = "1000";

// The file's own keys among those the pattern matches, found with SCAN in steps; or the failing
// reply printed. A key may come back in two steps; it is listed once.
std::expected<std::vector<std::string>, std::string> findOwnKeys(const KelmRuntimeConfig& runtime,
                                                                 const RequestedFile& file,
                                                                 const std::string& pattern) {
    std::vector<std::string> own;
    std::string cursor = "0";
    do {
        const redis::Reply step = runtime.redisConn->command(
            {"SCAN", cursor, "MATCH", pattern, "COUNT", scanCount});
        const bool shaped = step.kind() == redis::ReplyKind::Array && step.size() == 2 &&
                            step.at(0).kind() == redis::ReplyKind::Bulk;
        const auto keys = shaped ? redis::readBytesList(step.at(1)) : std::nullopt;
        if (!keys) return std::unexpected(redis::printReply(step.view()));
        for (std::string_view key : *keys) {
            if (isOwnKey(file.absPathText, key)) own.emplace_back(key);
        }
        cursor = std::string(step.at(0).str());
    } while (cursor != "0");
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    return own;
}

}  // namespace

ClaimOutcome invalidateCachedKeys(const KelmRuntimeConfig& runtime, JobRegistry::FileLock&,
                                  const RequestedFile& file, std::int64_t blockSize,
                                  const std::optional<std::string>& newDigest) {
    // Fence first: a job queued before would otherwise hold the current generation through the
    // whole SCAN, and could create a key after the SCAN had passed its place, which the DEL
    // would then miss.
    fenceOffJobs(*runtime.redisConn, file.statusKey);
    const std::string pattern = keysPattern(file.absPathText);
    auto keys = findOwnKeys(runtime, file, pattern);
    if (!keys) {
        std::string text = "redis keys " + pattern + " failed: " + keys.error();
        logError(runtime, text);
        return std::unexpected(std::move(text));
    }

    // The pattern also matches the keys of other files whose names begin with this one's and
    // "_" (a.iso_old next to a.iso): only the file's own keys go (those of other block sizes
    // included).
    if (!keys->empty()) {
        std::vector<std::string_view> command{"DEL"};
        command.insert(command.end(), keys->begin(), keys->end());
        redis::Reply deleted = runtime.redisConn->command(command);
        auto count = redis::readInteger(deleted.view());
        if (!count) {
            std::string text =
                "redis del " + pattern + " failed: " + redis::printReply(deleted.view());
            logError(runtime, text);
            return std::unexpected(std::move(text));
        }
        logDebug(*runtime.logger, "invalidated " + intToByteString(*count) + " redis keys for " +
                                      file.absPathText);
    }
    runtime.jobs->superseded(file.statusKey);
    logInfo(runtime, "invalidated cached keys for " + file.absPathText);

    // A failure here is logged by redisSet; the next request stores the digest again.
    if (newDigest) (void)redisSet(runtime, fileSha1Key(file.absPath), *newDigest);
    // NX: once the new digest is stored, a request that reads it (on this server or another)
    // takes the unchanged road and may claim the status key before this SET. That request
    // queues the job, and this one goes on as for a known file.
    auto created = redisSetIfAbsent(runtime, fileStatusKey(file.absPath, blockSize),
                                    fileStatusToBytes(FileStatusWorking));
    if (!created) return std::unexpected(std::string("set file status to working failed"));
    return *created;
}

}  // namespace kelm::server
