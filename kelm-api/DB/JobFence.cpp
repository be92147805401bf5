#include "kelm-api/DB/JobFence.hpp"

#include <charconv>
#include <vector>

#include "kelm-api/BuildSettings.hpp"
#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Readers.hpp"
#include "platform/text/Digits.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

// KEYS[1] generation, KEYS[2] lease, KEYS[3] status; ARGV[1] lease ms, ARGV[2] the rule ('0'
// always, '1' while the status is "working" and the lease is gone, '2' while the status is
// "done"), ARGV[3] the grace in ms. Returns the new generation as a decimal string, or nil.
// The status is read here again: a job that ended since the request read it (its lease given
// back, its status set) leaves the file as it ended it.
constexpr std::string_view generationScript = R"lua(
local function start()
  local t = redis.call('TIME')
  local g = t[1] .. string.format('%06d', tonumber(t[2]))
  redis.call('SET', KEYS[1], g)
  return g
end
if ARGV[2] == '1' then
  if redis.call('GET', KEYS[3]) ~= 'working' then return false end
  if redis.call('EXISTS', KEYS[2]) == 1 then return false end
  if redis.call('EXISTS', KEYS[1]) == 0 then
    start()
    redis.call('SET', KEYS[2], 'grace', 'PX', ARGV[3])
    return false
  end
elseif ARGV[2] == '2' then
  if redis.call('GET', KEYS[3]) ~= 'done' then return false end
  redis.call('SET', KEYS[3], 'working')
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

// What the scripts below share: whether a record holds a line, whether it is made of host
// lines (a file of 100 MiB or more) or a whole-file digest, and a record of host lines with one
// more, the newest last, of which only the newest maxHostLines are kept (a host whose line was
// dropped verifies its file once more). maxHostLines is set in front of these.
constexpr std::string_view recordFunctions = R"lua(
local function has(record, line)
  return ('\n' .. record .. '\n'):find('\n' .. line .. '\n', 1, true) ~= nil
end
local function hostLines(record)
  return record:sub(1, 3) == 'id '
end
local function wholeFile(record)
  return record:sub(1, 5) == 'sha1 '
end
local function withLine(record, line)
  local lines = {}
  for each in record:gmatch('[^\n]+') do lines[#lines + 1] = each end
  lines[#lines + 1] = line
  return table.concat(lines, '\n', math.max(1, #lines - maxHostLines + 1))
end
)lua";

// KEYS[1] generation, KEYS[2] lease; ARGV[1] the job's generation, ARGV[2] lease ms ('0': give
// it back). Returns nil when the job is stale, else 1.
constexpr std::string_view leaseScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
if ARGV[2] == '0' then
  redis.call('DEL', KEYS[2])
else
  redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
end
return 1
)lua";

// KEYS[1] generation, KEYS[2] lease, KEYS[3] block-digest hash; ARGV[1] the job's generation.
// Returns nil when the job is stale, else 1.
constexpr std::string_view withdrawScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
redis.call('DEL', KEYS[2], KEYS[3])
return 1
)lua";

// KEYS[1] generation, KEYS[2] lease, KEYS[3] block-digest hash; ARGV[1] the job's generation,
// ARGV[2] lease ms, ARGV[3] the job's record line. Returns nil when the job is stale, else the
// job's mode. A key of another type is left alone (the job's reads of it fail).
constexpr std::string_view beginScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
local whole = wholeFile(ARGV[3])
if redis.call('TYPE', KEYS[3]).ok ~= 'hash' then return whole and 'check' or 'fresh' end
local record = redis.call('HGET', KEYS[3], 'content')
if record then
  if has(record, ARGV[3]) then return whole and 'check' or 'skip' end
  if hostLines(record) and hostLines(ARGV[3]) then return 'verify' end
end
redis.call('DEL', KEYS[3])
return whole and 'check' or 'fresh'
)lua";

// KEYS[1] generation, KEYS[2] lease, KEYS[3] block-digest hash; ARGV[1] the job's generation,
// ARGV[2] lease ms ('0': leave the lease), ARGV[3] field, ARGV[4] digest, ARGV[5] the job's
// record line, ARGV[6] the job's mode. Returns nil when the job is stale, else 1 stored,
// 2 agreed (verify, check), 0 taken, -1 lost. In check mode a stored digest that differs is
// overwritten: it was stored by a job whose bytes were never found to be the record's content.
constexpr std::string_view storeScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
if ARGV[2] ~= '0' then redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2]) end
local old = redis.call('HGET', KEYS[3], ARGV[3])
local record = redis.call('HGET', KEYS[3], 'content')
if ARGV[6] == 'verify' then
  if old == ARGV[4] then return 2 end
  -- What is stored differs from this job's content: it vouches for nothing until the job ends.
  if record and record ~= '' then redis.call('HSET', KEYS[3], 'content', '') end
  redis.call('HSET', KEYS[3], ARGV[3], ARGV[4])
  return 1
end
if record and not has(record, ARGV[5]) then return -1 end
if ARGV[6] == 'check' then
  if record and old == ARGV[4] then return 2 end
elseif old and #old == 40 and not old:find('[^0-9a-f]') then
  return 0
end
if record then
  redis.call('HSET', KEYS[3], ARGV[3], ARGV[4])
else
  redis.call('HSET', KEYS[3], ARGV[3], ARGV[4], 'content', ARGV[5])
end
return 1
)lua";

// KEYS[1] generation, KEYS[2] lease, KEYS[3] block-digest hash, KEYS[4] status; ARGV[1] the
// job's generation, ARGV[2] the status, ARGV[3] the job's record line, ARGV[4] the job's mode.
// Returns nil when the job is stale, else the reply of the status SET.
constexpr std::string_view finishScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
if ARGV[2] == 'done' and ARGV[4] == 'verify' then
  local record = redis.call('HGET', KEYS[3], 'content')
  if not record or record == '' then
    redis.call('HSET', KEYS[3], 'content', ARGV[3])
  elseif not has(record, ARGV[3]) then
    redis.call('HSET', KEYS[3], 'content', withLine(record, ARGV[3]))
  end
end
redis.call('DEL', KEYS[2])
return redis.pcall('SET', KEYS[4], ARGV[2])
)lua";

// KEYS[1] block-digest hash; ARGV[1] the line copied, ARGV[2] this host's line. Returns 1 when
// the record holds this host's line now, else 0.
constexpr std::string_view copyScript = R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then return 0 end
local record = redis.call('HGET', KEYS[1], 'content')
if not record or not has(record, ARGV[1]) then return 0 end
if not has(record, ARGV[2]) then
  redis.call('HSET', KEYS[1], 'content', withLine(record, ARGV[2]))
end
return 1
)lua";

// The scripts, made once (each hashes its source for EVALSHA).
struct Scripts {
    static std::string withRecordFunctions(std::string_view source) {
        return "local maxHostLines = " + text::decimal(maxHostLines) + std::string(recordFunctions) +
               std::string(source);
    }
    redis::Script generation{std::string(generationScript)};
    redis::Script lease{std::string(leaseScript)};
    redis::Script withdraw{std::string(withdrawScript)};
    redis::Script begin{withRecordFunctions(beginScript)};
    redis::Script store{withRecordFunctions(storeScript)};
    redis::Script finish{withRecordFunctions(finishScript)};
    redis::Script copy{withRecordFunctions(copyScript)};
};

const Scripts& scripts() {
    static const Scripts all;
    return all;
}

// The generation and lease keys of a job's file, and the job's generation as the scripts take it.
struct JobKeys {
    JobKeys(std::string_view statusKey, std::uint64_t generationNumber)
        : generation(jobGenerationKey(statusKey)),
          lease(jobLeaseKey(statusKey)),
          number(text::decimal(generationNumber)) {}
    std::string generation;
    std::string lease;
    std::string number;
};

std::string milliseconds(std::chrono::milliseconds duration) {
    return text::decimal(duration.count());
}

std::optional<std::uint64_t> parseGeneration(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<JobMode> parseJobMode(std::string_view text) {
    for (const JobMode mode : {JobMode::fresh, JobMode::skip, JobMode::check, JobMode::verify}) {
        if (jobModeName(mode) == text) return mode;
    }
    return std::nullopt;
}

}  // namespace

std::vector<const redis::Script*> jobScripts() {
    const Scripts& all = scripts();
    return {&all.generation, &all.lease, &all.withdraw, &all.begin,
            &all.store,      &all.finish, &all.copy};
}

std::chrono::milliseconds jobLeaseDuration() {
    return std::chrono::milliseconds(build::jobLeaseMs);
}

std::string_view jobModeName(JobMode mode) {
    switch (mode) {
        case JobMode::fresh: return "fresh";
        case JobMode::skip: return "skip";
        case JobMode::check: return "check";
        case JobMode::verify: return "verify";
    }
    return "fresh";
}

std::expected<std::optional<std::uint64_t>, std::string> newJobGeneration(
    const KelmRuntimeConfig& runtime, std::string_view statusKey, LeaseRule rule) {
    const std::string generationKey = jobGenerationKey(statusKey);
    const std::string leaseKey = jobLeaseKey(statusKey);
    const std::string leaseMs = milliseconds(jobLeaseDuration());
    const std::string_view ruleText = rule == LeaseRule::always          ? "0"
                                      : rule == LeaseRule::whenLeaseGone ? "1"
                                                                         : "2";
    const redis::Reply reply = scripts().generation.run(
        *runtime.redisConn, {generationKey, leaseKey, statusKey}, {leaseMs, ruleText, claimGraceMs});
    if (reply.kind() == redis::ReplyKind::Nil) return std::optional<std::uint64_t>();
    if (reply.kind() == redis::ReplyKind::Bulk) {
        if (auto value = parseGeneration(reply.str())) return value;
    }
    std::string printed = redis::printReply(reply.view());
    logError(runtime, "redis job generation of " + text::toValidUtf8(statusKey) +
                          " failed: " + printed);
    return std::unexpected(std::move(printed));
}

void fenceOffJobs(redis::Pool& pool, std::string_view statusKey) {
    (void)pool.command({"DEL", jobGenerationKey(statusKey), jobLeaseKey(statusKey)});
}

std::expected<std::optional<JobMode>, std::string> beginJob(
    redis::Pool& pool, std::string_view statusKey, std::string_view hashKey,
    std::uint64_t generationNumber, std::chrono::milliseconds leaseFor, std::string_view tag) {
    const JobKeys job(statusKey, generationNumber);
    const redis::Reply reply = scripts().begin.run(pool, {job.generation, job.lease, hashKey},
                                                   {job.number, milliseconds(leaseFor), tag});
    if (reply.kind() == redis::ReplyKind::Nil) return std::optional<JobMode>();
    if (reply.kind() == redis::ReplyKind::Bulk || reply.kind() == redis::ReplyKind::Status) {
        if (auto mode = parseJobMode(reply.str())) return mode;
    }
    return std::unexpected(redis::printReply(reply.view()));
}

std::optional<BlockStoreReply> storeBlockDigest(redis::Pool& pool, std::string_view statusKey,
                                                std::string_view hashKey,
                                                std::uint64_t generationNumber,
                                                std::chrono::milliseconds renewLease,
                                                std::string_view field, std::string_view digest,
                                                std::string_view tag, JobMode mode) {
    const JobKeys job(statusKey, generationNumber);
    redis::Reply reply = scripts().store.run(
        pool, {job.generation, job.lease, hashKey},
        {job.number, milliseconds(renewLease), field, digest, tag, jobModeName(mode)});
    if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
    BlockStore outcome = BlockStore::failed;
    if (reply.kind() == redis::ReplyKind::Integer) {
        switch (reply.integer()) {
            case 1: outcome = BlockStore::stored; break;
            case 2: outcome = BlockStore::agreed; break;
            case 0: outcome = BlockStore::taken; break;
            case -1: outcome = BlockStore::lost; break;
            default: break;
        }
    }
    return BlockStoreReply{outcome, std::move(reply)};
}

std::optional<redis::Reply> finishJob(redis::Pool& pool, std::string_view statusKey,
                                      std::string_view hashKey, std::uint64_t generationNumber,
                                      std::string_view status, std::string_view tag,
                                      JobMode mode) {
    const JobKeys job(statusKey, generationNumber);
    redis::Reply reply = scripts().finish.run(pool, {job.generation, job.lease, hashKey, statusKey},
                                              {job.number, status, tag, jobModeName(mode)});
    if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
    return reply;
}

std::expected<bool, std::string> renewJobLease(redis::Pool& pool, std::string_view statusKey,
                                               std::uint64_t generationNumber,
                                               std::chrono::milliseconds leaseFor) {
    const JobKeys job(statusKey, generationNumber);
    const redis::Reply reply =
        scripts().lease.run(pool, {job.generation, job.lease}, {job.number, milliseconds(leaseFor)});
    if (reply.kind() == redis::ReplyKind::Nil) return false;
    if (reply.kind() == redis::ReplyKind::Integer && reply.integer() == 1) return true;
    return std::unexpected(redis::printReply(reply.view()));
}

std::expected<bool, std::string> withdrawJob(redis::Pool& pool, std::string_view statusKey,
                                             std::string_view hashKey,
                                             std::uint64_t generationNumber) {
    const JobKeys job(statusKey, generationNumber);
    const redis::Reply reply =
        scripts().withdraw.run(pool, {job.generation, job.lease, hashKey}, {job.number});
    if (reply.kind() == redis::ReplyKind::Nil) return false;
    if (reply.kind() == redis::ReplyKind::Integer && reply.integer() == 1) return true;
    return std::unexpected(redis::printReply(reply.view()));
}

std::expected<bool, std::string> vouchAsCopy(const KelmRuntimeConfig& runtime,
                                             std::string_view hashKey, std::string_view copyOf,
                                             std::string_view ownLine) {
    const redis::Reply reply =
        scripts().copy.run(*runtime.redisConn, {hashKey}, {copyOf, ownLine});
    if (reply.kind() == redis::ReplyKind::Integer) return reply.integer() == 1;
    std::string text = "redis content record of " + text::toValidUtf8(hashKey) +
                       " failed: " + redis::printReply(reply.view());
    logError(runtime, text);
    return std::unexpected(std::move(text));
}

}  // namespace kelm::server
