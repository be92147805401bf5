// The one writer to standard error: failures that end the process, a worker or start-up, and
// the usage screen. Unbuffered, so the text is out before the process ends. Any thread; texts
// that two threads write at the same time may interleave.
#pragma once

#include <unistd.h>

#include <string_view>

#include "platform/io/WriteAll.hpp"

namespace kelm::io {

// Writes the whole text; a failure of standard error is ignored, there is nowhere to report it.
inline void writeStderr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace kelm::io
