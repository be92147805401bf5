#include "kelm-api/Worker/FillBlocks.hpp"

#include <string>
#include <string_view>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/Worker/BlockReader.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"

namespace kelm::server {
namespace {

// The blocks of a job that read shorter than their range (the file shrank after the job was
// queued): reported in one line when the job ends, however many there were.
class ShortBlocks {
public:
    void add(std::int64_t index) {
        if (count_ == 0) first_ = index;
        last_ = index;
        ++count_;
    }

    void report(const KelmRuntimeConfig& runtime, const std::string& key) const {
        if (count_ == 0) return;
        logError(runtime, "short read on " + key + ": blocks " + intToByteString(first_) +
                              " to " + intToByteString(last_) + " (" + intToByteString(count_) +
                              (count_ == 1 ? " block" : " blocks") +
                              ") shorter than their range, not stored");
    }

private:
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace

std::optional<std::vector<bool>> fillBlocks(const KelmRuntimeConfig& runtime,
                                            const FillBlockParam& job, int fd, JobLease& lease) {
    const std::string key = blockHashKeyOfJob(job);
    std::vector<bool> results;
    results.reserve(job.blockList.size());
    ShortBlocks shortBlocks;

    for (const BlockRange& block : job.blockList) {
        const std::string field = blockField(block.index);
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
            fd, block.firstByte, block.lastByte, [&digest, &lease](std::string_view chunk) {
                digest.update(chunk);
                lease.keepAlive();
            });
        if (got != block.lastByte - block.firstByte + 1) {  // range checked by the read
            // These bytes are not the block that the metadata answer announces: no digest may
            // be stored for it.
            shortBlocks.add(block.index);
            results.push_back(false);
            continue;
        }

        const std::string hex = digest.hexDigest();
        const std::optional<redis::Reply> written = lease.write("HSET", key, {field, hex});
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
    shortBlocks.report(runtime, key);
    return results;
}

}  // namespace kelm::server
