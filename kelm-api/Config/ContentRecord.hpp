// What vouches for the block digests of a file: beside the digests, the block-digest hash holds
// one field, "content", that names the content they were computed from. A stored digest is
// served, or skipped by a job, only while that record names the content the request sees, so a
// digest can never outlive its content unnoticed (keys restored, evicted or left behind by a
// job of other content).
//   files under 100 MiB   "sha1 <40 hexadecimal digits>": the SHA-1 of the whole file
//   larger files          one line per host that vouches for the digests, at most
//                         maxHostLines of them, the oldest first:
//                         "id <host> <device> <inode> <size> <mtime ns> <ctime ns> <machine>"
//                         (<machine> left out, with its blank, when the host knows none)
// A host is its host id and the id of the machine it runs on. Device, inode and change time
// mean something only on the machine that read them, so a host compares its own line with its
// own file; a line of another machine (of another device or inode) is compared by what a copy of
// the file keeps, its size and modification time; any other line (another host id of a machine
// id the same or unknown, or of this very device and inode) vouches only for the identity it
// names, whole, and is otherwise left to a job that verifies the file. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/FileIdentity.hpp"

namespace kelm::server {

// The field of the block-digest hash that holds the record; no block index looks like it.
inline constexpr std::string_view contentField = "content";

// The most host lines a record keeps: the script that adds one drops the oldest beyond it.
inline constexpr std::size_t maxHostLines = 32;

// The record of a file under 100 MiB whose whole-file SHA-1 is `digest`.
std::string smallFileTag(std::string_view digest);
// The line of host `hostId` on machine `machineId` (empty: unknown) for a file of this identity.
std::string hostEntry(std::string_view hostId, std::string_view machineId,
                      const FileIdentity& identity);

// Whether `record` holds `tag` as one of its lines.
bool recordHolds(std::string_view record, std::string_view tag);
// Whether `record` is the record of a file under 100 MiB.
bool isSmallFileRecord(std::string_view record);

struct HostEntry {
    std::string_view host;
    std::string_view machine;  // empty: the line names no machine (unknown, or an older line)
    FileIdentity identity;
    std::string_view text;     // the line as stored
};
// The host lines of `record` that read as such; others are skipped.
std::vector<HostEntry> hostEntries(std::string_view record);

// What a large file's record says of the file as host `hostId` on machine `machineId` sees it
// now. The host's own lines are those of its host id and of its machine or of an unknown one; a
// line of its host id but of another known machine is another host's (one that shares the id).
struct LargeFileVerdict {
    enum Kind {
        unknown,      // no host vouches for anything (no record, or an empty one)
        vouched,      // this host's line is the file's identity now
        changed,      // this host vouched for another identity, or the record is a small file's
        copy,         // another host vouches for this file's identity, or (another machine) for
                      // a file that looks like a copy of this one
        otherContent  // other hosts vouch, for nothing that can be taken for this file unhashed
    } kind = unknown;
    std::string_view copyOf;  // kind copy: the line of the host whose file this one copies
};
LargeFileVerdict judgeLargeFile(std::string_view record, std::string_view hostId,
                                std::string_view machineId, const FileIdentity& identity);

// `text` as one word of a record line: letters, digits and ".-_/:" as they are, every other
// byte (the blank, a line feed and '%' among them) as "%XX", two upper-case hexadecimal digits.
// Different texts stay different words, and a text of kept characters only is unchanged.
std::string recordWord(std::string_view text);

// The id of this machine: the first line of `path` (the machine id file), as a record word;
// empty when the file is missing or that line is empty.
std::string machineIdOf(const char* path = "/etc/machine-id");

// The id of this host in the records, as a record word: `configured` when given and not empty,
// else the host's name and `machineId` ("<name>/<machine id>"; "<name>" without a machine id,
// "localhost" without either).
std::string hostIdOf(std::optional<std::string_view> configured, std::string_view machineId);

}  // namespace kelm::server
