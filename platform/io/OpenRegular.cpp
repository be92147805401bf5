/*
 * Opens first and judges the type afterwards, from the status of the descriptor it holds; each
 * step that can fail returns its own Step with an errno value.
 */
#include "platform/io/OpenRegular.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/io/FileStatus.hpp"

namespace kelm::io {

std::expected<RegularFile, OpenFailure> openRegularFile(const std::string& path) {
    using Step = OpenFailure::Step;
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(OpenFailure{Step::badPath, EINVAL});
    }
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(OpenFailure{Step::open, errno});

    // The UniqueFd takes ownership before the checks, so the failure returns below need no close
    // of their own.
    RegularFile file{UniqueFd(raw), {}};
    if (const int error = statDescriptor(file.fd.get(), file.status); error != 0) {
        return std::unexpected(OpenFailure{Step::status, error});
    }
    if (!S_ISREG(file.status.st_mode)) {
        return std::unexpected(
            OpenFailure{Step::notRegular, S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL});
    }
    return file;
}

}  // namespace kelm::io
