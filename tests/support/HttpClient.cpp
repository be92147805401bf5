/*
 * Speaks HTTP/1.1 over a plain TCP socket for tests, with a time limit on connecting, sending and
 * receiving. Bytes from the socket go through fill() into buffer_; read() cuts one response off
 * its front and leaves the rest for the next call, so responses on a kept-open connection must be
 * read in the order of their requests. readRaw() and waitForClose() take from the same buffer.
 * Failures come back as a text or false, except that the connecting constructor and get() throw
 * them.
 */
#include "tests/support/HttpClient.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace kelm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Folds just the ASCII capitals, by adding 32 ('A' is 65, 'a' is 97), so the result doesn't depend
// on the locale. Texts of different length are unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Clamped at 0 because poll() takes a negative time-out as no limit and would wait for ever once
// the deadline has passed.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parses the status line and header lines of `head` (without the final empty line).
std::expected<HttpResponse, std::string> parseHead(std::string_view head) {
    // The head comes without its final line end, so the search for the last line's end finds
    // nothing; that ends the loop below after the line has been handled.
    HttpResponse response;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    std::size_t firstSpace = statusLine.find(' ');
    // The three digits of the code must fit behind the space. In "HTTP/1.1 200" the space is at 8
    // and the size is 12, which just passes.
    if (firstSpace == std::string_view::npos || statusLine.size() < firstSpace + 4) {
        return std::unexpected("malformed status line: " + std::string(statusLine));
    }
    response.version = std::string(statusLine.substr(0, firstSpace));
    std::string_view code = statusLine.substr(firstSpace + 1, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
    // Comparing `end` catches a code that starts with digits but goes on otherwise, such as "20x".
    if (ec != std::errc() || end != code.data() + code.size()) {
        return std::unexpected("malformed status code: " + std::string(statusLine));
    }
    // The reason is optional. In "HTTP/1.1 200 OK" it starts at 8 + 5 = 13; a line that stops at
    // or before that place leaves it empty.
    if (statusLine.size() > firstSpace + 5) response.reason = statusLine.substr(firstSpace + 5);
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::unexpected("malformed header line: " + std::string(line));
        }
        // Repeated headers are kept as separate entries in the order received, which headerCount()
        // relies on. The value loses its surrounding blanks, the name stays as sent.
        response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // With a repeated header the first one wins; headerCount() tells whether there were more.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        headers, [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); }));
}

// Tries the resolved addresses in turn until one connects, and otherwise returns the failure of
// the last one tried. The time limit is shared by all the attempts and starts after the name has
// been resolved.
std::expected<HttpConnection, std::string> HttpConnection::open(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout) {
    const std::string where = host + " port " + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected("cannot resolve " + where + ": " + ::gai_strerror(rc));
    }
    std::string failure = "no address for " + where;
    const auto deadline = Clock::now() + timeout;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and poll() can bound the wait.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          a->ai_protocol);
        if (fd < 0) {
            failure = "socket: " + std::string(std::strerror(errno));
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, remainingMs(deadline)) == 1) {
                // The socket also becomes writable when the connect has failed, so SO_ERROR has to
                // tell which it was. Its value goes into errno for the message below.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                rc = error == 0 ? 0 : -1;
                errno = error;
            } else {
                errno = ETIMEDOUT;
            }
        }
        // The connection is made and the socket goes back to blocking mode; send() and fill() ask
        // for non-blocking calls themselves through MSG_DONTWAIT.
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            ::freeaddrinfo(found);
            return HttpConnection(fd, timeout);
        }
        // Composed before the close, which could overwrite errno.
        failure = "cannot connect to " + where + ": " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return std::unexpected(failure);
}

HttpConnection::HttpConnection(const std::string& host, int port,
                               std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    // open() reports failures as a value; here they become an exception, so a test can declare a
    // connection in one line.
    auto opened = open(host, port, timeout);
    if (!opened) throw std::runtime_error(opened.error());
    *this = std::move(*opened);
}

// Leaves -1 in the source, so that its destructor doesn't close the socket that now belongs to
// this object.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
    // Without this test a self-move would close the socket and lose it.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless; the destructor calls this again after an explicit close.
    fd_ = -1;
}

bool HttpConnection::send(std::string_view bytes) {
    // One deadline covers the whole text, however many pieces it takes, so a peer that reads
    // slowly can't stretch the wait.
    const auto deadline = Clock::now() + timeout_;
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1) return false;
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // Room reported by poll() may be gone again by the time of the send; the loop then
            // waits for what is left of the time.
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Appends one chunk to buffer_ and returns its size, 0 when the peer has closed, or -1 on time-out
// or error. Callers pass the same deadline to repeated calls, so the limit holds for their whole
// operation.
long HttpConnection::fill(Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return -1;
        char chunk[65536];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A reset after the peer closed counts as the close.
            return errno == ECONNRESET ? 0 : -1;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return static_cast<long>(got);
    }
}

// `head` says that the request was a HEAD: its response may name a Content-Length though no body
// follows, and waiting for one would run into the time-out.
std::expected<HttpResponse, std::string> HttpConnection::read(bool head) {
    const auto deadline = Clock::now() + timeout_;
    std::size_t headEnd;
    // Searches before it receives, because an earlier call may already have brought in this
    // response.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        long got = fill(deadline);
        if (got < 0) return std::unexpected("time-out waiting for a response header");
        if (got == 0) {
            return std::unexpected(buffer_.empty() ? "connection closed before a response"
                                                   : "connection closed inside a response header");
        }
    }
    auto response = parseHead(std::string_view(buffer_).substr(0, headEnd));
    if (!response) return response;
    // Drops the head and the 4 bytes of the empty line. The response holds its own strings, so it
    // doesn't refer to the erased part.
    buffer_.erase(0, headEnd + 4);

    const int status = response->status;
    // These responses have no body by the rules of HTTP. An interim one, such as 100, is returned
    // by itself, and the final response takes another read().
    if (head || status / 100 == 1 || status == 204 || status == 304) return response;
    if (auto length = response->header("Content-Length")) {
        std::size_t wanted = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), wanted);
        // The whole value must be a number; "12a" is an error and isn't taken as 12.
        if (ec != std::errc() || end != length->data() + length->size()) {
            return std::unexpected("malformed Content-Length: " + *length);
        }
        while (buffer_.size() < wanted) {
            long got = fill(deadline);
            if (got < 0) return std::unexpected("time-out inside a response body");
            if (got == 0) return std::unexpected("connection closed inside a response body");
        }
        // The buffer may hold more than the body: with 10 wanted and 25 present, 15 bytes stay for
        // the next response.
        response->body = buffer_.substr(0, wanted);
        buffer_.erase(0, wanted);
        return response;
    }
    // No length: the body runs to the close.
    for (;;) {
        long got = fill(deadline);
        // A server that sends no length and keeps the connection open ends here, even if its body
        // has arrived in full.
        if (got < 0) return std::unexpected("time-out waiting for the close that ends the body");
        if (got == 0) break;
    }
    response->body = std::move(buffer_);
    // A moved-from string has an unspecified content, so it is emptied explicitly before further
    // use.
    buffer_.clear();
    return response;
}

std::expected<HttpResponse, std::string> HttpConnection::request(std::string_view raw) {
    if (!send(raw)) return std::unexpected("cannot send the request");
    // The method is taken from the raw text, in capitals and with its space, to tell read()
    // whether a body can follow.
    return read(raw.starts_with("HEAD "));
}

// Takes up to `count` bytes without parsing them. A close, a time-out or an error gives a shorter
// result, so the caller has to check the size.
std::string HttpConnection::readRaw(std::size_t count) {
    const auto deadline = Clock::now() + timeout_;
    while (buffer_.size() < count && fill(deadline) > 0) {
    }
    std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
}

// True when the peer closes within the limit, which is the connection's own unless one is given; a
// time-out or an error gives false.
bool HttpConnection::waitForClose(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = Clock::now() + timeout.value_or(timeout_);
    for (;;) {
        long got = fill(deadline);
        if (got == 0) return true;
        if (got < 0) return false;
        // Data that comes before the close is thrown away together with what was buffered, so
        // responses still wanted must be read first.
        buffer_.clear();
    }
}

// `extraHeaders` are full lines without their line ends.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& extraHeaders, std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    for (const auto& line : extraHeaders) text.append(line).append("\r\n");
    // Left out for an empty body; a test that needs "Content-Length: 0" passes it as an extra
    // header.
    if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size()) + "\r\n");
    text.append("\r\n").append(body);
    return text;
}

HttpResponse get(int port, const std::string& target,
                 const std::vector<std::string>& extraHeaders) {
    // A connection for this one request, closed on return and also when an exception is thrown.
    HttpConnection connection("127.0.0.1", port);
    auto response = connection.request(requestText("GET", target, extraHeaders));
    // Covers failures to send or read; an HTTP error status is a normal result that the caller
    // checks.
    if (!response) throw std::runtime_error("GET " + target + ": " + response.error());
    return std::move(*response);
}

}  // namespace kelm::test
