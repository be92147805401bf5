// The whole-file digest check of a file under 100 MiB: the stored SHA-1 against the file's.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/io/OpenRegular.hpp"
#include "platform/io/UniqueFd.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

namespace {

using StoredDigest = std::expected<std::optional<std::string>, std::string>;

// Whether the file's status key exists (EXISTS); an error reply after its Error line.
std::expected<bool, std::string> fileStatusExists(const KelmRuntimeConfig& runtime,
                                                  const RequestedFile& file) {
    const redis::Reply reply = runtime.redisConn->command({"EXISTS", file.statusKey});
    if (auto count = redis::readInteger(reply.view())) return *count > 0;
    std::string text = "redis exists " + text::toValidUtf8(file.statusKey) +
                       " failed: " + redis::printReply(reply.view());
    logError(runtime, text);
    return std::unexpected(std::move(text));
}

DispatchResult unchangedFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                             std::int64_t blockSize) {
    logDebug(*runtime.logger, "file sha1 not changed: " + file.absPathText);
    return dispatchClaimedFile(runtime, file, blockSize, claimFileStatus(runtime, file));
}

DispatchResult changedFile(const KelmRuntimeConfig& runtime, JobRegistry::FileLock& lock,
                           const RequestedFile& file, std::int64_t blockSize,
                           const std::string& digest, std::string_view warning) {
    logWarn(runtime, std::string(warning) + file.absPathText);
    return dispatchClaimedFile(runtime, file, blockSize,
                               invalidateCachedKeys(runtime, lock, file, blockSize, digest));
}

}  // namespace

FileContent wholeFileDigest(const std::string& absPath, MetadataMemory& memory) {
    // Should the path have become a pipe since the status read, the open does not wait for a
    // writer, and the file is refused.
    auto file = io::openRegularFile(absPath);
    if (!file) {
        const char* step = file.error().step == io::OpenFailure::Step::status       ? "fstat "
                           : file.error().step == io::OpenFailure::Step::notRegular ? "read "
                                                                                    : "open ";
        throw std::system_error(file.error().error, std::generic_category(), step + absPath);
    }
    const io::UniqueFd& fd = file->fd;
    FileContent content{{}, fileIdentityOf(file->status)};
    // What was opened decides, whatever the status read before said of the path.
    if (content.identity.size >= sha1CheckSizeLimit) return content;
    if (auto kept = memory.digests.lookup(content.identity, realtimeNowNs())) {
        content.digest = std::move(*kept);
        return content;
    }

    // Of the requests that find the kept digest expired at once, one reads the file and the
    // others take what it kept. Only a read whose digest the cache keeps is worth waiting for:
    // a file changed within the settling time is read by every request.
    const bool shared = DigestCache::settled(content.identity, realtimeNowNs());
    const std::optional<SharedReads::Turn> turn =
        shared ? memory.reads.readOrWait(content.identity) : std::nullopt;
    if (shared) {
        // Another request's read ended while this one waited, or just before it took its turn:
        // what it kept is found here, under the cache's own trust rules.
        if (auto kept = memory.digests.lookup(content.identity, realtimeNowNs())) {
            content.digest = std::move(*kept);
            return content;
        }
    }
    const std::int64_t readStart = realtimeNowNs();
    // Never more than the size opened: a file grown since is not read beyond it.
    content.digest = fdSha1Hex(fd.get(), static_cast<std::uint64_t>(content.identity.size));
    content.read = true;
    // Only a file that did not change while it was read gives a digest worth keeping. It is
    // kept before the turn ends, so that the requests waiting for this read find it.
    if (descriptorIdentity(fd.get(), absPath) == content.identity) {
        memory.digests.store(content.identity, readStart, content.digest);
    }
    return content;
}

DispatchResult checkAndDispatchSmallFile(const KelmRuntimeConfig& runtime,
                                         MetadataMemory& memory, RequestedFile& file,
                                         std::int64_t blockSize) {
    const std::string digestKey = fileSha1Key(file.absPath);
    StoredDigest stored = redisGet(runtime, digestKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Size, identity and digest from one descriptor: the job hashes the blocks of this size,
    // and only while the file keeps this identity.
    const FileContent content = wholeFileDigest(file.absPath, memory);
    const std::string& digest = content.digest;
    file.identity = content.identity;
    file.fileSize = content.identity.size;
    if (digest.empty()) {
        // The path named a file of 100 MiB or more by the time it was opened (a symbolic link
        // pointed elsewhere, a file renamed over it): it takes a large file's road, with the
        // identity of what was opened, and no whole-file digest of it is ever stored.
        return claimAndDispatchLargeFile(runtime, file, blockSize);
    }
    if (content.read) logTrace(*runtime.logger, "read " + file.absPathText + " for its digest");
    file.tag = smallFileTag(digest);
    file.blocks = blockRanges(file.fileSize, blockSize);
    if (*stored == digest) return unchangedFile(runtime, file, blockSize);

    // Every other road rewrites the file's keys: requests of this process take it one at a
    // time, and the stored digest is read again under the lock, since the request that held
    // the lock just before may have stored this very digest.
    auto lock = runtime.jobs->lock(file.statusKey);
    if (stored->has_value()) {
        stored = redisGet(runtime, digestKey);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored == digest) return unchangedFile(runtime, file, blockSize);
    }
    if (!stored->has_value()) {
        // A status without a whole-file digest: block digests of content hashed while the file
        // was 100 MiB or larger, or before the digest key was lost; nothing vouches for them.
        // Asked before the digest is stored: once it is, a request that reads it may claim the
        // file at once.
        auto known = fileStatusExists(runtime, file);
        if (!known) return std::unexpected(std::move(known.error()));
        // NX: of requests on several servers that all found no digest, one stores it; the
        // others compare theirs with it.
        auto created = redisSetIfAbsent(runtime, digestKey, digest);
        if (!created) return std::unexpected(std::move(created.error()));
        if (*created) {
            if (!*known) {
                return dispatchClaimedFile(runtime, file, blockSize,
                                           claimFileStatus(runtime, file));
            }
            return changedFile(runtime, lock, file, blockSize, digest,
                               "file sha1 missing for a known file, will recalculate block hashes: ");
        }
        stored = redisGet(runtime, digestKey);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored == digest) return unchangedFile(runtime, file, blockSize);
    }
    return changedFile(runtime, lock, file, blockSize, digest,
                       "file sha1 changed, will recalculate block hashes: ");
}

}  // namespace kelm::server
