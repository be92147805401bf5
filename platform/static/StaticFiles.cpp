#include "platform/static/StaticFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/http/HttpDate.hpp"
#include "platform/io/UniqueFd.hpp"
#include "platform/static/ByteRange.hpp"
#include "platform/static/ContentType.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::staticfiles {
namespace {

int statFollowingLinks(const std::string& path, struct stat& info) {
    int rc;
    do {
        rc = ::stat(path.c_str(), &info);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Opens the path only when it is a regular file. The first stat keeps devices and FIFOs from
// being opened at all; O_NONBLOCK and the second look at the descriptor cover a file that was
// replaced by one of those in between (opening a FIFO would otherwise block this thread).
// `shortage` tells an existing regular file that could not be opened for want of descriptors
// or memory (not the client's fault, and not a missing file).
io::UniqueFd openRegularFile(const std::string& path, struct stat& info, bool& shortage) {
    shortage = false;
    if (statFollowingLinks(path, info) != 0 || !S_ISREG(info.st_mode)) return {};
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        shortage = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
        return {};
    }
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return fd;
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

bool notModifiedSince(const http::Request& request, std::time_t modified) {
    // An If-None-Match (entity tags, which we never send) takes precedence over the date.
    if (request.header("If-None-Match")) return false;
    auto value = request.header("If-Modified-Since");
    if (!value) return false;
    auto since = http::parseHttpDate(*value);
    return since && modified <= *since;
}

void answer(const http::Request& request, const std::string& path, io::UniqueFd fd,
            const struct stat& info, http::Response& response) {
    const std::int64_t size = info.st_size;
    const std::time_t modified = info.st_mtime;
    response.setHeader("Last-Modified", http::formatHttpDate(modified));
    if (notModifiedSince(request, modified)) {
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
        response.setHeader("Content-Range", "bytes */" + std::to_string(size));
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
    struct stat info {};
    bool shortage = false;
    io::UniqueFd fd = openRegularFile(*path, info, shortage);
    if (shortage) {
        unavailable(response);
        return true;
    }
    if (!fd) return false;
    answer(request, *path, std::move(fd), info, response);
    return true;
}

}  // namespace kelm::staticfiles
