// Reads the bytes of one block of a file: from a first to a last offset, both inclusive, in
// chunks of at most blockChunkSize bytes. The file worker streams each block through a digest
// chunk by chunk (forEachBlockChunk), so its memory does not grow with the block size; readBlock
// collects the chunks for callers that want the bytes themselves.
//
// Every failure is a std::system_error naming the operation and the errno: a file that cannot
// be opened or is not a regular file, a failed position query, seek or read, a negative size.
// A block that reaches past the end of the file is simply shorter (no error); a read error is
// never taken for the end of the file.
//
// A descriptor is used by one thread at a time; the *FromFile calls open their own and can be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/UniqueFd.hpp"

namespace kelm::server {

// 32752, not 32768: the chunk size of every block read.
inline constexpr std::size_t blockChunkSize = 32752;

// Opens a file for block reads with io::openRegularFile (read-only, close-on-exec and
// non-blocking, so a FIFO planted under a job's path never blocks the worker; anything that is
// not a regular file refused as the open's failure), and advises the kernel of sequential
// reading.
io::UniqueFd openBlockFile(const std::string& path);

// Hands the bytes of [first, last] to `onChunk`, in order, one chunk per read (at most
// blockChunkSize bytes each); returns how many bytes were read, fewer than last - first + 1 only
// at the end of the file. Asks the descriptor for its position and seeks to `first` only when
// the position differs, so blocks read in order never reposition. Leaves the descriptor after
// the last byte read. Exceptions of `onChunk` pass through unchanged.
std::int64_t forEachBlockChunk(int fd, std::int64_t first, std::int64_t last,
                               const std::function<void(std::string_view)>& onChunk);

// The bytes of [first, last] as the chunks read (see forEachBlockChunk).
std::vector<std::string> readBlock(int fd, std::int64_t first, std::int64_t last);

// The same, from the file at `path`, opened with openBlockFile for this call only.
std::vector<std::string> readBlockFromFile(const std::string& path, std::int64_t first,
                                           std::int64_t last);

// The SHA-1 of those bytes as 40 lowercase hexadecimal digits.
std::string blockSha1sumFromFile(const std::string& path, std::int64_t first, std::int64_t last);

}  // namespace kelm::server
