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
    HostEntry entry{{}, {}, line};
    line.remove_prefix(hostPrefix.size());
    entry.host = nextWord(line);
    FileIdentity& id = entry.identity;
    const bool read = !entry.host.empty() && readNumber(line, id.device) &&
                      readNumber(line, id.inode) && readNumber(line, id.size) &&
                      readNumber(line, id.mtimeNs) && readNumber(line, id.ctimeNs) && line.empty();
    if (!read) return std::nullopt;
    return entry;
}

// What a copy of a file keeps of its identity: its size and modification time.
bool looksLikeACopy(const FileIdentity& a, const FileIdentity& b) {
    return a.size == b.size && a.mtimeNs == b.mtimeNs;
}

bool keptInHostId(char c) {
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

std::string hostEntry(std::string_view hostId, const FileIdentity& identity) {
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
                                const FileIdentity& identity) {
    if (isSmallFileRecord(record)) return {LargeFileVerdict::changed, {}};
    const std::vector<HostEntry> entries = hostEntries(record);
    bool ownLine = false;
    for (const HostEntry& entry : entries) {
        if (entry.host != hostId) continue;
        if (entry.identity == identity) return {LargeFileVerdict::vouched, {}};
        ownLine = true;
    }
    if (ownLine) return {LargeFileVerdict::changed, {}};
    if (entries.empty()) return {LargeFileVerdict::unknown, {}};
    for (const HostEntry& entry : entries) {
        if (looksLikeACopy(entry.identity, identity)) return {LargeFileVerdict::copy, entry.text};
    }
    return {LargeFileVerdict::otherContent, {}};
}

std::string hostIdOf(std::optional<std::string_view> configured) {
    std::string id;
    if (configured && !configured->empty()) {
        id = *configured;
    } else {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        id = name;
        const std::string machine = firstLineOf("/etc/machine-id");
        if (!machine.empty()) id += "/" + machine;
        if (id.empty()) id = "localhost";
    }
    for (char& c : id) {
        if (!keptInHostId(c)) c = '_';
    }
    return id;
}

}  // namespace kelm::server
