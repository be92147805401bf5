#include "kelm-api/DB/JobFence.hpp"

#include <charconv>
#include <vector>

#include "kelm-api/BuildSettings.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "platform/redis/Script.hpp"
#include "platform/text/Digits.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

// KEYS[1] generation, KEYS[2] lease; ARGV[1] lease ms, ARGV[2] "1" for LeaseRule::whenLeaseGone,
// ARGV[3] the grace in ms. Returns the new generation as a decimal string, or nil.
constexpr std::string_view generationScript = R"lua(
local function start()
  local t = redis.call('TIME')
  local g = t[1] .. string.format('%06d', tonumber(t[2]))
  redis.call('SET', KEYS[1], g)
  return g
end
if ARGV[2] == '1' then
  if redis.call('EXISTS', KEYS[2]) == 1 then return false end
  if redis.call('EXISTS', KEYS[1]) == 0 then
    start()
    redis.call('SET', KEYS[2], 'grace', 'PX', ARGV[3])
    return false
  end
end
local g
if redis.call('EXISTS', KEYS[1]) == 1 then
  g = string.format('%.0f', redis.call('INCR', KEYS[1]))
else
  g = start()
end
redis.call('SET', KEYS[2], g, 'PX', ARGV[1])
return g
)lua";

// A file "working" with no generation key yet may be a claim whose job is being queued at this
// very moment (its claim and its job's generation are two commands): the lease is held this
// long on its behalf before the file counts as lost.
constexpr std::string_view claimGraceMs = "1000";

// KEYS[1] generation, KEYS[2] lease, KEYS[3] the key written (absent: renew only);
// ARGV[1] the job's generation, ARGV[2] lease ms ("0": leave the lease), ARGV[3] the command,
// ARGV[4..] its arguments after the key. Returns nil when the job is stale, else the
// command's reply (1 when only renewing).
constexpr std::string_view fenceScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
if ARGV[2] ~= '0' then redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2]) end
if #KEYS < 3 then return 1 end
return redis.pcall(ARGV[3], KEYS[3], unpack(ARGV, 4))
)lua";

const redis::Script& generation() {
    static const redis::Script script{std::string(generationScript)};
    return script;
}

const redis::Script& fence() {
    static const redis::Script script{std::string(fenceScript)};
    return script;
}

std::optional<std::uint64_t> parseGeneration(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<const redis::Script*> jobScripts() { return {&generation(), &fence()}; }

std::chrono::milliseconds jobLeaseDuration() {
    return std::chrono::milliseconds(build::jobLeaseMs);
}

std::expected<std::optional<std::uint64_t>, std::string> newJobGeneration(
    const KelmRuntimeConfig& runtime, std::string_view statusKey, LeaseRule rule) {
    const std::string generationKey = jobGenerationKey(statusKey);
    const std::string leaseKey = jobLeaseKey(statusKey);
    const std::string leaseMs = text::decimal(jobLeaseDuration().count());
    const redis::Reply reply =
        generation().run(*runtime.redisConn, {generationKey, leaseKey},
                         {leaseMs, rule == LeaseRule::whenLeaseGone ? "1" : "0", claimGraceMs});
    if (reply.kind() == redis::ReplyKind::Nil) return std::optional<std::uint64_t>();
    if (reply.kind() == redis::ReplyKind::Bulk) {
        if (auto value = parseGeneration(reply.str())) return value;
    }
    std::string printed = redis::printReply(reply.view());
    logError(runtime, "redis job generation of " + text::toValidUtf8(statusKey) +
                          " failed: " + printed);
    return std::unexpected(std::move(printed));
}

std::optional<redis::Reply> fencedWrite(redis::Pool& pool, std::string_view statusKey,
                                        std::uint64_t generationNumber,
                                        std::chrono::milliseconds renewLease,
                                        std::string_view command, std::string_view key,
                                        std::span<const std::string_view> args) {
    const std::string generationKey = jobGenerationKey(statusKey);
    const std::string leaseKey = jobLeaseKey(statusKey);
    const std::string generationText = text::decimal(generationNumber);
    const std::string leaseMs = text::decimal(renewLease.count());
    std::vector<std::string_view> keys{generationKey, leaseKey};
    std::vector<std::string_view> argv{generationText, leaseMs};
    if (!command.empty()) {
        keys.push_back(key);
        argv.push_back(command);
        argv.insert(argv.end(), args.begin(), args.end());
    }
    redis::Reply reply = fence().run(pool, keys, argv);
    if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
    return reply;
}

std::expected<bool, std::string> renewJobLease(redis::Pool& pool, std::string_view statusKey,
                                               std::uint64_t generationNumber,
                                               std::chrono::milliseconds lease) {
    const auto reply = fencedWrite(pool, statusKey, generationNumber, lease, {}, {}, {});
    if (!reply) return false;
    if (reply->kind() == redis::ReplyKind::Integer && reply->integer() == 1) return true;
    return std::unexpected(redis::printReply(reply->view()));
}

}  // namespace kelm::server
