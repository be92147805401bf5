// The inner loop of a file worker: makes a file's block-digest hash hold the SHA-1 of every
// block of one job, skipping blocks already stored. Called by the worker's thread with the
// job's file open; several workers run it at once for different jobs.
#pragma once

#include <optional>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/Worker/JobLease.hpp"
#include "lib/kelm/Types/FillBlockParam.hpp"

namespace kelm::server {

// One result per block of job.blockList, in order: true when the block's digest is in the hash
// (found there, or stored by this call in a new field), false when the block failed (an error
// reply, a field that existed at the HSET, or a block that read shorter than its range, whose
// digest is never stored; such blocks are named in one Error line at the end). Every block is
// tried whatever happened to the ones before it.
//
// nullopt when the job turned stale before one of its writes: nothing more was written and the
// remaining blocks were not tried. A transport failure and a failed seek or read leave by their
// exception (redis::RedisTransportError, std::system_error); digests stored before stay.
// The descriptor is neither opened nor closed here.
std::optional<std::vector<bool>> fillBlocks(const KelmRuntimeConfig& runtime,
                                            const FillBlockParam& job, int fd, JobLease& lease);

}  // namespace kelm::server
