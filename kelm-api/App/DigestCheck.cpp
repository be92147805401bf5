// The whole-file digest check of a file under 100 MiB: the stored SHA-1 against the file's.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kelm-api/App/DigestCache.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/io/UniqueFd.hpp"

namespace kelm::server {

namespace {

struct stat statusOf(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat " + path);
    }
    return status;
}

}  // namespace

std::string wholeFileDigest(const std::string& absPath, DigestCache& cache) {
    // O_NONBLOCK: should the path have become a pipe since the status read, the open must not
    // wait for a writer; the type test below refuses it.
    io::UniqueFd fd(::open(absPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + absPath);
    const struct stat before = statusOf(fd.get(), absPath);
    if (!S_ISREG(before.st_mode)) {
        throw std::system_error(S_ISDIR(before.st_mode) ? EISDIR : EINVAL,
                                std::generic_category(), "read " + absPath);
    }
    const FileIdentity identity = fileIdentityOf(before);
    if (auto cached = cache.lookup(identity)) return *cached;

    const std::int64_t readStart = realtimeNowNs();
    std::string digest = fdSha1Hex(fd.get());
    // Only a file that did not change while it was read gives a digest worth keeping.
    if (fileIdentityOf(statusOf(fd.get(), absPath)) == identity) {
        cache.store(identity, readStart, digest);
    }
    return digest;
}

StepResult checkAndDispatchSmallFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                                     std::int64_t blockSize, DigestCache& cache,
                                     const std::vector<BlockRange>& blocks) {
    const std::string digestKey = fileSha1Key(file.absPath);
    auto stored = redisGet(runtime, digestKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::string digest = wholeFileDigest(file.absPath, cache);

    // From here to the end of the dispatch the file's jobs and keys change only under its lock.
    auto lock = runtime.jobs->lock(fileStatusKey(file.absPath, blockSize));
    ClaimOutcome claim;
    if (!stored->has_value()) {
        auto set = redisSet(runtime, digestKey, digest);
        if (!set) return std::unexpected(std::move(set.error()));
        claim = claimFileStatus(runtime, file, blockSize);
    } else if (**stored == digest) {
        logDebug(*runtime.logger, "file sha1 not changed: " + file.absPathText);
        claim = claimFileStatus(runtime, file, blockSize);
    } else {
        logWarn(runtime, "file sha1 changed, will recalculate block hashes: " + file.absPathText);
        claim = invalidateCachedKeys(runtime, lock, file, blockSize, digest);
    }
    return dispatchClaimedFile(runtime, lock, file, blockSize, blocks, claim);
}

}  // namespace kelm::server
