// The inner loop of a file worker: makes a file's block-digest hash hold the SHA-1 of every
// block of one job, skipping blocks of a large file already stored for the job's content. Called by the
// worker's thread with the job's file open and the job begun; several workers run it at once
// for different jobs.
#pragma once

#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "kelm-api/Worker/JobLease.hpp"

namespace kelm::server {

struct FillOutcome {
    enum Kind {
        hashed,   // every block was tried: `results` holds one result per block
        stale,    // the job turned stale before one of its writes: nothing more was written
        changed   // the file is no longer the one the job was queued for: nothing more was
                  // written, and the block read last was not stored; or (JobMode::check) the
                  // bytes hashed were not the content of the job's record
    } kind = hashed;
    // One result per block of the job's blockList, in order: true when the block's digest is in
    // the hash (found there for the job's content, or stored by this call, or found equal in
    // JobMode::verify), false when the block failed (an error reply, a field that another
    // writer filled first, a record that names other content, or a block that read shorter
    // than its range, whose digest is never stored; such blocks are named in one Error line at
    // the end). Every block is tried whatever happened to the ones before it.
    std::vector<bool> results;
};

// In JobMode::skip a stored field holding a digest (40 lowercase hexadecimal digits) is kept
// without reading the block; any other value is hashed over. In JobMode::verify and
// JobMode::check every block is read; in JobMode::check the whole content read is hashed as
// well and compared with the job's record at the end. After each block read the descriptor's
// identity is compared with the job's. A transport
// failure and a failed seek or read leave by their exception (redis::RedisTransportError,
// std::system_error); digests stored before stay. The descriptor is neither opened nor closed
// here.
FillOutcome fillBlocks(const KelmRuntimeConfig& runtime, const QueuedJob& job, int fd,
                       JobLease& lease, JobMode mode);

}  // namespace kelm::server
