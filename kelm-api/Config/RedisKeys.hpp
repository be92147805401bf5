// The Redis keys of a file: the path (invalid UTF-8 bytes as U+FFFD) followed by "_sha1";
// by "_" and the block size (the block-digest hash); by that and "_status" (the status key).
// Hash fields are block indices in decimal. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/kelm/Types/FillBlockParam.hpp"

namespace kelm::server {

std::string fileSha1Key(std::string_view path);
std::string blockHashKey(std::string_view path, std::int64_t blockSize);
std::string fileStatusKey(std::string_view path, std::int64_t blockSize);
std::string intToByteString(std::int64_t value);

std::string fileStatusKeyOfJob(const FillBlockParam& job);
std::string blockHashKeyOfJob(const FillBlockParam& job);
std::string fileSha1KeyOfJob(const FillBlockParam& job);

}  // namespace kelm::server
