// The path below "/kelm/": taken from the decoded segments, confined, made absolute against
// the working directory, which is the web root while requests are served.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "kelm-api/App/Metadata.hpp"

namespace kelm::server {

// Builds the path of a request from its segments, tests it for refusal and makes it absolute
// against the working directory. The refusal test has to come before makeAbsPath, because
// normalisation keeps ".." components. An empty second segment leaves a leading "/" in the joined
// path, which that test then refuses.
std::string joinSegmentsAfterFirst(const std::vector<std::string>& segments) {
    std::string joined;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        if (i > 1) joined += '/';
        joined += segments[i];
    }
    return joined;
}

bool isRefusedPath(std::string_view relPath) {
    return relPath.find("..") != std::string_view::npos || relPath.starts_with('/');
}

std::string normaliseAbsPath(std::string_view workingDirectory, std::string_view relPath) {
    std::string combined(workingDirectory);
    if (!relPath.empty()) {
        combined += '/';
        combined += relPath;
    }
    std::string result;
    result.reserve(combined.size());
    std::size_t position = 0;
    // With "/srv/www" and "a//./b/" the components kept are srv, www, a and b, giving
    // "/srv/www/a/b/" once the final slash is restored.
    while (position <= combined.size()) {
        std::size_t end = combined.find('/', position);
        if (end == std::string::npos) end = combined.size();
        std::string_view component(combined.data() + position, end - position);
        if (!component.empty() && component != ".") {
            result += '/';
            result += component;
        }
        position = end + 1;
    }
    // Returning before the slash is added keeps the root from becoming "//" for a path such as
    // "./".
    if (result.empty()) return "/";
    if (relPath.ends_with('/')) result += '/';
    return result;
}

std::string readWorkingDirectory() {
    std::string buffer(256, '\0');
    // ERANGE means the buffer is too small, so it doubles (256, 512, ...) until the path fits.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            throw std::system_error(errno, std::generic_category(),
                                    "reading the working directory");
        }
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the buffer at the terminator; otherwise the padding NULs would end up inside every
    // absolute path.
    buffer.resize(std::char_traits<char>::length(buffer.data()));
    return buffer;
}

std::string makeAbsPath(std::string_view relPath) {
    return normaliseAbsPath(readWorkingDirectory(), relPath);
}

}  // namespace kelm::server
