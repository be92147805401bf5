// What vouches for the block digests of a file: beside the digests, the block-digest hash holds
// one field, "content", that names the content they were computed from. A stored digest is
// served, or skipped by a job, only while that record names the content the request sees, so a
// digest can never outlive its content unnoticed (keys restored, evicted or left behind by a
// job of other content).
//   files under 100 MiB   "sha1 <40 hexadecimal digits>": the SHA-1 of the whole file
//   larger files          one line per host that vouches for the digests:
//                         "id <host> <device> <inode> <size> <mtime ns> <ctime ns>"
// Device, inode and change time mean something only on the host that read them, so a host
// compares its own line with its own file; another host's line is compared by what a copy of
// the file keeps: its size and modification time. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/FileIdentity.hpp"

namespace kelm::server {

// The field of the block-digest hash that holds the record; no block index looks like it.
inline constexpr std::string_view contentField = "content";

// The record of a file under 100 MiB whose whole-file SHA-1 is `digest`.
std::string smallFileTag(std::string_view digest);
// The line of host `hostId` for a file of this identity.
std::string hostEntry(std::string_view hostId, const FileIdentity& identity);

// Whether `record` holds `tag` as one of its lines.
bool recordHolds(std::string_view record, std::string_view tag);
// Whether `record` is the record of a file under 100 MiB.
bool isSmallFileRecord(std::string_view record);

struct HostEntry {
    std::string_view host;
    FileIdentity identity;
    std::string_view text;  // the line as stored
};
// The host lines of `record` that read as such; others are skipped.
std::vector<HostEntry> hostEntries(std::string_view record);

// What a large file's record says of the file as host `hostId` sees it now.
struct LargeFileVerdict {
    enum Kind {
        unknown,      // no host vouches for anything (no record, or an empty one)
        vouched,      // this host's line is the file's identity now
        changed,      // this host vouched for another identity, or the record is a small file's
        copy,         // another host vouches for a file that looks like a copy of this one
        otherContent  // other hosts vouch, for files that differ from this one
    } kind = unknown;
    std::string_view copyOf;  // kind copy: the line of the host whose file this one copies
};
LargeFileVerdict judgeLargeFile(std::string_view record, std::string_view hostId,
                                const FileIdentity& identity);

// The id of this host in the records: `configured` when given and not empty, else the host's
// name and its machine id. Only letters, digits and ".-_/:" are kept (others become "_"), so
// that an id never breaks a line of the record.
std::string hostIdOf(std::optional<std::string_view> configured);

}  // namespace kelm::server
