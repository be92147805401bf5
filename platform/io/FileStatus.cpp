/*
 * Both functions run their system call through one retry loop, which turns its 0 or -1 result into
 * 0 or the errno value, read straight after the failing call.
 */
#include "platform/io/FileStatus.hpp"

#include <cerrno>

namespace kelm::io {
namespace {

template <typename Call>
int retryingInterrupted(Call call) {
    for (;;) {
        if (call() == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int statPath(const std::string& path, struct stat& status) {
    if (path.find('\0') != std::string::npos) return EINVAL;
    return retryingInterrupted([&] { return ::stat(path.c_str(), &status); });
}

int statDescriptor(int fd, struct stat& status) {
    return retryingInterrupted([&] { return ::fstat(fd, &status); });
}

}  // namespace kelm::io
