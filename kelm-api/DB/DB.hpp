// The server's general Redis operations: SET, GET and SETNX, one command each through
// the runtime record's pool. An error reply (or a reply of another kind than the result) is
// logged at Error and becomes the operation's error text; a transport failure is not caught:
// redis::RedisTransportError reaches the caller and nothing is logged. Keys and values are
// shown in messages as UTF-8 text, invalid bytes as U+FFFD. Any thread may call them at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {

// SET key value. Success: the status text ("OK"). Error text and log line:
// "redis set <key> to <value> failed: <printed reply>".
std::expected<std::string, std::string> redisSet(const KelmRuntimeConfig& runtime, std::string_view key,
                                                 std::string_view value);

// SET key value NX: the same, for a key that must not exist yet. Success: true when the key
// was set, false when it existed (nil reply). Error text and log line as for redisSet.
std::expected<bool, std::string> redisSetIfAbsent(const KelmRuntimeConfig& runtime,
                                                  std::string_view key, std::string_view value);

// GET key. Success: the stored bytes, or nothing when the key does not exist. Error text and
// log line: "redis get <key> failed: <printed reply>".
std::expected<std::optional<std::string>, std::string> redisGet(const KelmRuntimeConfig& runtime,
                                                                std::string_view key);

// SETNX key value. Success: true when the key was created (integer 1), false when it existed
// (integer 0). Any other reply, nil included, logs "redis setnx <key> failed:\n\t<printed
// reply>" and returns the error text "insertIfNotExist on DB failed".
std::expected<bool, std::string> insertIfNotExist(const KelmRuntimeConfig& runtime, std::string_view key,
                                                  std::string_view value);

}  // namespace kelm::server
