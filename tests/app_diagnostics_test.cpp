// The diagnostic routes' actions, run in-process: the path echo and the test-file digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Diagnostics.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/http/RequestTarget.hpp"
#include "tests/support/Process.hpp"

namespace kelm::server {
namespace {

// Runs an action on a GET of `target` and gives its response.
http::Response run(const router::Action& action, const std::string& target) {
    http::Request request;
    request.method = "GET";
    request.target = target;
    auto segments = http::decodePathSegments(target);
    EXPECT_TRUE(segments.has_value()) << target;
    // The path is joined from segments that are already decoded, so an encoded slash (%2F) looks
    // like any other slash to the action.
    const std::string path = router::joinRoutePath(*segments);
    http::Response response;
    // The action writes its answer through the context into the local response, which is then
    // returned. An exception from the action passes through to the caller.
    router::RequestContext context{request, *segments, path, response};
    action(context);
    return response;
}

TEST(PathEcho, EchoesThePathItsPartBelowThePrefixAndTheJoin) {
    struct Case {
        std::string webRoot;
        std::string target;
        std::string body;
    };
    // The expected filepath joins web root and path with a single slash: a root ending in "/" gets
    // no second one, and no slash is added when either side is empty. A path that itself begins
    // with "/" replaces the root, so "//x/y" below the prefix gives "/x/y". Nothing is normalised:
    // "..", "." and doubled slashes inside the root or path stay. The query is left out, "+" stays
    // a plus, and the first segment is dropped even when it is not "test-kelm".
    const std::vector<Case> cases = {
        {"/srv/files", "/test-kelm/a/b",
         R"({"filepath":"/srv/files/a/b","fullPath":"/test-kelm/a/b","ok":true,"path":"a/b"})"},
        {"/srv/files/", "/test-kelm/a",
         R"({"filepath":"/srv/files/a","fullPath":"/test-kelm/a","ok":true,"path":"a"})"},
        {"/srv/files", "/test-kelm/",
         R"({"filepath":"/srv/files","fullPath":"/test-kelm/","ok":true,"path":""})"},
        {"/srv/files", "/test-kelm/a/",
         R"({"filepath":"/srv/files/a/","fullPath":"/test-kelm/a/","ok":true,"path":"a/"})"},
        {"/srv/files", "/test-kelm//x/y",
         R"({"filepath":"/x/y","fullPath":"/test-kelm//x/y","ok":true,"path":"/x/y"})"},
        {"/srv/files", "/test-kelm/%2Fx",
         R"({"filepath":"/x","fullPath":"/test-kelm//x","ok":true,"path":"/x"})"},
        {"/srv/files", "/test-kelm/a%2Fb",
         R"({"filepath":"/srv/files/a/b","fullPath":"/test-kelm/a/b","ok":true,"path":"a/b"})"},
        {"", "/test-kelm/a", R"({"filepath":"a","fullPath":"/test-kelm/a","ok":true,"path":"a"})"},
        {"", "/test-kelm/", R"({"filepath":"","fullPath":"/test-kelm/","ok":true,"path":""})"},
        {".", "/test-kelm/a%20b+c",
         R"({"filepath":"./a b+c","fullPath":"/test-kelm/a b+c","ok":true,"path":"a b+c"})"},
        {"/srv", "/test-kelm/a?b=c",
         R"({"filepath":"/srv/a","fullPath":"/test-kelm/a","ok":true,"path":"a"})"},
        {"/srv", "/x%0A/test-kelm/b",
         R"({"filepath":"/srv/test-kelm/b","fullPath":"/x\n/test-kelm/b","ok":true,"path":"test-kelm/b"})"},
        {"/srv", "/test-kelm/a%22b",
         R"({"filepath":"/srv/a\"b","fullPath":"/test-kelm/a\"b","ok":true,"path":"a\"b"})"},
        {"/srv/a//b/../c", "/test-kelm/./d",
         R"({"filepath":"/srv/a//b/../c/./d","fullPath":"/test-kelm/./d","ok":true,"path":"./d"})"},
    };
    for (const Case& c : cases) {
        http::Response response = run(testKelmHandler(c.webRoot), c.target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body) << c.webRoot << " " << c.target;
        // ASSERT, because the next line indexes the first header; it also pins that the action
        // sets no other header.
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].second, "application/json; charset=utf-8");
    }
}

TEST(PathEcho, WritesAWebRootThatIsNotUtf8AsReplacementCharacters) {
    http::Response response = run(testKelmHandler("/srv/\xff"), "/test-kelm/a");
    // An ordinary literal instead of the raw strings used above, because the \x escapes have to
    // become bytes. The single invalid byte FF turns into the three bytes EF BF BD, and the rest
    // of the root is unchanged.
    EXPECT_EQ(response.body, "{\"filepath\":\"/srv/\xef\xbf\xbd/a\",\"fullPath\":\"/test-kelm/a\","
                             "\"ok\":true,\"path\":\"a\"}");
}

TEST(DebugT1, AnswersTheDigestOfTheTestFile) {
    test::TempDir dir;
    const std::string content(100000, 'q');
    http::Response response = run(debugT1HandlerFor(dir.write("t1", content)), "/debug/t1");
    EXPECT_EQ(response.body, "{\"ok\":true,\"sha1sum\":\"" + sha1Hex(content) + "\"}");
    response = run(debugT1HandlerFor(dir.write("empty", "")), "/debug/t1");
    // The digest is written out instead of computed, so this case does not depend on sha1Hex as
    // the one before it does.
    EXPECT_EQ(response.body,
              "{\"ok\":true,\"sha1sum\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\"}");
}

TEST(DebugT1, FailsWithoutATestFile) {
    test::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO must be refused, not read. Should the route wait for a writer, this one comes and
    // goes at once, so that the case fails instead of hanging.
    std::atomic<bool> done{false};
    // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it open for
    // reading, so this loop never blocks and notices the flag within about a millisecond. If a
    // reader is waiting, the open succeeds and the immediate close gives that reader end of file.
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // No path, a missing file, a directory and a FIFO must each end in an exception. The
    // assignment then never happens, so the body is still that of the fresh response.
    for (const std::string& path : {std::string(), dir.path() + "/missing", dir.path(), fifo}) {
        http::Response response;
        EXPECT_ANY_THROW(response = run(debugT1HandlerFor(path), "/debug/t1")) << path;
        EXPECT_EQ(response.body, "");
    }
    // The flag has to be set before join(), or the writer would loop for ever. The checks in the
    // loop above are EXPECT and not ASSERT for the same thread's sake: returning early would
    // destroy it while still joinable, which terminates the process.
    done = true;
    writer.join();
}

}  // namespace
}  // namespace kelm::server
