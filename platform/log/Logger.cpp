#include "platform/log/Logger.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "platform/io/WriteAll.hpp"
#include "platform/log/LineFormat.hpp"
#include "platform/log/LoggerEnvironment.hpp"

namespace kelm::logging {
namespace {

// The buffer grows on demand beyond this, so a huge LOG_BUFFER costs memory only when used.
constexpr std::size_t maxInitialReserve = 1 << 20;

}  // namespace

char levelLetter(Level level) {
    switch (level) {
        case Level::Trace: return 'T';
        case Level::Debug: return 'D';
        case Level::Info: return 'I';
        case Level::Warn: return 'W';
        case Level::Error: return 'E';
        case Level::Fatal: return 'F';
    }
    return '?';
}

void writeToStdout(std::string_view bytes) {
    (void)io::writeAll(STDOUT_FILENO, bytes);  // nowhere to report a failure: the bytes are dropped
}

Logger::Logger(LoggerSettings settings, const env::Environment& environment, Sink sink)
    : settings_(std::move(settings)), sink_(std::move(sink)) {
    if (settings_.readEnvironment) applyEnvironment(settings_, environment);
    settings_.bufferSize = std::max<std::size_t>(settings_.bufferSize, 1);
    buffer_.reserve(std::min(settings_.bufferSize, maxInitialReserve));
}

void Logger::add(Level level, std::string_view message) {
    if (level < settings_.level) return;
    const char letter = levelLetter(level);
    const std::string_view timestamp = currentTimestamp();
    const std::size_t capacity = settings_.bufferSize;
    const std::size_t size = renderedLineSize(settings_.netstrings, timestamp, letter, message);

    std::lock_guard lock(mutex_);
    if (size > capacity - buffer_.size()) writeOutLocked();
    if (size > capacity) {
        // Too long for any buffer: out at once, whole, without growing the buffer for it.
        std::string line;
        line.reserve(size);
        appendLine(line, settings_.netstrings, timestamp, letter, message);
        sink_(line);
        return;
    }
    appendLine(buffer_, settings_.netstrings, timestamp, letter, message);
}

void Logger::flush() {
    std::lock_guard lock(mutex_);
    writeOutLocked();
}

void Logger::writeOutLocked() {
    if (buffer_.empty()) return;
    sink_(buffer_);
    buffer_.clear();
}

}  // namespace kelm::logging
