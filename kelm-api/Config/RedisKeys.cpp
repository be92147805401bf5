#include "kelm-api/Config/RedisKeys.hpp"

#include "lib/kelm/Utils/Utils.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

std::string intToByteString(std::int64_t value) { return tshow(value); }

std::string fileSha1Key(std::string_view path) { return text::toValidUtf8(path) + "_sha1"; }

std::string blockHashKey(std::string_view path, std::int64_t blockSize) {
    return text::toValidUtf8(path) + "_" + intToByteString(blockSize);
}

std::string fileStatusKey(std::string_view path, std::int64_t blockSize) {
    return blockHashKey(path, blockSize) + "_status";
}

std::string fileStatusKeyOfJob(const FillBlockParam& job) {
    return fileStatusKey(job.filePath, job.blockSize);
}

std::string blockHashKeyOfJob(const FillBlockParam& job) {
    return blockHashKey(job.filePath, job.blockSize);
}

std::string fileSha1KeyOfJob(const FillBlockParam& job) { return fileSha1Key(job.filePath); }

}  // namespace kelm::server
