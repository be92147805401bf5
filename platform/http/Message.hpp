// One parsed HTTP/1.x request and the response under construction for it. Both belong to the
// connection thread that handles the request; the server reuses them for the next request on
// the same connection, so a handler keeps no reference to them once it returns. The server
// writes the framing headers (Content-Length, Connection) itself and drops a handler's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io/UniqueFd.hpp"

namespace kelm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names and tokens compare without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of the first header of that name (compared without regard to ASCII case).
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method;   // as sent: "GET", "HEAD", ...
    std::string target;   // the request target, query included (absolute form: its path and query)
    int version = 11;     // 10 or 11 (a higher HTTP/1 minor is served as 11)
    Headers headers;
    std::string body;

    std::string_view path() const;   // target up to '?'
    std::string_view query() const;  // after '?', empty when none
    std::optional<std::string_view> header(std::string_view name) const {
        return findHeader(headers, name);
    }
};

// A file body sent with sendfile(2): `length` bytes from `offset` of the open descriptor.
struct FileBody {
    io::UniqueFd fd;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;               // sent when `file` is empty
    std::optional<FileBody> file;   // when set, its bytes are the body
    bool omitBody = false;          // HEAD: headers (with the body's length) but no body bytes
    bool close = false;             // close the connection after this response

    // Replaces every header of that name with one header.
    void setHeader(std::string_view name, std::string_view value);

    // A fresh 200 without headers or body again; the buffers keep their capacity.
    void reset();
};

// A short "text/plain" answer in place of whatever the response held.
void plainAnswer(Response& response, int status, std::string_view text);

}  // namespace kelm::http
