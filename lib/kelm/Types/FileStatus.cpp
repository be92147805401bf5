/*
 * Maps each hashing state to a fixed word and back; the two functions must agree on the words for
 * stored text to read back as the same state, and unrecognised text falls to FileStatusUnknown.
 */
#include "lib/kelm/Types/FileStatus.hpp"

namespace kelm {

std::string_view fileStatusToBytes(FileStatus status) {
    switch (status) {
        case FileStatusWorking:
            return "working";
        case FileStatusError:
            return "error";
        case FileStatusDone:
            return "done";
        case FileStatusUnknown:
            break;
    }
    return "unknown";
}

FileStatus parseFileStatus(std::string_view bytes) {
    if (bytes == "working") return FileStatusWorking;
    if (bytes == "error") return FileStatusError;
    if (bytes == "done") return FileStatusDone;
    return FileStatusUnknown;
}

}  // namespace kelm
