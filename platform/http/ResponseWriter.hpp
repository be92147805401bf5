// Putting a Response on the wire: the status line and headers serialised into one buffer that
// the connection reuses, then one send of headers and a string body (sendmsg with two pieces),
// or the headers followed by the file body with sendfile(2). Framing headers (Content-Length,
// Connection) are the server's: the handler's own are dropped. Connection threads only.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/Message.hpp"

namespace kelm::http {

// "OK", "Not Found", ...; "Unknown" for a code without a phrase here.
std::string_view reasonPhrase(int status);

// Writes the head of `response` into `head` (cleared first, storage kept). `keepAlive`: the
// connection stays open after it; `requestVersion` 10 or 11 decides whether that must be said.
void writeHead(std::string& head, const Response& response, bool keepAlive, int requestVersion);

// Sends the head and the body (none when omitBody). False when the peer is gone, a send made
// no progress within the socket's send time-out, or the file ended before its length: the
// connection must then be closed, since the body on the wire is incomplete.
bool sendResponse(int fd, std::string_view head, const Response& response);

// Sends all of `bytes` (MSG_NOSIGNAL); false as above.
bool sendAll(int fd, std::string_view bytes);

}  // namespace kelm::http
