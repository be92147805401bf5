// Dropping the cached keys of a file whose content changed, so that it is hashed anew.
#include <optional>
#include <string>
#include <vector>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/DB.hpp"
#include "lib/kelm/Types/FileStatus.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/Readers.hpp"

namespace kelm::server {

std::string keysPattern(std::string_view absPathText) {
    std::string pattern;
    pattern.reserve(absPathText.size() + 8);
    for (char c : absPathText) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += "_*";
    return pattern;
}

namespace {

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool isOwnKey(std::string_view prefix, std::string_view key) {
    if (!key.starts_with(prefix)) return false;
    std::string_view rest = key.substr(prefix.size());
    if (rest == "sha1") return true;
    if (rest.ends_with("_status")) rest.remove_suffix(7);
    return allDigits(rest);
}

ClaimOutcome invalidateCachedKeys(const KelmRuntimeConfig& runtime, JobRegistry::FileLock& lock,
                                  const RequestedFile& file, std::int64_t blockSize,
                                  const std::string& newDigest) {
    const std::string pattern = keysPattern(file.absPathText);
    redis::Reply found = runtime.redisConn->command({"KEYS", pattern});
    auto keys = redis::readBytesList(found.view());
    if (!keys) {
        std::string text = "redis keys " + pattern + " failed: " + redis::printReply(found.view());
        logError(runtime, text);
        return std::unexpected(std::move(text));
    }

    // The pattern also matches the keys of other files whose names begin with this one's and
    // "_" (a.iso_old next to a.iso): only the file's own keys go.
    const std::string prefix = file.absPathText + "_";
    std::vector<std::string_view> command{"DEL"};
    for (std::string_view key : *keys) {
        if (isOwnKey(prefix, key)) command.push_back(key);
    }
    if (command.size() > 1) {
        redis::Reply deleted = runtime.redisConn->command(command);
        auto count = redis::readInteger(deleted.view());
        if (!count) {
            std::string text =
                "redis del " + pattern + " failed: " + redis::printReply(deleted.view());
            logError(runtime, text);
            return std::unexpected(std::move(text));
        }
        logDebug(*runtime.logger, "invalidated " + std::to_string(*count) +
                                      " redis keys for " + file.absPathText);
    }
    // Jobs queued for the old content must not store their digests under the new keys.
    runtime.jobs->supersede(lock);
    logInfo(runtime, "invalidated cached keys for " + file.absPathText);

    // A failure here is logged by redisSet; the next request stores the digest again.
    (void)redisSet(runtime, fileSha1Key(file.absPath), newDigest);
    if (!redisSet(runtime, fileStatusKey(file.absPath, blockSize),
                  fileStatusToBytes(FileStatusWorking))) {
        return std::unexpected(std::string("set file status to working failed"));
    }
    return true;
}

}  // namespace kelm::server
