#include "kelm-api/Worker/FillBlocks.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/ContentRecord.hpp"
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

// Whether a stored value is a digest as workers store it; anything else is hashed over.
bool isDigest(std::string_view value) {
    unsigned char packed[sha1Bytes];
    return packSha1Hex(value, packed);
}

}  // namespace

FillOutcome fillBlocks(const KelmRuntimeConfig& runtime, const QueuedJob& job, int fd,
                       JobLease& lease, JobMode mode) {
    const std::string& key = lease.hashKey();
    FillOutcome outcome;
    std::vector<bool>& results = outcome.results;
    results.reserve(job.param.blockList.size());
    ShortBlocks shortBlocks;

    // The record of a file under 100 MiB is the SHA-1 of its whole content, and a write can
    // leave every time of the file as it was (through a shared mapping, or within one timestamp
    // tick): only the bytes themselves tell whether they are the record's content.
    std::optional<Sha1> whole;
    if (mode == JobMode::check) whole.emplace();

    for (const BlockRange& block : job.param.blockList) {
        const std::string field = blockField(block.index);
        if (mode == JobMode::skip || mode == JobMode::fresh) {
            const redis::Reply stored = lease.read({"HGET", key, field});
            const auto storedDigest = redis::readOptionalBytes(stored.view());
            if (!storedDigest) {
                logError(runtime, "redis hget failed on " + key + ": " +
                                      redis::printReply(stored.view()));
                results.push_back(false);
                continue;
            }
            // The record names this job's content (JobMode::skip), so a digest stored is this
            // content's own.
            if (*storedDigest && isDigest(**storedDigest)) {
                logDebug(*runtime.logger, "skip calculated block " + field);
                results.push_back(true);
                continue;
            }
        }

        // The block is hashed as it is read: only one chunk of it is ever in memory.
        Sha1 digest;
        const std::int64_t got = forEachBlockChunk(
            fd, block.firstByte, block.lastByte, [&digest, &whole, &lease](std::string_view chunk) {
                digest.update(chunk);
                if (whole) whole->update(chunk);
                lease.keepAlive();
            });
        // A write during the read changes the file's times: these bytes may be of no content
        // any request saw.
        if (descriptorIdentity(fd, job.param.filePath) != job.identity) {
            outcome.kind = FillOutcome::changed;
            return outcome;
        }
        if (got != block.lastByte - block.firstByte + 1) {  // range checked by the read
            // These bytes are not the block that the metadata answer announces: no digest may
            // be stored for it.
            shortBlocks.add(block.index);
            results.push_back(false);
            continue;
        }

        const std::string hex = digest.hexDigest();
        const std::optional<BlockStoreReply> written = lease.store(field, hex);
        if (!written) {
            outcome.kind = FillOutcome::stale;
            return outcome;
        }
        switch (written->outcome) {
            case BlockStore::stored:
                logDebug(*runtime.logger, "redis hset " + key + " " + field + " ok");
                results.push_back(true);
                break;
            case BlockStore::agreed:
                results.push_back(true);
                break;
            case BlockStore::taken:  // another job stored this block first
            case BlockStore::lost:   // the hash holds digests of other content now
                results.push_back(false);
                break;
            case BlockStore::failed:
                logError(runtime, "redis hset failed on " + key + ": " +
                                      redis::printReply(written->reply.view()));
                results.push_back(false);
                break;
        }
    }
    shortBlocks.report(runtime, key);
    if (whole && smallFileTag(whole->hexDigest()) != job.tag) outcome.kind = FillOutcome::changed;
    return outcome;
}

}  // namespace kelm::server
