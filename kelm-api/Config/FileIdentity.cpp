/*
 * Turns status records into FileIdentity values, with each time as one nanosecond count. The
 * current time goes through the same conversion, so it can be compared with file times directly.
 */
#include "kelm-api/Config/FileIdentity.hpp"

#include <time.h>

#include <system_error>

#include "platform/io/FileStatus.hpp"

namespace kelm::server {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // 2 s and 5 ns give 2000000005; the cast makes the multiplication 64-bit.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity fileIdentityOf(const struct stat& status) {
    return FileIdentity{status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_size),
                        nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

// `path` only labels the error; the descriptor decides which file is described.
FileIdentity descriptorIdentity(int fd, const std::string& path) {
    struct stat status {};
    if (const int error = io::statDescriptor(fd, status)) {
        throw std::system_error(error, std::generic_category(), "fstat " + path);
    }
    return fileIdentityOf(status);
}

std::int64_t realtimeNowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

}  // namespace kelm::server
