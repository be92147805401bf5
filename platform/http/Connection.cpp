#include "platform/http/Connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/http/ReceiveBuffer.hpp"
#include "platform/http/RequestParser.hpp"
#include "platform/http/ResponseWriter.hpp"
#include "platform/io/Timeval.hpp"

namespace kelm::http {
namespace {

using Clock = std::chrono::steady_clock;
namespace beast_http = boost::beast::http;

using io::toTimeval;  // a limit of zero or less is the shortest one, never "none"

// An answer the server writes itself: a short text body, then the connection is closed.
void fixedAnswer(Response& response, int status, std::string_view text) {
    plainAnswer(response, status, text);
    response.close = true;
}

class Connection {
public:
    Connection(int fd, const Handler& handler, const ServerSettings& settings)
        : fd_(fd),
          handler_(handler),
          settings_(settings),
          // Room for a whole header at the limit plus the start of what follows it.
          buffer_(std::max<std::size_t>(16 * 1024, settings.maxHeaderBytes + 4096)) {}

    void run();

private:
    enum class Read { complete, closed, failed };

    // Receives more bytes behind the buffered ones. `deadline` set: wait at most until then
    // (poll); otherwise block with the socket's receive time-out (the idle time-out).
    Read receive(std::optional<Clock::time_point> deadline);
    // Drops the empty lines before a request line; false when there are too many of them or
    // the request line has not begun by the deadline.
    bool skipEmptyLines(Clock::time_point deadline);
    // Answers an unusable request and ends the connection.
    void refuse(int status, std::string_view text);
    void lingeringClose();

    int fd_;
    const Handler& handler_;
    const ServerSettings& settings_;
    ReceiveBuffer buffer_;
    Request request_;
    Response response_;
    std::string head_;
};

Connection::Read Connection::receive(std::optional<Clock::time_point> deadline) {
    const std::span<char> room = buffer_.room();
    if (room.empty()) return Read::failed;  // cannot happen below the header limit
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Read::failed;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Read::failed;
        }
        const ssize_t got = ::recv(fd_, room.data(), room.size(), 0);
        if (got > 0) {
            buffer_.commit(static_cast<std::size_t>(got));
            return Read::complete;
        }
        if (got == 0) return Read::closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && deadline) continue;
        return Read::failed;  // EAGAIN without deadline: idle too long; or a socket error
    }
}

// An empty line ("\r\n" or "\n") before a request line is allowed and ignored, a few times.
bool Connection::skipEmptyLines(Clock::time_point deadline) {
    int lines = 0;
    for (;;) {
        while (!buffer_.empty()) {
            const char* bytes = buffer_.data();
            std::size_t length = 0;
            if (bytes[0] == '\n') {
                length = 1;
            } else if (bytes[0] == '\r' && buffer_.size() >= 2 && bytes[1] == '\n') {
                length = 2;
            } else if (bytes[0] == '\r' && buffer_.size() == 1) {
                break;  // the rest of the line is still on its way
            } else {
                return true;  // the request line (or something the parser refuses)
            }
            buffer_.consume(length);
            if (++lines > settings_.maxEmptyLines) return false;
        }
        if (receive(deadline) != Read::complete) return false;
    }
}

void Connection::refuse(int status, std::string_view text) {
    fixedAnswer(response_, status, text);
    writeHead(head_, response_, false, 11);
    if (sendResponse(fd_, head_, response_)) lingeringClose();
}

// Closing with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it. So stop sending (the client sees the end of the stream now),
// then drain for a moment before closing.
void Connection::lingeringClose() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + settings_.lingerTimeout;
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
        buffer_.clear();
        if (receive(deadline) != Read::complete) return;
        drained += buffer_.size();
    }
}

void Connection::run() {
    for (;;) {
        // Wait for the first byte of the next request; from it on, the request deadline runs.
        if (buffer_.empty() && receive(std::nullopt) != Read::complete) return;
        const auto requestDeadline = Clock::now() + settings_.headerTimeout;
        if (!skipEmptyLines(requestDeadline)) return;

        RequestParser parser(request_, settings_.maxHeaderBytes, settings_.maxBodyBytes);
        bool continueSent = false;
        for (;;) {
            boost::beast::error_code ec;
            buffer_.consume(parser.feed(buffer_.data(), buffer_.size(), ec));
            if (!ec && parser.is_done()) break;
            if (ec && ec != beast_http::error::need_more) {
                if (parser.unsupportedVersion()) {
                    refuse(505, "HTTP Version Not Supported");
                } else if (ec == beast_http::error::header_limit) {
                    refuse(431, "Request Header Fields Too Large");
                } else if (ec == beast_http::error::body_limit) {
                    refuse(413, "Content Too Large");
                } else {
                    refuse(400, "Bad Request");
                }
                return;
            }
            if (parser.is_header_done() && parser.expectsContinue() && !continueSent) {
                if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return;
                continueSent = true;
            }
            // A request that does not arrive in time is dropped without an answer.
            if (receive(requestDeadline) != Read::complete) return;
        }

        const bool clientKeepsAlive = parser.keep_alive() && !parser.closeAfterAnswer();
        response_.reset();
        try {
            handler_(request_, response_);
        } catch (...) {
            // Nothing of the failure reaches the client.
            fixedAnswer(response_, 500, "Internal Server Error");
        }
        if (request_.method == "HEAD") response_.omitBody = true;
        const bool keepAlive = clientKeepsAlive && !response_.close;
        writeHead(head_, response_, keepAlive, request_.version);
        if (!sendResponse(fd_, head_, response_)) return;
        response_.file.reset();  // the descriptor is not held while the connection waits
        // Nor the body: one large answer would otherwise stay with an idle keep-alive
        // connection for as long as it lives.
        response_.body.clear();
        response_.body.shrink_to_fit();
        if (!keepAlive) {
            lingeringClose();
            return;
        }
    }
}

}  // namespace

void serveConnection(io::UniqueFd socket, const Handler& handler, const ServerSettings& settings) {
    const int fd = socket.get();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The idle time-out is the receive time-out, so the common wait is one blocking recv.
    const timeval idle = toTimeval(settings.idleTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const timeval send = toTimeval(settings.sendTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    Connection(fd, handler, settings).run();
}

}  // namespace kelm::http
