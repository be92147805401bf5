// The status of a file by path (links followed) or by descriptor, asked again when a signal
// interrupts the call (network and user-space file systems can be interrupted). Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kelm::io {

// stat(2) of `path`: 0, or the errno of the failure. A path holding a NUL byte is refused with
// EINVAL: the system call would stop at the NUL and look at another, shorter path.
int statPath(const std::string& path, struct stat& status);

// fstat(2) of `fd`: 0, or the errno of the failure.
int statDescriptor(int fd, struct stat& status);

}  // namespace kelm::io
