// The four log functions: which lines reach standard output and when, by level and by flush.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/LoggerSettings.hpp"

namespace kelm::server {
namespace {

// Every write of the logger, in order.
struct Writes {
    // Guards chunks, since the logger may call its write function from a thread other than the one
    // reading here.
    std::mutex mutex;
    // One element for each call of the write function, so the size counts writes and not lines; a
    // single write can carry several lines.
    std::vector<std::string> chunks;

    // Returns a copy made under the lock, so callers can go through it without holding the mutex.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return chunks;
    }
};

// A runtime record whose logger is made as start-up makes it, but writes into `writes`.
struct LoggingRuntime {
    // Declared before the logger's owner and shared with its write function. The function holds
    // its own pointer, so the record stays alive as long as the logger can still write.
    std::shared_ptr<Writes> writes = std::make_shared<Writes>();
    KelmRuntimeConfig runtime;

    explicit LoggingRuntime(bool verbose, const env::Environment& environment = {}) {
        runtime.logger = std::make_shared<logging::Logger>(
            verbose ? verboseLoggerSettings() : defaultLoggerSettings(), environment,
            [w = writes](std::string_view bytes) {
                std::lock_guard lock(w->mutex);
                w->chunks.emplace_back(bytes);
            });
    }

    // The level letter and message of every line written so far, as "D:msg".
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::string all;
        // The chunks are joined before splitting, because line boundaries need not match write
        // boundaries.
        for (const auto& chunk : writes->snapshot()) all += chunk;
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            const std::string line = all.substr(start, end - start);
            // Relies on the logger's fixed line layout: the level letter is at index 21 and the
            // message starts at index 24. A change to that prefix requires new offsets here.
            result.push_back(line.substr(21, 1) + ":" + line.substr(24));
            start = end + 1;
        }
        return result;
    }
};

// Verbose may change the level and nothing else. readEnvironment must be true in both, since
// LOG_LEVEL is honoured with either setting in the next test.
TEST(LogFunctions, SettingsDifferOnlyInLevel) {
    const auto normal = defaultLoggerSettings();
    const auto verbose = verboseLoggerSettings();
    EXPECT_EQ(normal.level, logging::Level::Info);
    EXPECT_EQ(verbose.level, logging::Level::Debug);
    for (const auto& settings : {normal, verbose}) {
        EXPECT_EQ(settings.bufferSize, 4096u);
        EXPECT_FALSE(settings.netstrings);
        EXPECT_TRUE(settings.readEnvironment);
        EXPECT_TRUE(settings.levelMap.empty());
    }
}

TEST(LogFunctions, LinesWrittenByVerboseAndLogLevel) {
    struct Case {
        bool verbose;
        std::optional<std::string> logLevel;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> all = {"D:d", "I:i", "W:w", "E:e"};
    // LOG_LEVEL wins over verbose in both directions: Info hides the debug line of a verbose run,
    // and Debug shows it in a normal one. Fatal lies above all four functions, so nothing is
    // written.
    const std::vector<Case> cases = {
        {false, std::nullopt, {"I:i", "W:w", "E:e"}},
        {true, std::nullopt, all},
        {true, "Info", {"I:i", "W:w", "E:e"}},
        {false, "Debug", all},
        {false, "Trace", all},
        {false, "Warn", {"W:w", "E:e"}},
        {true, "Error", {"E:e"}},
        {true, "Fatal", {}},
    };
    for (const Case& c : cases) {
        env::Environment environment;
        // Added only when the case has a value, so that unset is tested as a missing variable and
        // not as an empty one.
        if (c.logLevel) environment.emplace_back("LOG_LEVEL", *c.logLevel);
        LoggingRuntime logging(c.verbose, environment);
        logDebug(*logging.runtime.logger, "d");
        logInfo(logging.runtime, "i");
        logWarn(logging.runtime, "w");
        logError(logging.runtime, "e");
        flushLogger(logging.runtime);
        EXPECT_EQ(logging.lines(), c.lines)
            << "verbose " << c.verbose << ", LOG_LEVEL " << c.logLevel.value_or("unset");
    }
}

// The write count grows by one after each call without any flushLogger, which shows that these
// three functions flush by themselves.
TEST(LogFunctions, InfoWarnErrorEachWriteAtOnce) {
    LoggingRuntime logging(false);
    logInfo(logging.runtime, "one");
    EXPECT_EQ(logging.writes->snapshot().size(), 1u);
    logWarn(logging.runtime, "two");
    EXPECT_EQ(logging.writes->snapshot().size(), 2u);
    logError(logging.runtime, "three");
    EXPECT_EQ(logging.writes->snapshot().size(), 3u);
    EXPECT_EQ(logging.lines(), (std::vector<std::string>{"I:one", "W:two", "E:three"}));
}

// The debug functions only add to the buffer. Their lines appear with the next flush, even if
// another thread causes it.
TEST(LogFunctions, DebugLineWaitsForTheNextFlushOfAnyThread) {
    LoggingRuntime logging(true);
    logDebug(*logging.runtime.logger, "waiting");
    logDebugRuntime(logging.runtime, "also waiting");
    EXPECT_TRUE(logging.writes->snapshot().empty()) << "logDebug wrote by itself";

    std::thread other([&] { logInfo(logging.runtime, "from another thread"); });
    // The join makes sure that the other thread's write has finished before the chunks are read.
    other.join();
    const auto chunks = logging.writes->snapshot();
    ASSERT_EQ(chunks.size(), 1u) << "one flush writes the waiting lines and the new one";
    // Waiting lines keep their order and come before the line that caused the flush.
    EXPECT_EQ(logging.lines(), (std::vector<std::string>{"D:waiting", "D:also waiting",
                                                         "I:from another thread"}));
}

// The flush does not depend on the level: logInfo at level Warn drops its own text but still
// pushes out what was waiting.
TEST(LogFunctions, SuppressedLineStillFlushes) {
    LoggingRuntime logging(false, {{"LOG_LEVEL", "Warn"}});
    // Goes to the logger directly because logWarn would flush at once and leave nothing in the
    // buffer to observe.
    logging.runtime.logger->add(logging::Level::Warn, "buffered");  // added, not flushed
    EXPECT_TRUE(logging.writes->snapshot().empty());
    logInfo(logging.runtime, "dropped");
    EXPECT_EQ(logging.lines(), std::vector<std::string>{"W:buffered"});
}

TEST(LogFunctions, FlushLoggerWritesDebugLinesAndNothingWhenEmpty) {
    LoggingRuntime logging(true);
    // Flushing an empty buffer must not call the write function at all, not even with empty text,
    // since that would add a chunk.
    flushLogger(logging.runtime);
    EXPECT_TRUE(logging.writes->snapshot().empty());
    logDebug(*logging.runtime.logger, "d");
    flushLogger(logging.runtime);
    EXPECT_EQ(logging.lines(), std::vector<std::string>{"D:d"});
}

}  // namespace
}  // namespace kelm::server
