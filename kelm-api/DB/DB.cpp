/*
 * Each operation sends one command through the shared pool, then asks a reader whether the reply
 * has the kind it expects. An empty reader result marks failure, and the whole reply is then
 * printed into the log line. Results leave as values of their own, because the reply ends with the
 * function.
 */
#include "kelm-api/DB/DB.hpp"

#include "kelm-api/Config/Log.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

// For messages only: commands send the original bytes, so keys that differ just in invalid bytes
// (0xFE against 0xFF) look alike in the log.
std::string shown(std::string_view bytes) { return text::toValidUtf8(bytes); }

// Logs the message and hands it back, for the operations whose error text is the message.
std::unexpected<std::string> failed(const KelmRuntimeConfig& runtime, std::string message) {
    // Must come before the return, which moves the message away.
    logError(runtime, message);
    return std::unexpected(std::move(message));
}

}  // namespace

std::expected<std::string, std::string> redisSet(const KelmRuntimeConfig& runtime, std::string_view key,
                                                 std::string_view value) {
    const redis::Reply reply = runtime.redisConn->command({"SET", key, value});
    if (const auto status = redis::readStatus(reply.view())) return std::string(*status);
    return failed(runtime, "redis set " + shown(key) + " to " + shown(value) +
                               " failed: " + redis::printReply(reply.view()));
}

std::expected<bool, std::string> redisSetIfAbsent(const KelmRuntimeConfig& runtime,
                                                  std::string_view key, std::string_view value) {
    const redis::Reply reply = runtime.redisConn->command({"SET", key, value, "NX"});
    // Nil is the normal answer for an existing key, so it is sorted out before the path that logs
    // an error.
    if (reply.kind() == redis::ReplyKind::Nil) return false;
    if (redis::readStatus(reply.view())) return true;
    return failed(runtime, "redis set " + shown(key) + " to " + shown(value) +
                               " failed: " + redis::printReply(reply.view()));
}

std::expected<std::optional<std::string>, std::string> redisGet(const KelmRuntimeConfig& runtime,
                                                                std::string_view key) {
    const redis::Reply reply = runtime.redisConn->command({"GET", key});
    // Two layers: the outer optional is empty for an unexpected reply, the inner one for a missing
    // key, which is a success.
    if (const auto value = redis::readOptionalBytes(reply.view())) {
        if (!*value) return std::optional<std::string>();
        return std::optional<std::string>(std::string(**value));
    }
    return failed(runtime, "redis get " + shown(key) + " failed: " + redis::printReply(reply.view()));
}

std::expected<bool, std::string> insertIfNotExist(const KelmRuntimeConfig& runtime, std::string_view key,
                                                  std::string_view value) {
    const redis::Reply reply = runtime.redisConn->command({"SETNX", key, value});
    // The test asks whether a truth value was read, not what it is: integer 0 returns false here
    // and is no failure.
    if (const auto created = redis::readTruth(reply.view())) return *created;
    // Key and reply go only to the log; the caller gets a fixed text, so failed() does not fit.
    logErrorTwoLines(runtime, "redis setnx " + shown(key) + " failed:",
                     redis::printReply(reply.view()));
    return std::unexpected(std::string("insertIfNotExist on DB failed"));
}

}  // namespace kelm::server
