// The log functions: which lines reach standard output and when, by level and by flush, and
// how the control bytes of a message are written.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

    // Every byte written so far.
    std::string all() {
        std::string bytes;
        for (const auto& chunk : writes->snapshot()) bytes += chunk;
        return bytes;
    }

    // The level letter and message of every line written so far, as "D:msg".
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        const std::string all = this->all();
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            const std::string line = all.substr(start, end - start);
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
    const std::vector<Case> cases = {
        {false, std::nullopt, {"I:i", "W:w", "E:e"}},
        {true, std::nullopt, all},
        {true, "Info", {"I:i", "W:w", "E:e"}},
        {false, "Debug", all},
        {false, "Trace", {"T:t", "D:d", "I:i", "W:w", "E:e"}},
        {false, "Warn", {"W:w", "E:e"}},
        {true, "Error", {"E:e"}},
        {true, "Fatal", {}},
    };
    for (const Case& c : cases) {
        env::Environment environment;
        if (c.logLevel) environment.emplace_back("LOG_LEVEL", *c.logLevel);
        LoggingRuntime logging(c.verbose, environment);
        logTrace(*logging.runtime.logger, "t");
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

TEST(LogFunctions, EveryFunctionWritesControlBytesEscaped) {
    using namespace std::string_literals;
    struct Case {
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"x\n2026-01-01T00:00:00  E  FORGED", "x\\n2026-01-01T00:00:00  E  FORGED"},
        {"x\r\n2026-01-01T00:00:00  E  FORGED", "x\\r\\n2026-01-01T00:00:00  E  FORGED"},
        {"a\x1b[2Jb\tc", "a\\x1b[2Jb\\tc"},
        {"nul\0, soh\x01, us\x1f, del\x7f"s, "nul\\x00, soh\\x01, us\\x1f, del\\x7f"},
        // Not control bytes: the backslash of a KEYS pattern, space, "~", UTF-8.
        {"redis keys /srv/a\\*b.iso_* failed: ~ \xc3\xa9",
         "redis keys /srv/a\\*b.iso_* failed: ~ \xc3\xa9"},
    };
    using Function = void (*)(LoggingRuntime&, std::string_view);
    const std::vector<std::pair<std::string, Function>> functions = {
        {"T", [](LoggingRuntime& l, std::string_view m) { logTrace(*l.runtime.logger, m); }},
        {"D", [](LoggingRuntime& l, std::string_view m) { logDebug(*l.runtime.logger, m); }},
        {"D", [](LoggingRuntime& l, std::string_view m) { logDebugRuntime(l.runtime, m); }},
        {"I", [](LoggingRuntime& l, std::string_view m) { logInfo(l.runtime, m); }},
        {"W", [](LoggingRuntime& l, std::string_view m) { logWarn(l.runtime, m); }},
        {"E", [](LoggingRuntime& l, std::string_view m) { logError(l.runtime, m); }},
    };
    for (const auto& [letter, function] : functions) {
        for (const Case& c : cases) {
            LoggingRuntime logging(true, {{"LOG_LEVEL", "Trace"}});
            function(logging, c.message);
            flushLogger(logging.runtime);
            EXPECT_EQ(logging.lines(), std::vector<std::string>{letter + ":" + c.written})
                << letter << " " << c.written;
        }
    }
}

TEST(LogFunctions, NoByteOfAMessageEndsItsLineOrReachesTheTerminalRaw) {
    std::string message;
    for (int byte = 0; byte < 256; ++byte) message.push_back(static_cast<char>(byte));
    LoggingRuntime logging(false);
    logError(logging.runtime, message);
    const std::string all = logging.all();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const auto byte = static_cast<unsigned char>(all[i]);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " at " << i;
    }
    EXPECT_EQ(all.back(), '\n');
    // Printable ASCII and the bytes above it come out as they went in.
    EXPECT_NE(all.find(message.substr(0x20, 0x7f - 0x20)), std::string::npos);
    EXPECT_NE(all.find(message.substr(0x80)), std::string::npos);
}

TEST(LogFunctions, TwoLineErrorJoinsItsEscapedPartsWithItsOwnLineFeedAndTab) {
    LoggingRuntime logging(false);
    logErrorTwoLines(logging.runtime, "getFileStatus on a\nb\x1b failed:",
                     "a\nb\x1b: getFileStatus: does not exist (No such file or directory)");
    const std::string all = logging.all();
    ASSERT_GE(all.size(), 24u);
    EXPECT_EQ(all.substr(19, 5), "  E  ");
    EXPECT_EQ(all.substr(24),
              "getFileStatus on a\\nb\\x1b failed:\n\ta\\nb\\x1b: getFileStatus: does not exist "
              "(No such file or directory)\n");

    LoggingRuntime quiet(false, {{"LOG_LEVEL", "Fatal"}});
    logErrorTwoLines(quiet.runtime, "a", "b");
    EXPECT_TRUE(quiet.all().empty());
}

}  // namespace
}  // namespace kelm::server
