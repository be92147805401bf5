// The Redis key layout of a file, in one place: every key, the hash field of a block, the
// pattern that finds a file's keys and the test that tells its own keys from a neighbour's.
// Keys begin with the file's path as UTF-8 text (invalid bytes as U+FFFD) and "_":
//   <path>_sha1                          the whole-file SHA-1 (files under 100 MiB)
//   <path>_<B>                           the block-digest hash: field <index> -> SHA-1
//   <path>_<B>_status                    "working", "done" or "error"
//   <path>_<B>_status_generation         the generation of the file's current job
//   <path>_<B>_status_lease              held (with an expiry) while that job runs
// where <B> is the block size in decimal. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/kelm/Types/FillBlockParam.hpp"

namespace kelm::server {

std::string fileSha1Key(std::string_view path);
std::string blockHashKey(std::string_view path, std::int64_t blockSize);
std::string fileStatusKey(std::string_view path, std::int64_t blockSize);
// The generation counter and the lease of the file's current job, named after its status key
// so that the file's own-key test covers them.
std::string jobGenerationKey(std::string_view statusKey);
std::string jobLeaseKey(std::string_view statusKey);

// A value in decimal, as keys and hash fields hold numbers.
std::string intToByteString(std::int64_t value);
// The field of block `index` in the block-digest hash: the index in decimal.
std::string blockField(std::int64_t index);
// The block index a field of the block-digest hash names: decimal digits without a sign or a
// leading zero, as blockField writes them; nothing for any other field.
std::optional<std::uint64_t> blockIndexOfField(std::string_view field);

std::string fileStatusKeyOfJob(const FillBlockParam& job);
std::string blockHashKeyOfJob(const FillBlockParam& job);
std::string fileSha1KeyOfJob(const FillBlockParam& job);

// The glob pattern that matches every key beginning with the path's text and "_": the text
// with "\" before each of * ? [ ] \, then "_*". `pathText` is the path as UTF-8 text.
std::string keysPattern(std::string_view pathText);
// Whether `key` is one of the file's own keys (any block size) rather than the key of another
// file whose name begins with this one's and "_" (a.iso_old next to a.iso). `pathText` as for
// keysPattern.
bool isOwnKey(std::string_view pathText, std::string_view key);

}  // namespace kelm::server
