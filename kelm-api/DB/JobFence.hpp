// The Redis side of who may hash a file, shared by every server on one Redis: each job of a
// file carries a generation, taken from the file's generation key when the job is queued, and
// holds the file's lease key (an expiry, renewed while the job runs). Every write of a job (its
// start, a block's digest, the final status) goes through a Lua script that writes only while
// the file's generation is still the job's, so a job superseded by a change or a retry
// anywhere, or whose keys were deleted, writes nothing more, on whichever server it runs.
// Generation numbers never repeat for a file: a generation key that is gone starts again from
// the Redis server's clock in microseconds, far above any count that went before it.
//
// The same scripts keep the block-digest hash bound to its content (Config/ContentRecord.hpp):
// a job starts by dropping digests that its content's record does not vouch for, stores each
// digest only under that record, a job of a file under 100 MiB takes its digests back when the
// bytes it hashed turn out not to be that content, and a job that checks another host's digests
// clears their record at the first block that differs.
// Any thread; a transport failure leaves as redis::RedisTransportError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/Reply.hpp"
#include "platform/redis/Script.hpp"

namespace kelm::server {

// Every Lua script of the file's keys (the jobs' and the requests'), so that start-up can load
// them once and tell the operator when Redis refuses them.
std::vector<const redis::Script*> jobScripts();

// How long a lease lasts unless renewed; a running job renews it every third of that.
std::chrono::milliseconds jobLeaseDuration();

enum class LeaseRule {
    always,         // a new job of the file: the generation moves on, earlier jobs turn stale
    whenLeaseGone,  // a file left "working": only while it is still "working" and no job
                    // holds the lease any more
    whenDone        // a file "done" whose digests are not all there: only while it is "done",
                    // and its status is set to "working" in the same step
};

// The generation of a new job of the file of `statusKey`, its lease taken for it. Under
// LeaseRule::whenLeaseGone nothing unless the status is "working" (a job that ended since the
// caller read it leaves the file as it ended it), nothing when a lease is held, and also
// nothing for a file that no job was ever queued for: that may be a claim whose job is being
// queued right now, so the generation key is only started and the lease held for a second of
// grace; a request after that queues the file if no job has taken the lease. Under
// LeaseRule::whenDone nothing unless the status is "done".
// An error reply: its printed form, after an Error line
// "redis job generation of <statusKey> failed: <printed reply>".
std::expected<std::optional<std::uint64_t>, std::string> newJobGeneration(
    const KelmRuntimeConfig& runtime, std::string_view statusKey, LeaseRule rule);

// Deletes the generation and the lease of the file's jobs: from then on no job queued before
// writes anything, on any server.
void fenceOffJobs(redis::Pool& pool, std::string_view statusKey);

// How a job treats what the block-digest hash holds when it starts.
enum class JobMode {
    fresh,   // nothing there was vouched for by the job's content: it was dropped
    skip,    // the record names the job's content: blocks stored already are skipped
    check,   // a file under 100 MiB, whose record is the SHA-1 of its whole content: every
             // block is hashed (what its record held is dropped first when it names other
             // content), a stored digest that differs is overwritten, and the digests count only
             // once the job has found the bytes it hashed to be that content
    verify   // other hosts vouch for what is stored: every block is hashed and compared, and
             // the job's line joins the record at the end
};
std::string_view jobModeName(JobMode mode);

// The job of `generation` starts: takes the lease and settles the hash `hashKey` for the
// content `tag`. nullopt when the job is stale; an error reply printed.
std::expected<std::optional<JobMode>, std::string> beginJob(
    redis::Pool& pool, std::string_view statusKey, std::string_view hashKey,
    std::uint64_t generation, std::chrono::milliseconds lease, std::string_view tag);

// What storing one block's digest came to.
enum class BlockStore {
    stored,  // the digest is in its field now
    agreed,  // (verify) the field held this very digest already
    taken,   // the field held a digest already (another writer came first); left as it was
    lost,    // the record names other content: the hash is no longer this job's
    failed   // an error reply
};

// Stores `digest` under `field` for the job of `generation` in `mode`, renewing the lease
// first when `renewLease` is not zero. nullopt when the job is stale; otherwise the outcome and
// the reply (for the printed form of an error reply).
struct BlockStoreReply {
    BlockStore outcome;
    redis::Reply reply;
};
std::optional<BlockStoreReply> storeBlockDigest(redis::Pool& pool, std::string_view statusKey,
                                                std::string_view hashKey,
                                                std::uint64_t generation,
                                                std::chrono::milliseconds renewLease,
                                                std::string_view field, std::string_view digest,
                                                std::string_view tag, JobMode mode);

// The job of `generation` ends with `status` ("done" or "error"): its lease is given back and,
// for a job in JobMode::verify that is done, its line joins the record. nullopt when the job is
// stale; otherwise the reply of the status SET (an error reply as a reply).
std::optional<redis::Reply> finishJob(redis::Pool& pool, std::string_view statusKey,
                                      std::string_view hashKey, std::uint64_t generation,
                                      std::string_view status, std::string_view tag,
                                      JobMode mode);

// Renews the lease of the job of `generation`: false when the job is stale; an error reply
// printed. A zero `lease` gives the lease back instead.
std::expected<bool, std::string> renewJobLease(redis::Pool& pool, std::string_view statusKey,
                                               std::uint64_t generation,
                                               std::chrono::milliseconds lease);

// The job of `generation` ends without a status and takes back what it stored: its lease and
// the whole block-digest hash go, so that the next request queues the file as it is then.
// false when the job is stale; an error reply printed.
std::expected<bool, std::string> withdrawJob(redis::Pool& pool, std::string_view statusKey,
                                             std::string_view hashKey, std::uint64_t generation);

// A host whose file looks like a copy of the file that `copyOf` vouches for vouches for the
// same digests: `ownLine` joins the record, while it still holds `copyOf`. True when it did.
// Like the line a verifying job adds when it ends, it is added as the newest, and the oldest
// lines beyond maxHostLines (Config/ContentRecord.hpp) are dropped in the same script.
std::expected<bool, std::string> vouchAsCopy(const KelmRuntimeConfig& runtime,
                                             std::string_view hashKey, std::string_view copyOf,
                                             std::string_view ownLine);

}  // namespace kelm::server
