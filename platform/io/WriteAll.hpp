// Writing a whole byte string to a descriptor in blocking mode (standard output and error):
// short writes are continued and EINTR retried. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kelm::io {

// False when the descriptor failed; the bytes not written then are dropped.
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace kelm::io
