// The whole-file digest check of a file under 100 MiB: the stored SHA-1 against the file's.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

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

FileContent wholeFileDigest(const std::string& absPath, DigestCache& cache) {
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
    const std::int64_t readStart = realtimeNowNs();
    if (auto cached = cache.lookup(content.identity, readStart)) {
        content.digest = std::move(*cached);
        return content;
    }

    content.digest = fdSha1Hex(fd.get());
    // Only a file that did not change while it was read gives a digest worth keeping.
    if (descriptorIdentity(fd.get(), absPath) == content.identity) {
        cache.store(content.identity, readStart, content.digest);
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
    const FileContent content = wholeFileDigest(file.absPath, memory.digests);
    const std::string& digest = content.digest;
    file.identity = content.identity;
    file.fileSize = content.identity.size;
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
