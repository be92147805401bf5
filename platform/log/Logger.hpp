// A levelled logger writing whole lines through one buffer to a sink (standard output by
// default). Lines of different threads never interleave within a line; the buffer is written
// out on flush() and when a new line does not fit. Thread-safe: any thread may call add(),
// flush() and level() at any time; the settings are fixed once the constructor returns.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/Environment.hpp"

namespace kelm::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

// "T", "D", "I", "W", "E", "F".
char levelLetter(Level level);

struct LoggerSettings {
    Level level = Level::Info;
    std::size_t bufferSize = 4096;
    bool netstrings = false;       // render each element as a netstring
    bool readEnvironment = true;   // LOG_LEVEL, LOG_BUFFER, LOG_NETSTR, LOG_LEVEL_MAP
    std::vector<std::pair<std::string, Level>> levelMap;  // applies to named loggers only
};

// Thrown by the constructor for an invalid logger variable: "Invalid LOG_LEVEL" and so on.
class LoggerSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives buffered bytes when the logger writes them out. It is called with the logger's
// lock held, so that output keeps the order in which lines were added: it must not throw and
// must not call back into the same logger.
using Sink = std::function<void(std::string_view)>;

// Writes everything to file descriptor 1, retrying short writes and EINTR. Bytes that cannot
// be written (a closed or broken standard output) are dropped.
void writeToStdout(std::string_view bytes);

class Logger {
public:
    // Applies the environment variables when settings.readEnvironment is set;
    // throws LoggerSetupError for an invalid one. A buffer size below 1 counts as 1.
    Logger(LoggerSettings settings, const env::Environment& environment, Sink sink = writeToStdout);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Lines still buffered are not written out: only flush() writes them.
    ~Logger() = default;

    Level level() const { return settings_.level; }
    const LoggerSettings& settings() const { return settings_; }

    // Adds one line (local time, level letter, message) when `level` is at or above the
    // current level. A line longer than the whole buffer is written out at once, whole,
    // after what was buffered before it.
    void add(Level level, std::string_view message);

    // Writes out everything buffered.
    void flush();

private:
    void writeOutLocked();

    LoggerSettings settings_;
    Sink sink_;
    std::mutex mutex_;
    std::string buffer_;
};

}  // namespace kelm::logging
