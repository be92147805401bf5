// The steps of the metadata route GET "/kelm/<path>", one file each, and the pure pieces they
// are built from. Internal to the application: kelmMetadataHandler (MetadataHandler.cpp) runs
// them in order on the thread that serves the request; every function here is safe to call
// from any number of request threads at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/App/RouteValues.hpp"
#include "kelm-api/App/DigestCache.hpp"
#include "kelm-api/App/SharedReads.hpp"
#include "kelm-api/Config/FileIdentity.hpp"
#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/Config/JobRegistry.hpp"
#include "lib/kelm/Lib/BlockRanges.hpp"
#include "lib/kelm/Lib/SizeText.hpp"
#include "lib/kelm/Types/FileStatus.hpp"
#include "lib/kelm/Types/KelmResponse.hpp"

namespace kelm::server {

// Files of this size or larger are never read by the handler: no whole-file digest check.
inline constexpr std::int64_t sha1CheckSizeLimit = 100 * mebibyte;  // 104857600

// An error text, or true when the file counts as newly claimed (its status key was created
// now, or set back to "working" after its content changed), false when it was claimed before.
using ClaimOutcome = std::expected<bool, std::string>;
// An error text, or the file's status once the request has queued what it had to: "working"
// for a file queued now, else the status it found.
using DispatchResult = std::expected<FileStatus, std::string>;

// What the metadata route keeps between requests; shared by its request threads.
struct MetadataMemory {
    DigestCache digests;  // whole-file digests of files under sha1CheckSizeLimit
    SharedReads reads;    // the reads for those digests under way, one per file
};

// The file of one request, as the steps after the status read see it.
struct RequestedFile {
    std::string relPath;      // below the prefix, as the request named it (valid UTF-8)
    std::string absPath;      // made absolute against the working directory; file-system bytes
    std::string absPathText;  // absPath as UTF-8 (invalid bytes as U+FFFD): log lines, patterns
    std::string statusKey;    // fileStatusKey(absPath, block size)
    std::string hashKey;      // blockHashKey(absPath, block size)
    // Size and identity come from one look at the file: for a file whose status read gave less
    // than sha1CheckSizeLimit the descriptor opened for its digest (whose size decides whether
    // it is read), else the status read. The job gets both, and the block list is made of that
    // size.
    std::int64_t fileSize = 0;
    FileIdentity identity;
    std::string tag;          // the content record line that vouches for this file's digests
    std::vector<BlockRange> blocks;
};

// ---- Request path (RequestPath.cpp) ----

// The segments without the first one, joined with "/"; empty when none follows the first.
std::string joinSegmentsAfterFirst(const std::vector<std::string>& segments);
// A path below the prefix that is refused before anything looks at it: ".." anywhere (also
// inside a name) or a leading "/".
bool isRefusedPath(std::string_view relPath);
// `relPath` below the absolute directory `workingDirectory`, normalised by hand: runs of "/"
// become one, "." components go, ".." components stay, symbolic links are not resolved; the
// result ends in "/" exactly when relPath does, and the root alone is "/".
std::string normaliseAbsPath(std::string_view workingDirectory, std::string_view relPath);
// The process's working directory now. Throws std::system_error when it cannot be read (the
// web root was removed). Read on every request: a web root renamed while serving stays the
// working directory, and the path must name the files the static layer serves.
std::string readWorkingDirectory();
// normaliseAbsPath against the process's working directory as it is now.
std::string makeAbsPath(std::string_view relPath);

// ---- File status (FileStatusRead.cpp) ----

// The word for the kind of an I/O error: "does not exist", "permission denied",
// "inappropriate type", "invalid argument", ...
std::string_view ioErrorKind(int errorNumber);
// "<path>: getFileStatus: <kind> (<reason>)"
std::string statErrorDescription(std::string_view path, std::string_view kind,
                                 std::string_view reason);
// stat(2) of relPath against the working directory, links followed, EINTR retried. A failure,
// a NUL inside the path, and a file that is neither a regular file nor a directory give the
// text "getFileStatus on <relPath> failed" after one two-line Error line.
std::expected<struct stat, std::string> statRequestPath(const KelmRuntimeConfig& runtime,
                                                         const std::string& relPath);

// ---- Whole-file digest (DigestCheck.cpp) ----

// A file's whole content as one descriptor saw it: the identity the descriptor had when it was
// opened, and the digest of the size that identity gives (the file's first bytes up to that
// size, should it have grown meanwhile; a job of that identity then finds the file changed and
// hashes nothing).
struct FileContent {
    // 40 lowercase hexadecimal digits; empty when the descriptor is of sha1CheckSizeLimit or
    // more (the path named a large file by the time it was opened), which is never read.
    std::string digest;
    FileIdentity identity;
    bool read = false;  // whether this call read the file (no kept digest stood in for it)
};
// The SHA-1 of the file, read in chunks of at most 32752 bytes, or the digest kept in memory
// when the cache vouches for the file's unchanged identity. Of the calls that miss the cache
// for a file of one settled identity at once, one reads it and the others wait for that read
// and take the digest it kept (memory.reads); a file changed too recently for its digest to
// be kept is read by every call. Throws when the file cannot be opened or read, or is not a
// regular file (a directory).
FileContent wholeFileDigest(const std::string& absPath, MetadataMemory& memory);
// The digest check of a file below sha1CheckSizeLimit followed by the claim (or by the
// invalidation of a changed file) and the dispatch; takes the file's size, identity, tag and
// block list from the descriptor it reads. A descriptor of sha1CheckSizeLimit or more is not
// read: the file takes claimAndDispatchLargeFile with that descriptor's identity. Throws where
// wholeFileDigest throws, and on a Redis transport failure.
DispatchResult checkAndDispatchSmallFile(const KelmRuntimeConfig& runtime,
                                         MetadataMemory& memory, RequestedFile& file,
                                         std::int64_t blockSize);

// ---- Invalidation of a changed file (Invalidation.cpp) ----

// Fences off every job of the file first (its generation and lease go), so that no job queued
// before writes anything from then on, on any server; then deletes the file's own keys (found
// by SCAN with keysPattern, every block size); stores the new digest (none for a file at or
// above sha1CheckSizeLimit) and sets the status to "working" unless a request claimed the file
// since the digest was stored. True: this request queues the job; false: the claimer does.
// The caller holds the file's lock.
ClaimOutcome invalidateCachedKeys(const KelmRuntimeConfig& runtime, JobRegistry::FileLock& lock,
                                  const RequestedFile& file, std::int64_t blockSize,
                                  const std::optional<std::string>& newDigest);

// ---- Claim and dispatch (ClaimDispatch.cpp) ----

// SETNX of the status key with "working".
ClaimOutcome claimFileStatus(const KelmRuntimeConfig& runtime, const RequestedFile& file);
// Queues the file for the workers when the outcome says so, or when its stored status asks
// for it ("error", or "working" with no job holding the file's lease).
DispatchResult dispatchClaimedFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                                   std::int64_t blockSize, const ClaimOutcome& claim);
// The claim and the dispatch of a file at or above sha1CheckSizeLimit, whose content is known
// only by its identity: the content record of its block-digest hash is read (one HGET) and
// judged against the identity this host sees. A file this host vouched for with another
// identity (or hashed while it was under the limit) takes the invalidation first; a file that
// another host vouches for and that looks like a copy of that host's file has this host's line
// added to the record.
DispatchResult claimAndDispatchLargeFile(const KelmRuntimeConfig& runtime, RequestedFile& file,
                                         std::int64_t blockSize);
// A file "done" whose digests are not all there for its content (keys lost or restored, or
// hashed by another host for another file): set back to "working" and queued, once, by the
// request that finds it while it is still "done".
void requeueIncompleteFile(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                           std::int64_t blockSize);

// ---- Block listing (BlockListing.cpp) ----

// ((fileSize - 1) div blockSize) + 1 with floor division: 0 for an empty file.
std::int64_t blockCountOf(std::int64_t fileSize, std::int64_t blockSize);
// The text of one digest unpacked from a DigestTable.
using DigestText = std::array<char, 40>;
// The digests of the block-digest hash by block index, copied out of the reply while it is read
// so that the reply itself is never held, each packed into 20 bytes at its block's place. A
// value that is not 40 lowercase hexadecimal digits (what workers store) is no digest and
// counts as none; fields that name no block of the file are ignored; of two pairs with the
// same field the later one counts. One request's thread.
class DigestTable {
public:
    explicit DigestTable(std::size_t blockCount) : blockCount_(blockCount) {}
    void add(std::string_view field, std::string_view value);
    void add(std::uint64_t index, std::string_view value);
    // The digest stored for block `index`, viewed in `scratch`; nothing when none is stored.
    std::optional<std::string_view> find(std::int64_t index, DigestText& scratch) const;
    // Whether every block has its digest.
    bool complete() const { return stored_ == blockCount_; }
    // Forgets every value.
    void clear();

private:
    std::size_t blockCount_;
    std::size_t stored_ = 0;
    // Allocated with the first value. Blocks are looked up in order, so the packed digests sit
    // in block order; pages of blocks without one are never touched.
    std::vector<bool> kept_;
    std::unique_ptr<char[]> packed_;  // 20 bytes per block
};
using DigestPairs = std::vector<std::pair<std::string_view, std::string_view>>;
// Every block with the digest stored under its index, or "pending" when none is stored.
std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestTable& table);
std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestPairs& pairs);
std::vector<BlockInfo> allPendingBlocks(const std::vector<BlockRange>& blocks);
// The answer's JSON text: `fields` (their blocks unused) and, for every block, its value in
// `table` or "pending", written block by block without a list of BlockInfo in between.
std::string blocksAnswerText(const KelmResponse& fields, const std::vector<BlockRange>& blocks,
                             const DigestTable& table);
// One HGETALL of the block-digest hash, its log line, and the metadata answer's JSON text.
// The reply's values go into a DigestTable as they are read, and the text is written from
// it: a large file's answer costs its text and its packed digests, not the reply. The digests
// are answered only when the hash's content record holds the file's tag; a file whose status
// is `status` "done" without every digest for its content is queued again.
std::string fillSha1sum(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                        const RouteValues& values, FileStatus status);

// ---- Answers (Answers.cpp) ----

// A KelmResponse with defaultKelmResponse's values and this msg.
std::string kelmErrorJson(std::string msg);
// {"filepath": webRoot joined with relPath, "msg", "ok": false, "path": relPath}
std::string pathErrorJson(std::string_view relPath, std::string_view webRoot,
                          std::string_view msg);

}  // namespace kelm::server
