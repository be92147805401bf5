// Opening a file for reading that must be a regular file, without ever blocking the caller:
// the one way the static files, the block reader, the whole-file digests and the diagnostic
// digest route open what they read. Any thread; the descriptor belongs to the caller.
//
// The open is read-only, close-on-exec and non-blocking (EINTR retried): a FIFO or a device
// planted under the path is opened without waiting for a writer or a carrier, then refused by
// the look at the opened descriptor, so what is read is always the regular file that was
// opened, even when the path changed between an earlier stat and the open. The descriptor
// stays non-blocking, which changes nothing for a regular file.
//
// Each caller keeps its own answer to a failure: the failure says which step failed and why.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

#include "platform/io/UniqueFd.hpp"

namespace kelm::io {

struct RegularFile {
    UniqueFd fd;
    struct stat status {};  // of the opened descriptor
};

struct OpenFailure {
    enum class Step {
        badPath,     // the path holds a NUL byte (error EINVAL); nothing was opened
        open,        // open(2) failed with `error` (ENOENT, EACCES, EMFILE, ...)
        status,      // fstat(2) of the opened descriptor failed with `error`
        notRegular,  // opened, but a directory (error EISDIR) or a FIFO, device or socket (EINVAL)
    };
    Step step;
    int error;
};

std::expected<RegularFile, OpenFailure> openRegularFile(const std::string& path);

}  // namespace kelm::io
