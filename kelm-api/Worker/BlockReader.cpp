// Block reads over a plain descriptor: lseek for the position, read(2) in bounded chunks.
#include "kelm-api/Worker/BlockReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "lib/kelm/Lib/Digest.hpp"
#include "platform/io/OpenRegular.hpp"
#include "lib/kelm/Utils/Utils.hpp"

namespace kelm::server {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// last - first + 1 without overflow; negative when last < first - 1.
std::int64_t blockByteCount(std::int64_t first, std::int64_t last) {
    std::int64_t difference = 0;
    std::int64_t count = 0;
    // Both steps are checked: 0 to the largest int64 passes the subtraction but overflows on the +
    // 1, and ends as EINVAL. The range 100..99 gives 0, a valid empty block; 100..98 gives -1,
    // which forEachBlockChunk refuses.
    if (__builtin_sub_overflow(last, first, &difference) ||
        __builtin_add_overflow(difference, std::int64_t{1}, &count)) {
        throwErrno(EINVAL, "readBlock: illegal size for the range " + tshow(first) +
                               ".." + tshow(last));
    }
    return count;
}

}  // namespace

io::UniqueFd openBlockFile(const std::string& path) {
    auto file = io::openRegularFile(path);
    if (!file) {
        using Step = io::OpenFailure::Step;
        // The failed step picks the verb of the message; the error number is passed on unchanged.
        const auto [step, error] = file.error();
        std::string what = (step == Step::status ? "fstat " : "open ") + path;
        // A NUL would cut the path short in the system call and open another file.
        if (step == Step::badPath) what += " (path holds a NUL byte)";
        if (step == Step::notRegular) what += " (not a regular file)";
        throwErrno(error, what);
    }
    io::UniqueFd fd = std::move(file->fd);
    // Advice only: a refusal changes nothing about the reads.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

std::int64_t forEachBlockChunk(int fd, std::int64_t first, std::int64_t last,
                               const std::function<void(std::string_view)>& onChunk) {
    const std::int64_t count = blockByteCount(first, last);
    if (count < 0) throwErrno(EINVAL, "readBlock: illegal size " + tshow(count));

    // This query also fails on a descriptor that cannot seek, such as a pipe, so nothing is read
    // from one.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) throwErrno(errno, "readBlock: position query");
    if (position != static_cast<off_t>(first)) {
        if (::lseek(fd, static_cast<off_t>(first), SEEK_SET) < 0) {
            throwErrno(errno, "readBlock: seek to " + tshow(first));
        }
    }
    // Returns only after the seek, so an empty block still leaves the descriptor at `first`.
    if (count == 0) return 0;

    // Left uninitialised on purpose: only the `got` bytes that read filled are handed on.
    const auto buffer = std::make_unique_for_overwrite<char[]>(blockChunkSize);
    std::int64_t missing = count;
    while (missing > 0) {
        // A block of 70000 bytes asks for 32752, 32752 and then 4496, so a read never runs into
        // the next block. A short read just lowers `missing` by less and the loop asks again.
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(missing, static_cast<std::int64_t>(blockChunkSize)));
        const ssize_t got = ::read(fd, buffer.get(), wanted);
        if (got < 0) {
            // A signal interrupted the call before any byte arrived; `missing` is unchanged, so
            // the same read is repeated.
            if (errno == EINTR) continue;
            throwErrno(errno, "readBlock: read at " + tshow(first + (count - missing)));
        }
        if (got == 0) break;  // end of file
        // The view is valid only during this call, since the next read overwrites the buffer; a
        // callback that keeps the bytes must copy them.
        onChunk(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        missing -= got;
    }
    // For 0..99 in a file of 40 bytes, `missing` ends at 60 and the result is 40.
    return count - missing;
}

std::vector<std::string> readBlock(int fd, std::int64_t first, std::int64_t last) {
    std::vector<std::string> chunks;
    // emplace_back builds an owned string from each view, so the chunks outlive the read buffer.
    forEachBlockChunk(fd, first, last,
                      [&chunks](std::string_view chunk) { chunks.emplace_back(chunk); });
    return chunks;
}

std::vector<std::string> readBlockFromFile(const std::string& path, std::int64_t first,
                                           std::int64_t last) {
    const io::UniqueFd fd = openBlockFile(path);
    return readBlock(fd.get(), first, last);
}

std::string blockSha1sumFromFile(const std::string& path, std::int64_t first, std::int64_t last) {
    const io::UniqueFd fd = openBlockFile(path);
    Sha1 digest;
    // The digest takes the chunks in file order, so the result does not depend on where reads
    // split the block. A range past the end of the file gives the SHA-1 of no bytes, not an error.
    forEachBlockChunk(fd.get(), first, last, [&digest](std::string_view chunk) {
        digest.update(chunk);
    });
    return digest.hexDigest();
}

}  // namespace kelm::server
