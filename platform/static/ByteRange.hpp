// The "Range" request header of a file of known size: a single byte range ("bytes=a-b",
// "bytes=a-", "bytes=-n") is served; a range that selects no byte of the file is not
// satisfiable; several ranges or a malformed header are ignored, so the whole file is sent.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::staticfiles {

struct ByteRange {
    enum class Kind { wholeFile, partial, unsatisfiable };
    Kind kind = Kind::wholeFile;
    std::int64_t first = 0;  // partial: the first and last byte, last clamped to size - 1
    std::int64_t last = 0;
};

ByteRange parseRange(std::string_view header, std::int64_t size);

}  // namespace kelm::staticfiles
