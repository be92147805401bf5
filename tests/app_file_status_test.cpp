// The file-status read of the requested path: its result, its failure texts and Error line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/Metadata.hpp"
#include "tests/support/Process.hpp"

namespace kelm::server {
namespace {

// A runtime record whose logger writes into a string; no Redis, no workers.
struct CapturingRuntime {
    // Held by shared_ptr because the logger's sink keeps a second reference: the string lives as
    // long as the sink, even if the logger outlives this record.
    std::shared_ptr<std::string> captured = std::make_shared<std::string>();
    KelmRuntimeConfig runtime;

    CapturingRuntime() {
        logging::LoggerSettings settings;
        settings.level = logging::Level::Debug;
        settings.readEnvironment = false;
        // A local copy, since a lambda cannot capture a member by itself; capturing this would tie
        // the sink to the address of this object.
        auto sink = captured;
        runtime.logger = std::make_shared<logging::Logger>(
            settings, env::Environment{}, [sink](std::string_view bytes) { sink->append(bytes); });
    }
};

// Runs each test inside a fresh directory, as the server runs inside its web root.
class FileStatusRead : public ::testing::Test {
protected:
    // The old directory is saved before the change, as TearDown needs it. The tests then create
    // links and the pipe by relative names, which land in root_.
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        previous_ = buffer;
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
    }
    // Runs before root_ is destroyed with the fixture, so the process has left that directory by
    // then.
    void TearDown() override { ASSERT_EQ(::chdir(previous_.c_str()), 0); }

    test::TempDir root_;
    std::string previous_;
};

TEST_F(FileStatusRead, ReadsFilesAndDirectoriesFollowingLinks) {
    root_.write("f.bin", std::string(1234, 'x'));
    root_.write("sub/g.bin", "");
    ASSERT_EQ(::symlink("f.bin", "link"), 0);
    CapturingRuntime capture;
    struct Case {
        const char* relPath;
        std::int64_t size;
        bool directory;
    };
    // "link" must give 1234, the size of its target; the link's own size would be 5, the length of
    // "f.bin".
    for (const Case& c : std::vector<Case>{{"f.bin", 1234, false},
                                           {"link", 1234, false},
                                           {"./f.bin", 1234, false},
                                           {"sub//g.bin", 0, false},
                                           {"sub", -1, true},
                                           {"sub/", -1, true}}) {
        auto status = statRequestPath(capture.runtime, c.relPath);
        ASSERT_TRUE(status.has_value()) << c.relPath;
        EXPECT_EQ(S_ISDIR(status->st_mode), c.directory) << c.relPath;
        // A directory's st_size depends on the file system, so the -1 in its row is a placeholder
        // that is not compared.
        if (!c.directory) {
            EXPECT_EQ(status->st_size, c.size) << c.relPath;
        }
    }
    // Flushed first, because lines still held by the logger would make the empty string prove
    // nothing.
    capture.runtime.logger->flush();
    EXPECT_EQ(*capture.captured, "");
}

TEST_F(FileStatusRead, AnswersEveryFailureWithTheShortTextAfterOneTwoLineErrorLine) {
    root_.write("f.bin", "x");
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    ASSERT_EQ(::symlink("loop", "loop"), 0);
    // stat succeeds on a pipe, so its row expects a text about the type instead of a system error
    // text.
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    // 300 bytes exceed the usual limit of 255 for one path component, which gives ENAMETOOLONG.
    const std::string longName(300, 'n');
    struct Case {
        std::string relPath;
        std::string description;  // after "<relPath>: getFileStatus: "
        // Copied from relPath, which is initialised before it, unless the row gives a third value,
        // as the NUL row does.
        std::string logged = relPath;  // the path as the log line shows it
    };
    const std::vector<Case> cases = {
        {"missing.bin", "does not exist (No such file or directory)"},
        {"dangling", "does not exist (No such file or directory)"},
        {"", "does not exist (No such file or directory)"},
        {"f.bin/", "inappropriate type (Not a directory)"},
        {"f.bin/x", "inappropriate type (Not a directory)"},
        // Never cut short; the NUL shown escaped.
        {std::string("f.bin\0x", 7), "invalid argument (Invalid argument)", "f.bin\\x00x"},
        {"loop", "invalid argument (Too many levels of symbolic links)"},
        {longName, "invalid argument (File name too long)"},
        {"pipe", "inappropriate type (not a regular file or directory)"},
    };
    for (const Case& c : cases) {
        CapturingRuntime capture;
        auto status = statRequestPath(capture.runtime, c.relPath);
        ASSERT_FALSE(status.has_value()) << c.relPath;
        EXPECT_EQ(status.error(), "getFileStatus on " + c.relPath + " failed");
        // The Error line was flushed: it is out already.
        const std::string expected = "  E  getFileStatus on " + c.logged + " failed:\n\t" +
                                     c.logged + ": getFileStatus: " + c.description + "\n";
        // Guards the subtraction below: with a shorter log the unsigned difference would wrap and
        // substr would throw.
        ASSERT_GE(capture.captured->size(), expected.size()) << c.relPath;
        EXPECT_EQ(capture.captured->substr(capture.captured->size() - expected.size()), expected);
        // One line feed after "failed:" and one at the end make 2, so a second entry in this
        // case's own log would show here.
        EXPECT_EQ(std::count(capture.captured->begin(), capture.captured->end(), '\n'), 2);
    }
}

TEST(IoErrorKind, NamesTheKindOfEachError) {
    EXPECT_EQ(ioErrorKind(ENOENT), "does not exist");
    EXPECT_EQ(ioErrorKind(EACCES), "permission denied");
    EXPECT_EQ(ioErrorKind(EPERM), "permission denied");
    EXPECT_EQ(ioErrorKind(ENOTDIR), "inappropriate type");
    EXPECT_EQ(ioErrorKind(ENAMETOOLONG), "invalid argument");
    EXPECT_EQ(ioErrorKind(EIO), "hardware fault");
    EXPECT_EQ(statErrorDescription("a b", "does not exist", "No such file or directory"),
              "a b: getFileStatus: does not exist (No such file or directory)");
}

}  // namespace
}  // namespace kelm::server
