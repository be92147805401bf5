// What a file's status record says of its identity: the file (device and inode), its size and
// its modification and change times in nanoseconds. A write or a replacement of the file
// changes at least one of them, except a write within the same timestamp tick as an earlier
// one (or through a mapping whose page was dirty already), which changes nothing here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kelm::server {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity fileIdentityOf(const struct stat& status);
// The identity of the file open on `fd` now. Throws std::system_error ("fstat <path>") when the
// descriptor's status cannot be read.
FileIdentity descriptorIdentity(int fd, const std::string& path);

// Nanoseconds since the epoch on the clock that file times use.
std::int64_t realtimeNowNs();

}  // namespace kelm::server
