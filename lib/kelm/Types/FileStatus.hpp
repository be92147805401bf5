// The hashing state of one file, stored in Redis as its text. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

enum class FileStatus { FileStatusWorking, FileStatusError, FileStatusDone, FileStatusUnknown };

using enum FileStatus;

// "working", "error", "done" or "unknown".
std::string_view fileStatusToBytes(FileStatus status);

// Exactly "working", "error" or "done" give their values; every other byte string
// ("unknown" and the empty one included) gives FileStatusUnknown.
FileStatus parseFileStatus(std::string_view bytes);

}  // namespace kelm
