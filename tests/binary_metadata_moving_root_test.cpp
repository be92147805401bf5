// A web root that moves while the server runs, against the real binary: the server keeps the
// directory it entered at start-up as its working directory, whatever its path names later.
// The metadata route must describe the files that the static layer serves from there, and a
// working directory that is gone ends a metadata request with status 500 before its Info line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

constexpr std::int64_t mebibyte = 1048576;

class MovingRoot : public MetadataFixture {
protected:
    // The server on the directory "www" below the fixture's, 1 MiB blocks.
    void startInRoot(int workers) {
        ServerOptions options;
        options.blockSize = mebibyte;
        options.workers = workers;
        options.webRoot = root_.path() + "/www";
        startWith(options);
    }
    std::string tree(const std::string& name) const { return root_.path() + "/" + name; }
};

// `mv www www.old && mv www.new www` while serving: the static layer still serves the old
// tree, its working directory; the metadata answer must list the digests of those bytes.
TEST_F(MovingRoot, ARootRenamedAndReplacedWhileServingIsDescribedAsItIsServed) {
    const std::string old = patternContent(3 * mebibyte + mebibyte / 2, 1);
    root_.write("www/a.bin", old);
    root_.write("www.new/a.bin", patternContent(old.size(), 2));
    startInRoot(1);
    ASSERT_TRUE(expectHashedInTime({server_->port()}, "a.bin", blockDigestsOf(old, mebibyte)));

    ASSERT_EQ(std::rename(tree("www").c_str(), tree("www.old").c_str()), 0);
    ASSERT_EQ(std::rename(tree("www.new").c_str(), tree("www").c_str()), 0);
    const Answer served = get("/a.bin");
    ASSERT_EQ(served.status, 200);
    ASSERT_TRUE(served.body == old) << "the static layer serves another tree than its working directory";
    EXPECT_TRUE(expectHashedInTime({server_->port()}, "a.bin", blockDigestsOf(served.body, mebibyte)));
}

// The web root removed while serving: no file is below the working directory any more, and
// reading it fails. The request answers 500 before its Info line (the 500's own Error line is
// FailureLog's concern).
TEST_F(MovingRoot, ARootRemovedWhileServingAnswers500WithoutARequestLine) {
    root_.write("www/a.bin", "abc");
    startInRoot(0);
    EXPECT_EQ(get("/kelm/a.bin").status, 200);

    std::filesystem::remove_all(tree("www"));
    const Answer answer = get("/kelm/a.bin");
    EXPECT_EQ(answer.status, 500) << answer.body;
    // Info lines are written out before the answer is sent: the one of the request before the
    // removal is there, and no second one.
    const std::vector<LogEntry> lines = parseLog(server_->log());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         LogEntry{'I', "user request kelm metadata for a.bin"}),
              1)
        << server_->log();
}

}  // namespace
}  // namespace kelm::test::metadata
