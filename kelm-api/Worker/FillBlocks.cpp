#include "kelm-api/Worker/FillBlocks.hpp"

#include <string>
#include <string_view>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/Worker/BlockReader.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/redis/Readers.hpp"

namespace kelm::server {

std::optional<std::vector<bool>> fillBlocks(const KelmRuntimeConfig& runtime,
                                            const FillBlockParam& job, int fd, JobLease& lease) {
    const std::string key = blockHashKeyOfJob(job);
    std::vector<bool> results;
    results.reserve(job.blockList.size());

    for (const BlockRange& block : job.blockList) {
        const std::string field = intToByteString(block.index);
        const redis::Reply stored = lease.read({"HGET", key, field});
        // A bulk string is a stored digest, whatever its value; nil a missing one.
        const auto storedDigest = redis::readOptionalBytes(stored.view());
        if (!storedDigest) {
            logError(runtime, "redis hget failed on " + key + ": " +
                                  redis::printReply(stored.view()));
            results.push_back(false);
            continue;
        }
        if (*storedDigest) {
            logDebug(*runtime.logger, "skip calculated block " + field);
            results.push_back(true);
            continue;
        }

        // The block is hashed as it is read: only one chunk of it is ever in memory.
        Sha1 digest;
        const std::int64_t got = forEachBlockChunk(
            fd, block.firstByte, block.lastByte,
            [&digest](std::string_view chunk) { digest.update(chunk); });
        const std::int64_t expected = block.lastByte - block.firstByte + 1;  // range checked
        if (got != expected) {
            // The file shrank after the job was queued: these bytes are not the block that the
            // metadata answer announces, so no digest may be stored for it.
            logError(runtime, "short read on " + key + ": block " + field + " has " +
                                  std::to_string(got) + " of " + std::to_string(expected) +
                                  " bytes, not stored");
            results.push_back(false);
            continue;
        }

        const std::string hex = digest.hexDigest();
        const std::optional<redis::Reply> written = lease.write({"HSET", key, field, hex});
        if (!written) return std::nullopt;
        const auto created = redis::readInteger(written->view());
        if (!created) {
            logError(runtime, "redis hset failed on " + key + ": " +
                                  redis::printReply(written->view()));
            results.push_back(false);
        } else if (*created > 0) {
            logDebug(*runtime.logger, "redis hset " + key + " " + field + " ok");
            results.push_back(true);
        } else {
            // The field existed already: another job stored this block first.
            results.push_back(false);
        }
    }
    return results;
}

}  // namespace kelm::server
