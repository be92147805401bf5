// The MiB, the unit of block sizes, and short texts for log lines: a byte count in MiB and the
// last component of a path. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm {

// One MiB in bytes, 2^20: the unit of --block-size, of the block-size label of an answer and of
// formatFileSize.
inline constexpr std::int64_t mebibyte = 1024 * 1024;

// "<1.0 MiB" below one MiB (negative counts included), otherwise the count over 2^20 with one
// decimal and " MiB", e.g. "1.5 MiB" for 1572864. The decimal comes from the shortest decimal
// form of the double quotient, rounded half to even on an exact trailing 5, so large counts
// can round differently from the exact quotient: 81856703574782767 gives "78064635825.0 MiB".
std::string formatFileSize(std::int64_t count);

// The text after the last "/" of `path`: the whole path when it has none, empty when it is
// empty or ends with "/". Only "/" separates; nothing is normalised.
std::string fileNameOfPath(std::string_view path);

}  // namespace kelm
