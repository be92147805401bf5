// The real binary as a static file server: content types, HEAD, links, declined paths that
// never leak a file, byte ranges, conditional requests, keep-alive, the info route and the
// route/static precedence, and the listen-host preferences.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HeldPort.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/KelmServer.hpp"
#include "tests/support/Process.hpp"

namespace kelm::test {
namespace {

const std::string secret = "top secret content outside the web root";

// One server and one web root serve the whole suite. The tests only read through HTTP and open
// their own connections, so they do not depend on each other's order.
class BinaryHttpTest : public testing::Test {
protected:
    // The web root is the www directory inside outside_, which puts secret.txt one level above it:
    // a path that climbs out of the root would reach a real file, not a missing one. The server
    // starts after its files are in place.
    static void SetUpTestSuite() {
        outside_ = new TempDir();
        outside_->write("secret.txt", secret);
        root_ = outside_->path() + "/www";
        outside_->write("www/index.html", "<p>hi</p>");
        outside_->write("www/notes.txt", "plain text");
        outside_->write("www/data.json", "{}");
        outside_->write("www/image.png", "PNG");
        outside_->write("www/blob.xyz", "unknown type");
        outside_->write("www/my file.txt", "spaced");
        outside_->write("www/a..b", "dots in a name");
        outside_->write("www/kelm/a.bin", "a file below kelm/");
        outside_->write("www/dir/inner.txt", "inner");
        std::string digits;
        // The byte at offset i is the digit i % 10, so the body of a range follows from its
        // offsets: 995 to 999 gives 56789.
        for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
        outside_->write("www/digits.txt", digits);
        std::string big(4 * 1024 * 1024, 'x');
        outside_->write("www/big.bin", big);
        std::filesystem::create_symlink(root_ + "/notes.txt", root_ + "/link.txt");
        ::mkfifo((root_ + "/fifo").c_str(), 0644);
        server_ = new KelmServer({.webRoot = root_});
    }
    // The server goes before the directory it serves.
    static void TearDownTestSuite() {
        delete server_;
        delete outside_;
    }

    static HttpResponse fetch(const std::string& target, const std::vector<std::string>& headers = {}) {
        return get(server_->port(), target, headers);
    }

    static TempDir* outside_;
    static std::string root_;
    static KelmServer* server_;
};

TempDir* BinaryHttpTest::outside_ = nullptr;
std::string BinaryHttpTest::root_;
KelmServer* BinaryHttpTest::server_ = nullptr;

TEST_F(BinaryHttpTest, ServesFilesWithTheirContentType) {
    struct Case {
        std::string target, body, typePrefix;
    };
    // The rows cover a percent-escaped blank, a link, a query string that is not part of the file
    // name, and an unknown extension, which falls back to application/octet-stream.
    for (const Case& c : std::vector<Case>{{"/index.html", "<p>hi</p>", "text/html"},
                                           {"/notes.txt", "plain text", "text/plain"},
                                           {"/data.json", "{}", "application/json"},
                                           {"/image.png", "PNG", "image/png"},
                                           {"/blob.xyz", "unknown type", "application/octet-stream"},
                                           {"/my%20file.txt", "spaced", "text/plain"},
                                           {"/link.txt", "plain text", "text/plain"},
                                           {"/dir/inner.txt?x=1", "inner", "text/plain"}}) {
        HttpResponse response = fetch(c.target);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        // Only the start is compared, so a charset may follow. A missing header becomes an empty
        // string, which fails because no prefix here is empty.
        EXPECT_TRUE(response.header("Content-Type").value_or("").starts_with(c.typePrefix)) << c.target;
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes") << c.target;
        EXPECT_TRUE(response.header("Last-Modified").has_value()) << c.target;
    }
}

TEST_F(BinaryHttpTest, HeadSendsTheHeadersWithoutTheBody) {
    HttpConnection connection("127.0.0.1", server_->port());
    auto response = connection.request(requestText("HEAD", "/notes.txt"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Length"), "10");
    EXPECT_EQ(response->body, "");
    // The connection is still in step: the next answer is the next request's.
    auto next = connection.request(requestText("GET", "/data.json"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "{}");
}

// Each target must end in the 404 page, not in a file. Some name things that exist:
// /%2e%2e/secret.txt is the file above the root, /a..b a regular file inside it that is declined
// all the same, and the double slash forms become absolute paths if the part after the first slash
// is taken alone. The pipe has no writer, so a plain blocking open for reading would hang. Cutting
// the last path at its NUL would serve notes.txt.
TEST_F(BinaryHttpTest, DeclinedPathsNeverServeAFileAndFallThroughToTheRoutes) {
    for (const std::string target :
         {"/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E/secret.txt", "/dir/../../secret.txt",
          "/a..b", "//etc/passwd", "/%2Fetc/passwd", "/dir", "/dir/", "/fifo", "/missing.txt",
          "/notes.txt%00.html"}) {
        HttpResponse response = fetch(target);
        EXPECT_EQ(response.status, 404) << target;
        EXPECT_EQ(response.body, "<h1>404: File Not Found!</h1>") << target;
        EXPECT_EQ(response.header("Content-Type"), "text/html") << target;
        EXPECT_EQ(response.body.find(secret), std::string::npos) << target;
    }
    // A broken percent escape is a bad request, refused with 400 instead of passing on to the 404
    // page.
    EXPECT_EQ(fetch("/%zz").status, 400);
}

TEST_F(BinaryHttpTest, AnswersSingleByteRanges) {
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // The file has 1000 bytes, so its last offset is 999. -3 asks for the last three: 1000 - 3 =
    // 997 to 999. An end of 5000 is cut to 999, while a start of 1000 lies past the end and gives
    // 416. Two ranges at once or an unreadable one are ignored, and the whole file comes with 200.
    for (const Case& c : std::vector<Case>{
             {"bytes=0-9", 206, "0123456789", "bytes 0-9/1000"},
             {"bytes=995-", 206, "56789", "bytes 995-999/1000"},
             {"bytes=-3", 206, "789", "bytes 997-999/1000"},
             {"bytes=990-5000", 206, "0123456789", "bytes 990-999/1000"},
             {"bytes=1000-", 416, "", "bytes */1000"},
             {"bytes=0-1,5-6", 200, "", ""},
             {"bytes=x-y", 200, "", ""}}) {
        HttpResponse response = fetch("/digits.txt", {"Range: " + c.range});
        EXPECT_EQ(response.status, c.status) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(response.body, c.body) << c.range;
        } else if (c.status == 200) {
            EXPECT_EQ(response.body.size(), 1000u) << c.range;
        }
        // An empty contentRange means the header is not checked, as in the 200 rows. The 416 row
        // checks its status and this header but not its body.
        if (!c.contentRange.empty()) {
            EXPECT_EQ(response.header("Content-Range"), c.contentRange) << c.range;
        }
    }
}

TEST_F(BinaryHttpTest, ConditionalRequests) {
    HttpResponse first = fetch("/notes.txt");
    const std::string lastModified = first.header("Last-Modified").value();
    HttpResponse notModified = fetch("/notes.txt", {"If-Modified-Since: " + lastModified});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");
    // The file was written during this run, long after 1998, so it counts as changed.
    EXPECT_EQ(fetch("/notes.txt", {"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT"}).status, 200);
    // A Range whose If-Range date does not match the file gives the whole file.
    HttpResponse stale = fetch("/digits.txt", {"Range: bytes=0-9", "If-Range: Thu, 01 Jan 1998 00:00:00 GMT"});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), 1000u);
}

TEST_F(BinaryHttpTest, KeepAliveAnswersPipelinedRequestsInOrder) {
    HttpConnection connection("127.0.0.1", server_->port());
    // All four requests go out in one send, before an answer is read. The 404 in second place must
    // not close the connection, or the last two answers would be missing.
    ASSERT_TRUE(connection.send(requestText("GET", "/notes.txt") + requestText("GET", "/missing") +
                                requestText("GET", "/kelm/") + requestText("GET", "/data.json")));
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        auto response = connection.read();
        ASSERT_TRUE(response) << response.error();
        statuses.push_back(response->status);
        bodies.push_back(response->body);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 200}));
    EXPECT_EQ(bodies[0], "plain text");
    EXPECT_EQ(bodies[3], "{}");
    // HTTP/1.0 without keep-alive is answered and closed.
    ASSERT_TRUE(connection.send("GET /notes.txt HTTP/1.0\r\n\r\n"));
    auto last = connection.read();
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->body, "plain text");
    EXPECT_TRUE(connection.waitForClose(std::chrono::seconds(5)));
}

TEST_F(BinaryHttpTest, AClientLeavingMidDownloadDoesNotDisturbOthers) {
    for (int round = 0; round < 20; ++round) {
        HttpConnection leaving("127.0.0.1", server_->port());
        ASSERT_TRUE(leaving.send(requestText("GET", "/big.bin")));
        // Waits for the first bytes, so the client leaves after the answer has begun rather than
        // before.
        EXPECT_FALSE(leaving.readRaw(1000).empty());
        leaving.close();
    }
    HttpResponse whole = fetch("/big.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, std::string(4 * 1024 * 1024, 'x'));
}

TEST_F(BinaryHttpTest, InfoRouteAndWhatTheStaticLayerTakesFirst) {
    HttpResponse info = fetch("/kelm/");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, R"({"app":"kelm api","ok":true,"version":"1.7.0.0"})");
    // A second Content-Type, such as a default left beside the route's own, would make this 2.
    EXPECT_EQ(info.headerCount("Content-Type"), 1u);
    EXPECT_EQ(info.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(fetch("/kelm/?x=1").body, info.body);
    // %6b is the letter k: the path is decoded before the route is matched.
    EXPECT_EQ(fetch("/%6belm/").body, info.body);
    EXPECT_EQ(fetch("/kelm").status, 404);
    // The static layer comes first: this file exists in the web root, so its content comes back,
    // while /kelm/ itself names a directory and falls through to the info route.
    EXPECT_EQ(fetch("/kelm/a.bin").body, "a file below kelm/");
    HttpConnection connection("127.0.0.1", server_->port());
    auto head = connection.request(requestText("HEAD", "/kelm/"));
    ASSERT_TRUE(head) << head.error();
    // The info route does not take HEAD, unlike the static files.
    EXPECT_EQ(head->status, 404);
}

// Whether the server of this test answers at host:port: it serves the test's own file. A
// connection that some other program accepts (the port is ours on one family only) does not.
bool servesOwnFile(const std::string& host, int port, const std::string& content) {
    auto connection = HttpConnection::open(host, port, std::chrono::milliseconds(2000));
    // A refused or timed-out connection counts as not answering, which is a result the false
    // columns expect.
    if (!connection) return false;
    auto response = connection->request(requestText("GET", "/f.txt"));
    return response && response->status == 200 && response->body == content;
}

// Listen-host preferences: a literal address binds that address only; the default "::" takes
// IPv4 and IPv6 clients.
TEST(BinaryListenHostTest, HostPreferences) {
    TempDir root;
    const std::string content = "the file of " + root.path();
    root.write("f.txt", content);
    // Lives to the end of the test, so the port handed to each child as its Redis port stays held.
    const HeldPort nothingListens;
    struct Case {
        std::vector<std::string> hostArgs;
        bool ipv4, ipv6;
    };
    // The last two rows are preferences, not addresses: *4 must serve IPv4 clients only and !6
    // IPv6 clients only. The rows with ipv6 true need a working ::1 on the machine.
    for (const Case& c : std::vector<Case>{{{"--host", "127.0.0.1"}, true, false},
                                           {{"--host", "::1"}, false, true},
                                           {{}, true, true},
                                           {{"--host", "*4"}, true, false},
                                           {{"--host", "!6"}, false, true}}) {
        const std::string label = c.hostArgs.empty() ? "default" : c.hostArgs[1];
        ProcessOptions invocation;
        invocation.program = KELM_API_BINARY;
        // Port 0 lets the system pick a free port, so the number has to be read from the child's
        // announcement.
        invocation.args = {"--port", "0", "--web-root", root.path(), "--redis-port",
                           std::to_string(nothingListens.port())};
        invocation.args.insert(invocation.args.end(), c.hostArgs.begin(), c.hostArgs.end());
        invocation.env = testEnvironment();
        ChildProcess child(invocation);
        const std::optional<int> port = waitForAnnouncedPort(child);
        ASSERT_TRUE(port) << label << ": " << child.out() << child.err();
        // Announced once the sockets listen: no waiting for them.
        EXPECT_EQ(servesOwnFile("127.0.0.1", *port, content), c.ipv4) << label;
        EXPECT_EQ(servesOwnFile("::1", *port, content), c.ipv6) << label;
    }
}

}  // namespace
}  // namespace kelm::test
