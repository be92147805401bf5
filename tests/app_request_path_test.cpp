// The path below "/kelm/": joined from the segments, confined, made absolute by hand.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/Metadata.hpp"

namespace kelm::server {
namespace {

// Joining puts one "/" between the segments and judges nothing. An empty segment still brings its
// separator, so {"kelm", "a", "", "b.iso"} gives "a//b.iso", and an empty second segment gives a
// leading "/". Such results and ".." pass through unchanged, because refusing and normalising are
// separate steps.
TEST(RequestPath, JoinsTheSegmentsAfterTheFirst) {
    struct Case {
        std::vector<std::string> segments;
        std::string relPath;
    };
    const std::vector<Case> cases = {
        {{"kelm", "a", "b.iso"}, "a/b.iso"},
        {{"kelm", "a", ""}, "a/"},
        {{"kelm", "a", "", "b.iso"}, "a//b.iso"},
        {{"kelm", "my dir", "f"}, "my dir/f"},
        {{"kelm", "", "etc", "f"}, "/etc/f"},
        {{"kelm", "a", "..", "b"}, "a/../b"},
        {{"kelm", "a/b"}, "a/b"},  // a decoded %2F inside a segment
        {{"kelm", ""}, ""},
        {{"kelm"}, ""},
        {{}, ""},
        {{"anything", "x"}, "x"},  // the first segment is dropped whatever it holds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joinSegmentsAfterFirst(c.segments), c.relPath) << c.relPath;
    }
}

// The check looks for ".." anywhere in the text, not for a whole segment, so the harmless name
// "a..b" is refused as well. A leading "/" is refused too, which covers the "/etc/f" that joining
// makes from an empty second segment.
TEST(RequestPath, RefusesParentReferencesAndAbsolutePaths) {
    for (const char* refused : {"..", "a/../b", "a..b", "../x", "x/..", "/etc/f", "/", "a/b/.."}) {
        EXPECT_TRUE(isRefusedPath(refused)) << refused;
    }
    // Single dots, a final "/" and the empty path stay inside the working directory, so they are
    // left for normalisation to tidy.
    for (const char* accepted : {"a", "a/b.iso", ".", "./a", "a/.b", ".hidden", "a.b.c", "", "a/"}) {
        EXPECT_FALSE(isRefusedPath(accepted)) << accepted;
    }
}

// Runs of "/" shrink to one and "." segments vanish, but a final "/" is kept. So "a/" stays
// "/srv/www/a/", while "a/." loses both the dot and the slash before it and ends as "/srv/www/a".
TEST(RequestPath, NormalisesTheAbsolutePathByHand) {
    struct Case {
        const char* workingDirectory;
        const char* relPath;
        const char* absPath;
    };
    const std::vector<Case> cases = {
        {"/srv/www", "a/b.iso", "/srv/www/a/b.iso"},
        {"/srv/www", "a//b.iso", "/srv/www/a/b.iso"},
        {"/srv/www", "./a/b.iso", "/srv/www/a/b.iso"},
        {"/srv/www", "a/./b.iso", "/srv/www/a/b.iso"},
        {"/srv/www", "a/", "/srv/www/a/"},
        {"/srv/www", "a//", "/srv/www/a/"},
        {"/srv/www", "a/.", "/srv/www/a"},
        {"/srv/www", ".", "/srv/www"},
        {"/srv/www", "./", "/srv/www/"},
        {"/srv/www", "", "/srv/www"},
        {"/srv/www/", "a", "/srv/www/a"},
        {"//srv//www", "a", "/srv/www/a"},
        {"/", "a", "/a"},
        {"/", "", "/"},
        {"/", ".", "/"},
        {"/", "./", "/"},
        {"/srv/www", "a/../b", "/srv/www/a/../b"},  // never reached after confinement, kept as is
        {"/srv/www", "my dir/f", "/srv/www/my dir/f"},
        {"/srv/www", ".a/..b./c.", "/srv/www/.a/..b./c."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normaliseAbsPath(c.workingDirectory, c.relPath), c.absPath)
            << c.workingDirectory << " + " << c.relPath;
    }
}

TEST(RequestPath, MakesPathsAbsoluteAgainstTheWorkingDirectory) {
    // getcwd returns null when the path does not fit, and the assertion then ends the test before
    // a string is built from the buffer.
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    const std::string cwd = buffer;
    EXPECT_EQ(makeAbsPath("x/y"), normaliseAbsPath(cwd, "x/y"));
    EXPECT_EQ(makeAbsPath("x/"), normaliseAbsPath(cwd, "x/"));
    // Checked by itself because the comparison above would also hold if both functions lost the
    // final "/".
    EXPECT_EQ(makeAbsPath("x/").back(), '/');
}

}  // namespace
}  // namespace kelm::server
