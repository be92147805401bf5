// Test support: a raw-socket HTTP/1.1 client. It sends exactly the bytes a test gives it and
// reads responses one at a time (status line, headers, a body framed by Content-Length; none
// for HEAD, 1xx, 204 and 304; read to the close when there is no Content-Length), so tests can
// send malformed, pipelined or partial requests. Every wait is bounded by the connection's
// timeout. One connection belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::test {

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

class HttpConnection {
public:
    // Connects over TCP to a literal IPv4 or IPv6 address (or a host name) and port.
    static std::expected<HttpConnection, std::string> open(
        const std::string& host, int port,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, throwing std::runtime_error when the connection fails.
    HttpConnection(const std::string& host, int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    HttpConnection(HttpConnection&& other) noexcept;
    HttpConnection& operator=(HttpConnection&& other) noexcept;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    // Sends all the bytes; false when the peer is gone or the time is up.
    bool send(std::string_view bytes);
    // Reads one response. `head`: the response to a HEAD request, so no body follows. The
    // error text tells a time-out, a close before a complete response and a malformed one.
    std::expected<HttpResponse, std::string> read(bool head = false);
    // send() then read(); a HEAD request is recognised by its first bytes.
    std::expected<HttpResponse, std::string> request(std::string_view raw);
    // Reads up to `count` raw bytes (fewer at the close), for tests that stop mid-body.
    std::string readRaw(std::size_t count);
    // True when the peer closes (end of stream or reset) within the timeout; bytes that
    // arrive before the close are discarded.
    bool waitForClose(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    int fd() const { return fd_; }
    void close();

private:
    HttpConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    // Appends received bytes to buffer_; 0 at the close, -1 on time-out or error.
    long fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;  // received and not yet consumed
};

// A complete request text: "<method> <target> HTTP/1.1", Host, the extra header lines
// ("Name: value", without CRLF), an empty line and the body (with its Content-Length if
// the body is not empty).
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& extraHeaders = {},
                        std::string_view body = {});

// One GET of `target` on a fresh connection to 127.0.0.1:port; throws std::runtime_error when
// no complete response arrives.
HttpResponse get(int port, const std::string& target,
                 const std::vector<std::string>& extraHeaders = {});

}  // namespace kelm::test
