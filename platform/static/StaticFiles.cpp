#include "platform/static/StaticFiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "platform/http/HttpDate.hpp"
#include "platform/io/FileStatus.hpp"
#include "platform/io/OpenRegular.hpp"
#include "platform/static/ByteRange.hpp"
#include "platform/static/ContentType.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::staticfiles {
namespace {

// Opens the path only when it is a regular file. The stat first keeps devices and FIFOs from
// being opened at all; the open helper's look at the descriptor covers a file that was replaced
// by one of those in between. `shortage` tells an existing regular file that could not be
// opened for want of descriptors or memory (not the client's fault, and not a missing file).
std::optional<io::RegularFile> openServedFile(const std::string& path, bool& shortage) {
    shortage = false;
    struct stat info {};
    if (io::statPath(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto file = io::openRegularFile(path);
    if (!file) {
        const int error = file.error().error;
        shortage = file.error().step == io::OpenFailure::Step::open &&
                   (error == EMFILE || error == ENFILE || error == ENOMEM);
        return std::nullopt;
    }
    return std::move(*file);
}

// The file exists but cannot be opened now: a passing shortage, answered as such (a decline
// would end in the routes' 404 page for a file that is there). Closing the connection gives
// its descriptor back.
void unavailable(http::Response& response) {
    http::plainAnswer(response, 503, "Service Unavailable");
    response.setHeader("Retry-After", "1");
    response.close = true;
}

std::string contentRange(std::int64_t first, std::int64_t last, std::int64_t size) {
    std::string value = "bytes ";
    text::appendDecimal(value, first);
    value.push_back('-');
    text::appendDecimal(value, last);
    value.push_back('/');
    text::appendDecimal(value, size);
    return value;
}

// If-Range: the range is sent only while the validator still names this version of the file.
// We send no entity tags, so only a date equal to Last-Modified (in seconds) matches.
bool ifRangeHolds(const http::Request& request, std::time_t modified) {
    auto value = request.header("If-Range");
    if (!value) return true;
    auto date = http::parseHttpDate(*value);
    return date && *date == modified;
}

// The field's value, without the blanks around it, is "*".
bool isWildcard(std::string_view value) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    return value.substr(first, value.find_last_not_of(" \t") + 1 - first) == "*";
}

// The conditions that make a GET or HEAD of an existing file a 304. If-None-Match takes
// precedence over the date: "*" matches any existing file; we send no entity tags, so no tag
// in the list can match. If-Modified-Since counts only with a date that has been: a date later
// than our clock is no date the file could have been seen at.
bool notModified(const http::Request& request, std::time_t modified) {
    if (auto match = request.header("If-None-Match")) return isWildcard(*match);
    auto value = request.header("If-Modified-Since");
    if (!value) return false;
    auto since = http::parseHttpDate(*value);
    return since && *since <= std::time(nullptr) && modified <= *since;
}

void answer(const http::Request& request, const std::string& path, io::UniqueFd fd,
            const struct stat& info, http::Response& response) {
    const std::int64_t size = info.st_size;
    const std::time_t modified = info.st_mtime;
    response.setHeader("Last-Modified", http::formatHttpDate(modified));
    if (notModified(request, modified)) {
        response.status = 304;
        return;
    }
    response.setHeader("Accept-Ranges", "bytes");

    ByteRange range;
    auto rangeHeader = request.header("Range");
    if (rangeHeader && request.method == "GET" && ifRangeHolds(request, modified)) {
        range = parseRange(*rangeHeader, size);
    }
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        response.status = 416;
        response.setHeader("Content-Range", "bytes */" + text::decimal(size));
        return;
    }
    response.setHeader("Content-Type", contentTypeFor(path));
    http::FileBody body{std::move(fd), 0, size};
    if (range.kind == ByteRange::Kind::partial) {
        response.setHeader("Content-Range", contentRange(range.first, range.last, size));
        body.offset = range.first;
        body.length = range.last - range.first + 1;
    }
    response.status = range.kind == ByteRange::Kind::partial ? 206 : 200;
    response.file = std::move(body);
}

}  // namespace

std::optional<std::string> confinedPath(const std::vector<std::string>& segments) {
    // A leading empty segment ("//etc/passwd") or a first segment holding a decoded "/"
    // ("/%2Fetc/passwd") would make the joined path absolute or escape our splitting.
    if (segments.empty() || segments.front().empty() ||
        segments.front().find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string path;
    for (const auto& segment : segments) {
        if (segment.starts_with('/')) return std::nullopt;
        if (&segment != &segments.front()) path.push_back('/');
        path += segment;
    }
    // ".." anywhere, also inside a name: cheaper to refuse than to prove harmless.
    if (path.find("..") != std::string::npos ||
        path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

bool serve(const http::Request& request, const std::vector<std::string>& segments,
           http::Response& response) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    auto path = confinedPath(segments);
    if (!path) return false;
    bool shortage = false;
    auto file = openServedFile(*path, shortage);
    if (shortage) {
        unavailable(response);
        return true;
    }
    if (!file) return false;
    answer(request, *path, std::move(file->fd), file->status, response);
    return true;
}

}  // namespace kelm::staticfiles
