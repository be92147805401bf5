/*
 * Serialises a response's head and sends it with the body. writeHead must run first, on the same
 * response that sendResponse then gets: both prefer the file over the string body and ask
 * mayHaveBody, which keeps the announced length in step with the bytes sent. Sending goes through
 * sendPieces, which resumes after partial sends, and file bytes follow through sendFile. A false
 * result can come after part of the data has left, so the call cannot simply be repeated.
 */
#include "platform/http/ResponseWriter.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/http/HttpDate.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::http {
namespace {

// 1xx, 204 and 304 answers end with their head; every other status has a body (maybe empty).
bool mayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A CR or LF inside a name or value would end its line early, and the rest would be read as
// another header or as the body.
bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The Date header's text, formatted again only when the second changes.
std::string_view currentDate() {
    // Each thread has its own cache, so no lock is needed. The returned view lasts until a later
    // call on the same thread formats a new second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedSecond = now;
        cachedText = formatHttpDate(now);
    }
    return cachedText;
}

// Loops over sendmsg until every byte of the pieces is out.
bool sendPieces(int fd, iovec* pieces, int count, int flags) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;  // EAGAIN: the send time-out passed without progress
        }
        auto left = static_cast<std::size_t>(sent);
        // Skips pieces that are fully out, then moves into the next one. With pieces of 200 and
        // 1000 bytes and 500 sent, the first is dropped and the second continues at byte 300 with
        // 700 left. The iovec array is changed on the way, so callers pass one they can spare.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

bool sendFile(int fd, const FileBody& file) {
    // sendfile advances this local copy and leaves the descriptor's own file position alone, so a
    // retry after EINTR or a short send continues at the right byte.
    off_t offset = static_cast<off_t>(file.offset);
    std::int64_t left = file.length;
    while (left > 0) {
        // The kernel moves at most about 2 GiB per call.
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, 0x7ffff000));
        ssize_t sent = ::sendfile(fd, file.fd.get(), &offset, chunk);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this return, left would never shrink and the loop would spin.
        if (sent == 0) return false;  // the file got shorter than the length announced
        left -= sent;
    }
    return true;
}

}  // namespace

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

void writeHead(std::string& head, const Response& response, bool keepAlive, int requestVersion) {
    head.clear();
    head.append("HTTP/1.1 ");
    text::appendDecimal(head, response.status);
    head.push_back(' ');
    head.append(reasonPhrase(response.status));
    head.append("\r\nDate: ");
    head.append(currentDate());
    head.append("\r\n");
    for (const auto& [name, value] : response.headers) {
        // Framing is ours; a header that would break the head apart is never sent.
        if (equalsIgnoringCase(name, "Content-Length") ||
            equalsIgnoringCase(name, "Transfer-Encoding") ||
            equalsIgnoringCase(name, "Connection") || hasLineBreak(name) || hasLineBreak(value)) {
            continue;
        }
        head.append(name).append(": ").append(value).append("\r\n");
    }
    // omitBody is not consulted here, so the answer to a HEAD request still announces the length
    // its body would have.
    if (mayHaveBody(response.status)) {
        head.append("Content-Length: ");
        text::appendDecimal(head, response.file ? response.file->length
                                         : static_cast<std::int64_t>(response.body.size()));
        head.append("\r\n");
    }
    // HTTP/1.1 connections stay open by default, so only closing has to be said; an HTTP/1.0
    // client expects the opposite and must be told about keep-alive.
    if (!keepAlive) {
        head.append("Connection: close\r\n");
    } else if (requestVersion < 11) {
        head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
}

bool sendResponse(int fd, std::string_view head, const Response& response) {
    // A body or file set on a 204 or 304 response is not sent, matching the head, which has no
    // Content-Length for them.
    if (response.omitBody || !mayHaveBody(response.status)) return sendAll(fd, head);
    if (response.file) {
        // With MSG_MORE the kernel may hold the head back to wait for more data, and an empty file
        // never brings any, so this head goes out without the flag.
        if (response.file->length == 0) return sendAll(fd, head);
        // MSG_MORE lets the head leave in the same segment as the first file bytes.
        iovec piece{const_cast<char*>(head.data()), head.size()};
        return sendPieces(fd, &piece, 1, MSG_MORE) && sendFile(fd, *response.file);
    }
    // iovec has no const form; sendmsg only reads the bytes, so the casts do not lead to a write.
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(response.body.data()), response.body.size()}};
    // Head and body go in one call, so a small answer need not be split over two sends.
    return sendPieces(fd, pieces, response.body.empty() ? 1 : 2, 0);
}

bool sendAll(int fd, std::string_view bytes) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return sendPieces(fd, &piece, 1, 0);
}

}  // namespace kelm::http
