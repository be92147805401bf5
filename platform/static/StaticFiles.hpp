// The static-file layer in front of the routes: for GET and HEAD it serves the regular file
// that the decoded request path names below the working directory (links followed), with a
// content type from its extension, Last-Modified, Accept-Ranges, a single byte range (206, or
// 416 when it selects nothing; If-Range honoured), and 304 for If-None-Match "*" or an
// If-Modified-Since date not older than the file (a date in the future is ignored). It declines
// (returns false, response untouched) paths with ".." anywhere, absolute or empty paths, NUL
// bytes, missing files, directories and anything not a regular file, and every other method.
// A regular file that cannot be opened for want of descriptors or memory gets 503 (Retry-After
// 1) and the connection is closed.
// Every request opens the file anew: nothing is cached. Safe on any number of threads (the
// working directory must not change while they run).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http/Message.hpp"

namespace kelm::staticfiles {

// `segments` are the decoded raw segments of the request target (http::decodePathSegments).
bool serve(const http::Request& request, const std::vector<std::string>& segments,
           http::Response& response);

// The path below the working directory that the segments name, joined with "/"; nullopt for
// the paths the layer declines whatever the file system holds (see above).
std::optional<std::string> confinedPath(const std::vector<std::string>& segments);

}  // namespace kelm::staticfiles
