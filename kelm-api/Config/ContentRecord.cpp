#include "kelm-api/Config/ContentRecord.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>

#include "platform/text/Digits.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view smallPrefix = "sha1 ";
constexpr std::string_view hostPrefix = "id ";

template <typename Visit>
void forEachLine(std::string_view record, Visit visit) {
    while (!record.empty()) {
        const std::size_t end = record.find('\n');
        visit(record.substr(0, end));
        if (end == std::string_view::npos) break;
        record.remove_prefix(end + 1);
    }
}

// The next word of `line` (up to a blank), taken off its front.
std::string_view nextWord(std::string_view& line) {
    const std::size_t end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return word;
}

template <typename Number>
bool readNumber(std::string_view& line, Number& value) {
    const std::string_view word = nextWord(line);
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

std::optional<HostEntry> parseHostEntry(std::string_view line) {
    if (!line.starts_with(hostPrefix)) return std::nullopt;
    HostEntry entry{{}, {}, {}, line};
    line.remove_prefix(hostPrefix.size());
    entry.host = nextWord(line);
    FileIdentity& id = entry.identity;
    const bool read = !entry.host.empty() && readNumber(line, id.device) &&
                      readNumber(line, id.inode) && readNumber(line, id.size) &&
                      readNumber(line, id.mtimeNs) && readNumber(line, id.ctimeNs);
    if (!read) return std::nullopt;
    if (!line.empty()) {
        entry.machine = nextWord(line);
        if (entry.machine.empty() || !line.empty()) return std::nullopt;
    }
    return entry;
}

// What a copy of a file keeps of its identity: its size and modification time.
bool looksLikeACopy(const FileIdentity& a, const FileIdentity& b) {
    return a.size == b.size && a.mtimeNs == b.mtimeNs;
}

// Whether a line of host `hostId` on machine `machineId` is this host's own: the same host id,
// and the same machine unless either is unknown.
bool isOwnLine(const HostEntry& entry, std::string_view hostId, std::string_view machineId) {
    return entry.host == hostId &&
           (entry.machine.empty() || machineId.empty() || entry.machine == machineId);
}

// Whether another host's line vouches for this file without hashing it. Its identity whole, on
// any machine: this very file as it is now (a file of a disk clone that neither side touched
// since keeps all five numbers too, and its content with them). Size and modification time
// only when the line is plainly of another machine (both machine ids known and different) and
// not of this file's device and inode: the same device and inode with another change time is
// this file written in place (seen through a mount that a container of another machine id
// shares), or a clone's copy written on one side, and is left to a verifying job.
bool vouchesUnhashed(const HostEntry& entry, std::string_view machineId,
                     const FileIdentity& identity) {
    if (entry.identity == identity) return true;
    const bool otherMachine =
        !entry.machine.empty() && !machineId.empty() && entry.machine != machineId;
    const bool sameFile =
        entry.identity.device == identity.device && entry.identity.inode == identity.inode;
    return otherMachine && !sameFile && looksLikeACopy(entry.identity, identity);
}

bool keptInRecordWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == '/' || c == ':';
}

std::string firstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::string smallFileTag(std::string_view digest) {
    return std::string(smallPrefix) + std::string(digest);
}

std::string hostEntry(std::string_view hostId, std::string_view machineId,
                      const FileIdentity& identity) {
    std::string line(hostPrefix);
    line += hostId;
    const auto append = [&line](auto value) {
        line += ' ';
        text::appendDecimal(line, value);
    };
    append(identity.device);
    append(identity.inode);
    append(identity.size);
    append(identity.mtimeNs);
    append(identity.ctimeNs);
    if (!machineId.empty()) {
        line += ' ';
        line += machineId;
    }
    return line;
}

bool recordHolds(std::string_view record, std::string_view tag) {
    bool found = false;
    forEachLine(record, [&](std::string_view line) { found = found || line == tag; });
    return found;
}

bool isSmallFileRecord(std::string_view record) { return record.starts_with(smallPrefix); }

std::vector<HostEntry> hostEntries(std::string_view record) {
    std::vector<HostEntry> entries;
    forEachLine(record, [&](std::string_view line) {
        if (auto entry = parseHostEntry(line)) entries.push_back(*entry);
    });
    return entries;
}

LargeFileVerdict judgeLargeFile(std::string_view record, std::string_view hostId,
                                std::string_view machineId, const FileIdentity& identity) {
    if (isSmallFileRecord(record)) return {LargeFileVerdict::changed, {}};
    const std::vector<HostEntry> entries = hostEntries(record);
    if (entries.empty()) return {LargeFileVerdict::unknown, {}};
    const std::string tag = hostEntry(hostId, machineId, identity);
    bool ownLineChanged = false;
    for (const HostEntry& entry : entries) {
        if (entry.text == tag) return {LargeFileVerdict::vouched, {}};
        ownLineChanged = ownLineChanged ||
                         (isOwnLine(entry, hostId, machineId) && entry.identity != identity);
    }
    if (ownLineChanged) return {LargeFileVerdict::changed, {}};
    for (const HostEntry& entry : entries) {
        if (vouchesUnhashed(entry, machineId, identity)) {
            return {LargeFileVerdict::copy, entry.text};
        }
    }
    return {LargeFileVerdict::otherContent, {}};
}

std::string recordWord(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string word;
    word.reserve(text.size());
    for (const char c : text) {
        if (keptInRecordWord(c)) {
            word += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        word += '%';
        word += hex[byte >> 4];
        word += hex[byte & 0xf];
    }
    return word;
}

std::string machineIdOf(const char* path) { return recordWord(firstLineOf(path)); }

std::string hostIdOf(std::optional<std::string_view> configured, std::string_view machineId) {
    if (configured && !configured->empty()) return recordWord(*configured);
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string id = recordWord(name);
    if (!machineId.empty()) id += "/" + std::string(machineId);
    if (id.empty()) id = "localhost";
    return id;
}

}  // namespace kelm::server
