// The logger's lines, levels and buffer, observed through a sink that records every write.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/LineFormat.hpp"
#include "platform/log/Logger.hpp"

namespace kelm::logging {
namespace {

// Local time in this process is UTC+03:30, so a timestamp in UTC would show.
constexpr long zoneOffsetSeconds = 3 * 3600 + 30 * 60;

// GoogleTest runs SetUp of a global environment before the first test, so the zone is in force
// before a test formats a time.
class LocalZone : public ::testing::Environment {
public:
    // In a POSIX TZ string the sign is the reverse of the usual one: "-03:30" means east of UTC,
    // which agrees with the positive zoneOffsetSeconds. The two must change together.
    void SetUp() override {
        ::setenv("TZ", "KLM-03:30", 1);
        ::tzset();
    }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const localZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// Every write the logger makes, in order.
struct Writes {
    // The sink may be called from several threads, so it takes this lock, as do all() and count().
    // Tests read `chunks` directly only when no other thread is logging.
    std::mutex mutex;
    // One element for each call of the sink. The buffer tests need these boundaries, which all()
    // loses by joining the chunks.
    std::vector<std::string> chunks;

    std::string all() {
        std::lock_guard lock(mutex);
        std::string joined;
        for (const auto& chunk : chunks) joined += chunk;
        return joined;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
};

// A logger tied to a recording sink. `logger` is declared after `writes` and so is destroyed
// first, and the sink holds its own share of the record, so a write made during destruction still
// has somewhere to go.
struct Capture {
    std::shared_ptr<Writes> writes = std::make_shared<Writes>();
    std::unique_ptr<Logger> logger;

    explicit Capture(Level level = Level::Info, std::size_t bufferSize = 4096,
                     bool netstrings = false) {
        LoggerSettings settings;
        settings.level = level;
        settings.bufferSize = bufferSize;
        settings.netstrings = netstrings;
        // Together with the empty environment below, this makes the constructor's arguments the
        // only source of the settings.
        settings.readEnvironment = false;
        logger = std::make_unique<Logger>(settings, env::Environment{},
                                          [w = writes](std::string_view bytes) {
                                              std::lock_guard lock(w->mutex);
                                              w->chunks.emplace_back(bytes);
                                          });
    }
};

// The expected timestamp of `when`, made with strftime from the UTC parts of the shifted time.
std::string expectedTimestamp(std::time_t when) {
    // Shifting the time and then reading it as UTC gives the local fields without using the zone
    // set through TZ, so the expected text is reached by a separate route. For example, 0 becomes
    // 12600, which reads as 03:30:00.
    const std::time_t shifted = when + zoneOffsetSeconds;
    std::tm parts{};
    ::gmtime_r(&shifted, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

// "DDDD-DD-DDTDD:DD:DD" with D a decimal digit. (Checked by hand: <regex> trips false
// warnings of g++ 12 in sanitizer builds.)
bool isTimestamp(std::string_view text) {
    // A '0' stands for any digit, and every other character must match itself. Only the form is
    // checked, not the ranges: a month of 99 would pass.
    constexpr std::string_view shape = "0000-00-00T00:00:00";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digitWanted = shape[i] == '0';
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (digitWanted ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

TEST(LogLine, IsLocalTimeLetterAndMessageJoinedByTwoSpaces) {
    Capture capture;
    // The two readings enclose add() but not flush(), so the line must carry the time at which it
    // was added, not the time at which it was written out.
    const std::time_t before = std::time(nullptr);
    capture.logger->add(Level::Info, "abc");
    const std::time_t after = std::time(nullptr);
    capture.logger->flush();

    const std::string out = capture.writes->all();
    // 19 for the timestamp, 2 + 1 + 2 for the letter and its delimiters, 3 for "abc" and 1 for the
    // line feed.
    ASSERT_EQ(out.size(), 28u) << out;
    const std::string timestamp = out.substr(0, 19);
    EXPECT_TRUE(isTimestamp(timestamp)) << timestamp;
    EXPECT_EQ(out.substr(19), "  I  abc\n");
    // The clock may tick between the two readings: any second in between is right.
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) matched = matched || timestamp == expectedTimestamp(t);
    EXPECT_TRUE(matched) << timestamp << " is not the local time of " << before;
}

TEST(LogLine, TimestampFieldsAreZeroPadded) {
    struct Case {
        int year, month, day, hour, minute, second;
        std::string text;
    };
    const std::vector<Case> cases = {
        {2026, 12, 19, 11, 43, 23, "2026-12-19T11:43:23"},
        {2001, 2, 3, 4, 5, 6, "2001-02-03T04:05:06"},
        {1999, 12, 31, 23, 59, 59, "1999-12-31T23:59:59"},
        {2024, 2, 29, 0, 0, 0, "2024-02-29T00:00:00"},
    };
    for (const Case& c : cases) {
        std::tm local{};
        // std::tm counts years from 1900 and months from 0.
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        // timegm reads the fields as UTC, so taking the offset off gives the instant at which a
        // local clock shows them. Midnight on 2024-02-29 becomes 20:30 on the 28th in UTC, so that
        // case also fails if the date is taken from UTC.
        const std::time_t when = ::timegm(&local) - zoneOffsetSeconds;
        EXPECT_EQ(formatLocalTimestamp(when), c.text);
    }
    EXPECT_EQ(formatLocalTimestamp(0), "1970-01-01T03:30:00");
}

TEST(LogLine, LettersAndMessageBytesUnchanged) {
    struct Case {
        Level level;
        std::string message;
        std::string tail;  // what follows the timestamp
    };
    // The last case gives its lengths explicitly, because a string built from the bare literal
    // would end at the NUL: 3 + 1 + 4 = 8 bytes for the message, and 5 + 8 + 1 = 14 for the tail.
    const std::vector<Case> cases = {
        {Level::Trace, "t", "  T  t\n"},
        {Level::Debug, "d", "  D  d\n"},
        {Level::Info, "i", "  I  i\n"},
        {Level::Warn, "w", "  W  w\n"},
        {Level::Error, "e", "  E  e\n"},
        {Level::Fatal, "f", "  F  f\n"},
        {Level::Info, "", "  I  \n"},                         // empty message: three elements
        {Level::Info, "two\nlines", "  I  two\nlines\n"},     // no escaping of a line feed
        {Level::Info, "a  b", "  I  a  b\n"},                 // nor of the delimiter
        {Level::Info, "caf\xC3\xA9 \xE9", "  I  caf\xC3\xA9 \xE9\n"},  // bytes as given
        {Level::Info, std::string("nul\0byte", 8), std::string("  I  nul\0byte\n", 14)},
    };
    for (const Case& c : cases) {
        // The lowest level, so that no case is filtered out.
        Capture capture(Level::Trace);
        capture.logger->add(c.level, c.message);
        capture.logger->flush();
        const std::string out = capture.writes->all();
        ASSERT_GE(out.size(), 19u);
        EXPECT_TRUE(isTimestamp(out.substr(0, 19))) << out;
        EXPECT_EQ(out.substr(19), c.tail);
    }
}

TEST(LogLevel, LineIsWrittenOnlyAtOrAboveTheCurrentLevel) {
    const std::vector<Level> levels = {Level::Trace, Level::Debug, Level::Info,
                                       Level::Warn,  Level::Error, Level::Fatal};
    for (const Level current : levels) {
        Capture capture(current);
        EXPECT_EQ(capture.logger->level(), current);
        for (const Level line : levels) capture.logger->add(line, "m");
        capture.logger->flush();
        std::string letters;
        const std::string out = capture.writes->all();
        constexpr std::size_t lineSize = 19 + 2 + 1 + 2 + 1 + 1;  // "<ts>  X  m\n"
        // All lines have the same length here, so the loop below can find each letter by position.
        // A remainder would mean a malformed line and would make those positions wrong.
        ASSERT_EQ(out.size() % lineSize, 0u) << out;
        // The letter follows the 19 bytes of the timestamp and two spaces, at offset 21 of its
        // line.
        for (std::size_t i = 0; i < out.size(); i += lineSize) letters += out[i + 21];
        std::string expected;
        for (const Level line : levels) {
            // Relies on the enumerators comparing in order from Trace up to Fatal. With Warn as
            // the current level the expected letters are "WEF".
            if (line >= current) expected += levelLetter(line);
        }
        EXPECT_EQ(letters, expected) << "current level " << levelLetter(current);
    }
}

TEST(LogBuffer, LinesWaitUntilFlushOrUntilTheNextDoesNotFit) {
    // Each line is 19 + 5 + 15 + 1 = 40 bytes; three do not fit into 100.
    Capture capture(Level::Debug, 100);
    capture.logger->add(Level::Debug, "first line 0001");
    capture.logger->add(Level::Debug, "second line 002");
    EXPECT_EQ(capture.writes->count(), 0u) << "nothing is written before the buffer is full";

    // 80 bytes are waiting and 40 more would make 120, so the two earlier lines go out together in
    // one write and this one takes their place in the buffer.
    capture.logger->add(Level::Debug, "third line 0003");
    ASSERT_EQ(capture.writes->count(), 1u);
    EXPECT_EQ(capture.writes->chunks[0].size(), 80u);
    EXPECT_NE(capture.writes->chunks[0].find("first line"), std::string::npos);
    EXPECT_NE(capture.writes->chunks[0].find("second line"), std::string::npos);
    EXPECT_EQ(capture.writes->chunks[0].find("third line"), std::string::npos);

    capture.logger->flush();
    ASSERT_EQ(capture.writes->count(), 2u);
    EXPECT_EQ(capture.writes->chunks[1].substr(19), "  D  third line 0003\n");

    capture.logger->flush();  // an empty buffer makes no write
    EXPECT_EQ(capture.writes->count(), 2u);
}

TEST(LogBuffer, ALineThatExactlyFillsTheRestWaits) {
    // Three 40-byte lines; the writes made so far after each of them.
    struct Case {
        std::size_t bufferSize;
        std::vector<std::size_t> writesAfter;
    };
    const std::vector<Case> cases = {
        {40, {0, 1, 2}},  // one line fills the whole buffer and still waits
        {79, {0, 1, 2}},  // the second does not fit: the first goes out
        {80, {0, 0, 1}},  // the second fills the rest exactly: both wait
        {81, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        Capture capture(Level::Info, c.bufferSize);
        std::vector<std::size_t> writes;
        for (const char* message : {"first line 0001", "second line 002", "third line 0003"}) {
            capture.logger->add(Level::Info, message);
            // Counted without a flush, so the line just added may still be waiting. The third line
            // waits in each case, which is why no count reaches 3.
            writes.push_back(capture.writes->count());
        }
        EXPECT_EQ(writes, c.writesAfter) << "buffer of " << c.bufferSize << " bytes";
        // Every line is 40 bytes, so a chunk of another length would mean that a line was split
        // between two writes.
        for (const auto& chunk : capture.writes->chunks) EXPECT_EQ(chunk.size() % 40, 0u);
    }
}

TEST(LogBuffer, SizeOneWritesEveryLineAtOnce) {
    // Even the shortest line here has 19 + 5 + 1 + 1 = 26 bytes, so none fits into the buffer and
    // each must be written within its own add().
    Capture capture(Level::Info, 1);
    for (const char* message : {"a", "bb", "ccc"}) {
        const std::size_t before = capture.writes->count();
        capture.logger->add(Level::Info, message);
        ASSERT_EQ(capture.writes->count(), before + 1);
        EXPECT_EQ(capture.writes->chunks.back().substr(19), std::string("  I  ") + message + "\n");
    }
}

TEST(LogBuffer, SizeZeroCountsAsOne) {
    Capture capture(Level::Info, 0);
    // settings() gives the size in effect, not the one that was asked for.
    EXPECT_EQ(capture.logger->settings().bufferSize, 1u);
    capture.logger->add(Level::Info, "x");
    EXPECT_EQ(capture.writes->count(), 1u);
}

TEST(LogBuffer, LineLongerThanTheBufferComesOutWholeAfterEarlierLines) {
    Capture capture(Level::Info, 64);
    capture.logger->add(Level::Info, "early");
    const std::string longMessage(200, 'L');
    capture.logger->add(Level::Info, longMessage);
    // "early" makes a line of 30 bytes, which waits in the buffer of 64. The long line cannot join
    // it, so the waiting one is written first, which keeps the order, and the long one follows in
    // a write of its own without a flush.
    ASSERT_EQ(capture.writes->count(), 2u);
    EXPECT_EQ(capture.writes->chunks[0].substr(19), "  I  early\n");
    EXPECT_EQ(capture.writes->chunks[1].size(), 19u + 5u + 200u + 1u);
    EXPECT_EQ(capture.writes->chunks[1].substr(19), "  I  " + longMessage + "\n");

    // The buffer is empty afterwards and still works.
    capture.logger->add(Level::Info, "late");
    EXPECT_EQ(capture.writes->count(), 2u);
    capture.logger->flush();
    ASSERT_EQ(capture.writes->count(), 3u);
    EXPECT_EQ(capture.writes->chunks[2].substr(19), "  I  late\n");
}

TEST(LogNetstrings, EachElementIsLengthColonBytesComma) {
    struct Case {
        Level level;
        std::string message;
        std::string tail;  // what follows the timestamp netstring's payload
    };
    // The lengths make the payload unambiguous even where it holds the two spaces or the line feed
    // of the plain format. The closing line feed belongs to no netstring and is not counted.
    const std::vector<Case> cases = {
        {Level::Info, "abc", ",1:I,3:abc,\n"},
        {Level::Warn, "", ",1:W,0:,\n"},
        {Level::Error, "caf\xC3\xA9", ",1:E,5:caf\xC3\xA9,\n"},  // length in bytes
        {Level::Debug, "a  b\nc", ",1:D,6:a  b\nc,\n"},
    };
    for (const Case& c : cases) {
        Capture capture(Level::Debug, 4096, true);
        capture.logger->add(c.level, c.message);
        capture.logger->flush();
        const std::string out = capture.writes->all();
        ASSERT_GE(out.size(), 22u);
        EXPECT_EQ(out.substr(0, 3), "19:");
        EXPECT_TRUE(isTimestamp(out.substr(3, 19))) << out;
        EXPECT_EQ(out.substr(22), c.tail);
    }
}

TEST(LogThreads, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 400;
    // A line here has 40 to 42 bytes, so seven fit and the eighth forces a write.
    Capture capture(Level::Info, 300);  // small, so the buffer is written out often
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&capture, t] {
            for (int i = 0; i < linesPerThread; ++i) {
                capture.logger->add(Level::Info,
                                    "thread " + std::to_string(t) + " line " + std::to_string(i));
                // Explicit flushes from all the threads mix with the writes forced by a full
                // buffer, so both paths compete for the same buffer.
                if (i % 50 == 0) capture.logger->flush();
            }
        });
    }
    // After the joins nobody else logs, so the flush below collects the last lines and `chunks`
    // can be read without its lock.
    for (auto& thread : threads) thread.join();
    capture.logger->flush();

    for (const auto& chunk : capture.writes->chunks) {
        ASSERT_FALSE(chunk.empty());
        EXPECT_EQ(chunk.back(), '\n') << "a write ends inside a line";
    }
    std::map<int, int> nextLine;
    int total = 0;
    const std::string out = capture.writes->all();
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        ASSERT_GT(line.size(), 19u) << line;
        ASSERT_TRUE(isTimestamp(line.substr(0, 19))) << line;
        // "  I  " and "thread " make 5 + 7 = 12 bytes, so the thread number starts at 19 + 12 =
        // 31, the offset given to sscanf below.
        ASSERT_EQ(line.substr(19, 12), "  I  thread ") << line;
        int thread = -1;
        int index = -1;
        char rest = 0;
        // Exactly 2 means that both numbers were read and nothing came after them. A result of 3
        // would mean that `rest` caught a stray character, such as the start of another line.
        ASSERT_EQ(std::sscanf(line.c_str() + 31, "%d line %d%c", &thread, &index, &rest),
                  2)
            << line;
        EXPECT_EQ(index, nextLine[thread]) << line;
        nextLine[thread] = index + 1;
        ++total;
        start = end + 1;
    }
    // The order check cannot notice lines missing from the end of a thread's sequence. The total
    // of 8 * 400 = 3200 does.
    EXPECT_EQ(total, threadCount * linesPerThread);
}

// Runs `body` with file descriptor 1 pointing at `fd`, then restores it.
template <typename Body>
void withStdoutOn(int fd, Body body) {
    // Text still in the stdio buffer belongs to the real standard output. Without this flush it
    // could be written after the switch and end up in `fd`.
    std::fflush(stdout);
    const int saved = ::dup(1);
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs the return type to be void.
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fd, 1), 1);
    body();
    // Besides restoring the output, this drops the copy of `fd` held by descriptor 1. For a pipe,
    // the reader sees the end only when no such copy is left.
    ASSERT_EQ(::dup2(saved, 1), 1);
    ::close(saved);
}

TEST(LogStdout, WritesEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds, so the writer waits for the reader and may see short writes.
    const std::string bytes(1 << 20, 'x');
    std::string received;
    // Has to run before the write starts: with nobody reading, the writer would block for good
    // once the pipe is full. The loop ends when read returns 0, that is, when every write end is
    // closed.
    std::thread reader([&] {
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    withStdoutOn(fds[1], [&] { writeToStdout(bytes); });
    ::close(fds[1]);
    // Comes after the write end is closed, since otherwise the reader would never see the end and
    // this join would not return.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_EQ(received, bytes);
}

TEST(LogStdout, DropsBytesWhenStandardOutputIsClosed) {
    // fd 1 closed: write fails with EBADF and the logger neither hangs nor throws.
    std::fflush(stdout);
    // Keeps the real standard output reachable while descriptor 1 is closed, so that dup2 can put
    // it back afterwards.
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ::close(1);
    // Nothing can be compared here: the check is that the call returns, and SUCCEED below records
    // that it did.
    writeToStdout("lost\n");
    ASSERT_EQ(::dup2(saved, 1), 1);
    ::close(saved);
    SUCCEED();
}

}  // namespace
}  // namespace kelm::logging
