/*
 * Builds each key by extending a shorter one: the path gives the block-hash key, that gives the
 * status key, and that the generation and lease keys. For finding a file's keys, keysPattern casts
 * a wide net and isOwnKey narrows it by taking the same suffixes off again. The suffix constants
 * serve both directions, so they must change together with any new kind of key.
 */
#include "kelm-api/Config/RedisKeys.hpp"

#include "lib/kelm/Utils/Utils.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view statusSuffix = "_status";
constexpr std::string_view generationSuffix = "_generation";
constexpr std::string_view leaseSuffix = "_lease";

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string intToByteString(std::int64_t value) { return tshow(value); }

std::string blockField(std::int64_t index) { return intToByteString(index); }

std::optional<std::uint64_t> blockIndexOfField(std::string_view field) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
    // overflow.
    if (field.empty() || field.size() > 19) return std::nullopt;
    if (field.size() > 1 && field.front() == '0') return std::nullopt;
    std::uint64_t index = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return index;
}

std::string fileSha1Key(std::string_view path) { return text::toValidUtf8(path) + "_sha1"; }

std::string blockHashKey(std::string_view path, std::int64_t blockSize) {
    return text::toValidUtf8(path) + "_" + intToByteString(blockSize);
}

std::string fileStatusKey(std::string_view path, std::int64_t blockSize) {
    return blockHashKey(path, blockSize) + std::string(statusSuffix);
}

std::string jobGenerationKey(std::string_view statusKey) {
    return std::string(statusKey) + std::string(generationSuffix);
}

std::string jobLeaseKey(std::string_view statusKey) {
    return std::string(statusKey) + std::string(leaseSuffix);
}

std::string fileStatusKeyOfJob(const FillBlockParam& job) {
    return fileStatusKey(job.filePath, job.blockSize);
}

std::string blockHashKeyOfJob(const FillBlockParam& job) {
    return blockHashKey(job.filePath, job.blockSize);
}

std::string fileSha1KeyOfJob(const FillBlockParam& job) { return fileSha1Key(job.filePath); }

std::string keysPattern(std::string_view pathText) {
    std::string pattern;
    pattern.reserve(pathText.size() + 8);
    for (char c : pathText) {
        // Escaped so that the path matches literally: a[1].iso becomes a\[1\].iso_*.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += "_*";
    return pattern;
}

// Strips the path and "_", then the known suffixes, and expects a bare block size. For a.iso, the
// key a.iso_4096_status_lease shrinks to 4096 and is its own; a.iso_old leaves "old" and is not.
bool isOwnKey(std::string_view pathText, std::string_view key) {
    if (!key.starts_with(pathText) || key.size() == pathText.size() ||
        key[pathText.size()] != '_') {
        return false;
    }
    std::string_view rest = key.substr(pathText.size() + 1);
    if (rest == "sha1") return true;
    // <B>, <B>_status, <B>_status_generation, <B>_status_lease
    if (rest.ends_with(generationSuffix)) {
        rest.remove_suffix(generationSuffix.size());
        // A generation or lease suffix counts only behind "_status", so a.iso_4096_lease belongs
        // to another file.
        if (!rest.ends_with(statusSuffix)) return false;
    } else if (rest.ends_with(leaseSuffix)) {
        rest.remove_suffix(leaseSuffix.size());
        if (!rest.ends_with(statusSuffix)) return false;
    }
    if (rest.ends_with(statusSuffix)) rest.remove_suffix(statusSuffix.size());
    // An empty rest is refused too, as for a.iso__status.
    return allDigits(rest);
}

}  // namespace kelm::server
