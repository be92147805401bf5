// The static-file layer in front of the routes: for GET and HEAD it serves the regular file
// that the decoded request path names below the working directory (links followed), with a
// content type from its extension, Last-Modified, single byte ranges and If-Modified-Since.
// It declines (returns false) paths with ".." anywhere, absolute or empty paths, NUL bytes,
// missing files, directories and anything not a regular file, and every other method.
#pragma once

#include <string>
#include <vector>

#include "platform/http/Message.hpp"

namespace kelm::staticfiles {

// `segments` are the decoded raw segments of the request target.
bool serve(const http::Request& request, const std::vector<std::string>& segments,
           http::Response& response);

}  // namespace kelm::staticfiles
