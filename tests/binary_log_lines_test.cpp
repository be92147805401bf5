// The log of the real binary under requests that carry control bytes: a request path and a file
// name from outside are written with their control bytes escaped, so a request gives exactly its
// own lines and none that a client composed.
#include <string>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

using LogLines = MetadataFixture;

// No byte of the entry's message below 0x20 or DEL, but the line feed and tab of a two-line
// Error line.
bool holdsOnlyItsOwnControlBytes(const LogEntry& entry) {
    const std::string& m = entry.message;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto byte = static_cast<unsigned char>(m[i]);
        const bool ownBreak = entry.level == 'E' && m.compare(i, 2, "\n\t") == 0;
        if (ownBreak) ++i;
        else if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

TEST_F(LogLines, ARequestPathCannotWriteLinesOfItsOwn) {
    start(1000, 0);
    struct Case {
        std::string target;
        std::string logged;  // the path as the log shows it
        std::string json;    // the path as the answer shows it
    };
    const std::vector<Case> cases = {
        {"/kelm/x%0A2026-01-01T00:00:00%20%20E%20%20FORGED", "x\\n2026-01-01T00:00:00  E  FORGED",
         "x\\n2026-01-01T00:00:00  E  FORGED"},
        {"/kelm/x%0D%0A2026-01-01T00:00:00%20%20E%20%20FORGED",
         "x\\r\\n2026-01-01T00:00:00  E  FORGED", "x\\r\\n2026-01-01T00:00:00  E  FORGED"},
        {"/kelm/x%1B[2J", "x\\x1b[2J", "x\\u001b[2J"},
        {"/kelm/tab%09bell%07del%7F", "tab\\tbell\\x07del\\x7f", "tab\\tbell\\u0007del\x7f"},
    };
    for (const Case& c : cases) {
        const Answer answer = get(c.target);
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.body, kelmErrorBody("getFileStatus on " + c.json + " failed")) << c.target;
        EXPECT_EQ(linesSinceMark(),
                  (std::vector<LogEntry>{
                      {'I', "user request kelm metadata for " + c.logged},
                      {'E', "getFileStatus on " + c.logged + " failed:\n\t" + c.logged +
                                ": getFileStatus: does not exist (No such file or directory)"},
                  }))
            << c.target;
    }
}

TEST_F(LogLines, AFileNameWithControlBytesIsHashedAndLoggedEscaped) {
    const std::string name = "a\nb\x1b[2J.bin";
    const std::string content(2500, 'n');
    root_.write(name, content);
    start(1000, 1);

    EXPECT_EQ(get("/kelm/a%0Ab%1B[2J.bin").status, 200);
    ASSERT_TRUE(waitForValue(statusKey(name), "done"));
    EXPECT_EQ(hashOf(blockKey(name)), expectedHash(content));

    const std::string shown = absRoot() + "/a\\nb\\x1b[2J.bin";
    const std::vector<LogEntry> lines = linesSinceMark();
    for (const LogEntry& entry : lines) EXPECT_TRUE(holdsOnlyItsOwnControlBytes(entry)) << entry;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogEntry{'I', shown + " is a new file, sending task to worker"}),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), LogEntry{'I', "fileWorker-1 working on " + shown}),
        lines.end());
}

}  // namespace
}  // namespace kelm::test::metadata
