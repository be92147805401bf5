// The file-status read of the requested path and the texts of its failure.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "platform/io/FileStatus.hpp"

namespace kelm::server {

// Looks up the status of a requested path and turns a failure into two texts. An errno value
// becomes a kind word, which the log entry carries together with the system's own message. The
// caller gets only a short sentence naming the path, so the reason stays in the log. An errno
// value without a case of its own reads "failed".
std::string_view ioErrorKind(int errorNumber) {
    switch (errorNumber) {
        case ENOENT:
        case ENXIO:
        case ESRCH:
            return "does not exist";
        case EACCES:
        case EPERM:
        case EROFS:
            return "permission denied";
        case ENOTDIR:
        case EISDIR:
        case ENOTBLK:
            return "inappropriate type";
        case ENAMETOOLONG:
        case ELOOP:
        case EINVAL:
        case EBADF:
        case EFAULT:
        case EOVERFLOW:
            return "invalid argument";
        case EEXIST:
            return "already exists";
        case EBUSY:
        case ETXTBSY:
            return "resource busy";
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE:
        case EDQUOT:
        case EAGAIN:
            return "resource exhausted";
        case EIO:
            return "hardware fault";
        case ETIMEDOUT:
            return "timeout";
        default:
            return "failed";
    }
}

// For a missing a.iso the result is "a.iso: getFileStatus: does not exist (No such file or
// directory)".
std::string statErrorDescription(std::string_view path, std::string_view kind,
                                 std::string_view reason) {
    std::string text(path);
    text += ": getFileStatus: ";
    text += kind;
    text += " (";
    text += reason;
    text += ')';
    return text;
}

namespace {

// Both failure branches of statRequestPath end here, so each failed request is logged once, before
// its answer is returned.
std::unexpected<std::string> statFailure(const KelmRuntimeConfig& runtime,
                                         const std::string& relPath, std::string_view kind,
                                         std::string_view reason) {
    std::string answer = "getFileStatus on " + relPath + " failed";
    // answer + ":" builds a new string, so answer itself is still whole when it is moved out
    // below.
    logErrorTwoLines(runtime, answer + ":", statErrorDescription(relPath, kind, reason));
    return std::unexpected(std::move(answer));
}

}  // namespace

std::expected<struct stat, std::string> statRequestPath(const KelmRuntimeConfig& runtime,
                                                         const std::string& relPath) {
    // A NUL inside the path is refused here as EINVAL: the C call would look at a shorter path.
    struct stat status {};
    // Zero means success; any other value is the errno, held in a local so that later calls cannot
    // overwrite it before both texts are made.
    if (const int error = io::statPath(relPath, status); error != 0) {
        return statFailure(runtime, relPath, ioErrorKind(error),
                           std::system_category().message(error));
    }
    // Named pipes, devices and sockets are no files to hash: opening a pipe would block.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        // The status read succeeded here, so there is no errno to translate and both words are
        // given directly.
        return statFailure(runtime, relPath, "inappropriate type",
                           "not a regular file or directory");
    }
    // A directory gets this far too, so success does not mean that the path is a regular file.
    return status;
}

}  // namespace kelm::server
