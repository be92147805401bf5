// The static-file layer behind the real server, on a temporary web root that is the working
// directory: files and their headers, HEAD, links and encoded names, every path it must
// decline (never a byte from outside the root), byte ranges, If-Range and If-Modified-Since.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HttpDate.hpp"
#include "platform/http/RequestTarget.hpp"
#include "platform/http/Server.hpp"
#include "platform/static/StaticFiles.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/Process.hpp"

namespace kelm {
namespace {

using test::HttpConnection;
using test::requestText;

// Runs one real HTTP server on a loopback port for the whole suite and compares its answers with
// files written to a temporary directory. A request reaches application, which decodes the target
// into segments, offers them to the static-file layer and answers 404 with a marker body when that
// layer turns it down. Set-up makes the web root the working directory before the server starts,
// so relative paths and paths under root_ name the same files. The tests share that root and
// server, and those that add files remove them at their end.
constexpr std::string_view kSecret = "outside the web root";

// What the application does in front of the routes; a declined request gets "declined".
void application(const http::Request& request, http::Response& response) {
    // A broken escape such as %zz yields no segments and ends here as 400. The 404 below is for
    // targets that decode properly but name nothing to serve.
    auto segments = http::decodePathSegments(request.target);
    if (!segments) {
        response.status = 400;
        return;
    }
    // True means the response is already filled in, so nothing after this may touch it.
    if (staticfiles::serve(request, *segments, response)) return;
    response.status = 404;
    response.body = "declined";
}

// 31 and 253 share no factor, so the values repeat only after 253 bytes: 0, 31, 62, and at index 9
// 279 % 253 = 26. A slice that starts a few bytes off, or a power of two off, therefore compares
// unequal.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 253);
    return bytes;
}

std::string lastModifiedOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // HTTP dates have whole seconds, so st_mtime is enough and any fraction is dropped.
    return http::formatHttpDate(info.st_mtime);
}

// One web root and one server for the binary: the working directory belongs to the process.
class StaticFiles : public ::testing::Test {
protected:
    // The order matters: the root has to exist before chdir, and the working directory has to be
    // the root before the server takes requests.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        root_ = dir_->path() + "/root";
        // One level above the root, so a path that climbed out would show this text in the body.
        dir_->write("secret.txt", std::string(kSecret));
        dir_->write("root/a.txt", "hello, world\n");
        dir_->write("root/archive.tar.gz", "gz");
        dir_->write("root/IMAGE.PNG", "png");
        dir_->write("root/noextension", "raw");
        dir_->write("root/sub/page.html", "<p>x</p>");
        dir_->write("root/sub/deeper/note.md", "# n");
        dir_->write("root/name with space & %.txt", "spaced");
        dir_->write("root/caf\xc3\xa9.txt", "accent");
        // This file lies inside the root, but its name contains two adjacent dots and the tests
        // expect it to be declined too.
        dir_->write("root/a..b", std::string(kSecret));
        dir_->write("root/pattern.bin", pattern(1000));
        dir_->write("root/big.bin", pattern(3 * 1024 * 1024 + 17));
        dir_->write("root/empty.txt", "");
        // A link target is resolved from the directory that holds the link, so these stay inside
        // the root. The third points at nothing.
        std::filesystem::create_symlink("a.txt", root_ + "/link.txt");
        std::filesystem::create_symlink("sub", root_ + "/sublink");
        std::filesystem::create_symlink("missing", root_ + "/dangling");
        ::mkfifo((root_ + "/pipe.txt").c_str(), 0600);
        // From here on root_ and dir_ are used from another working directory, which works only
        // because the temporary path is absolute.
        ASSERT_EQ(::chdir(root_.c_str()), 0);
        server_ = new Server();
    }
    static void TearDownTestSuite() {
        // The server goes first: its destructor joins the thread, so nothing is accepting requests
        // when the directory object is destroyed.
        delete server_;
        delete dir_;
    }

    struct Server {
        Server() {
            // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The
            // chosen number is read back from listener.port.
            auto bound = http::bindListener("127.0.0.1", 0);
            if (!bound) throw std::runtime_error(bound.error());
            listener = std::move(*bound);
            // The thread uses the member through this, so the listener is moved into place before
            // it starts and the object must stay at its address until the join.
            thread = std::thread([this] { http::serve(listener, application); });
        }
        ~Server() {
            // Shutting down wakes the thread out of its wait but keeps the descriptors open. They
            // are closed only after the join, so their numbers cannot be reused while the thread
            // may still hold them.
            for (auto& socket : listener.sockets) ::shutdown(socket.get(), SHUT_RDWR);
            thread.join();
        }
        http::Listener listener;
        std::thread thread;
    };

    static int port() { return server_->listener.port; }
    static test::HttpResponse get(const std::string& target,
                                  const std::vector<std::string>& headers = {}) {
        return test::get(port(), target, headers);
    }

    // These stay null until set-up fills them. Deleting null does nothing, so tear-down also copes
    // with a set-up that stopped early.
    static inline test::TempDir* dir_ = nullptr;
    static inline std::string root_;
    static inline Server* server_ = nullptr;
};

TEST_F(StaticFiles, ServesAFileWithItsTypeLengthDateAndRanges) {
    // The query must not become part of the file name, or this would be a 404.
    auto response = get("/a.txt?query=ignored");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello, world\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("Content-Length"), "13");
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(response.header("Last-Modified"), lastModifiedOf(root_ + "/a.txt"));
    // Looking up a header by name could hide a second copy, so the count is checked as well.
    EXPECT_EQ(response.headerCount("Content-Type"), 1u);
}

TEST_F(StaticFiles, NamesLinksAndTypes) {
    struct Case {
        std::string target;
        std::string body;
        std::string type;
    };
    // The last extension decides the type and its case does not matter; without one the type is
    // the generic binary one. Empty and "." segments are skipped, and an encoded slash below the
    // first segment still separates directories.
    const std::vector<Case> cases = {
        {"/archive.tar.gz", "gz", "application/gzip"},
        {"/IMAGE.PNG", "png", "image/png"},
        {"/noextension", "raw", "application/octet-stream"},
        {"/sub/page.html", "<p>x</p>", "text/html; charset=utf-8"},
        {"/sub//page.html", "<p>x</p>", "text/html; charset=utf-8"},
        {"/./a.txt", "hello, world\n", "text/plain; charset=utf-8"},
        {"/sub/deeper%2Fnote.md", "# n", "text/markdown; charset=utf-8"},
        {"/name%20with%20space%20%26%20%25.txt", "spaced", "text/plain; charset=utf-8"},
        {"/caf%C3%A9.txt", "accent", "text/plain; charset=utf-8"},
        {"/link.txt", "hello, world\n", "text/plain; charset=utf-8"},
        {"/sublink/page.html", "<p>x</p>", "text/html; charset=utf-8"},
        {"/empty.txt", "", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto response = get(c.target);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        EXPECT_EQ(response.header("Content-Type"), c.type) << c.target;
    }
}

TEST_F(StaticFiles, DeclinesEverythingThatIsNotARegularFileBelowTheRoot) {
    // Dot-dot comes plain, partly and fully encoded, and absolute paths come through empty or
    // encoded leading slashes. The %00 case would name a.txt if the name were cut at the NUL. An
    // encoded slash in the first segment is declined even though /sub/page.html exists. A blocking
    // open of the pipe would hang until a writer came.
    const std::vector<std::string> targets = {
        "/",
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/.%2E/secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/sub/..%2F..%2Fsecret.txt",
        "/a..b",
        "//etc/passwd",
        "/%2Fetc%2Fpasswd",
        "/%2Fetc/passwd",
        "/sub%2Fpage.html",
        "/sub/%2Fetc%2Fpasswd",
        "/a.txt%00.png",
        "/a.txt/",
        "/missing.txt",
        "/dangling",
        "/sub",
        "/sub/",
        "/sublink",
        "/pipe.txt",
    };
    for (const auto& target : targets) {
        auto response = get(target);
        EXPECT_EQ(response.status, 404) << target;
        // The marker body shows that the fallback answered, with no file content in front of it.
        EXPECT_EQ(response.body, "declined") << target;
    }
    // The file exists and GET serves it, so the method alone causes the refusal.
    for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        HttpConnection connection("127.0.0.1", port());
        auto response = connection.request(requestText(method, "/a.txt"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "declined") << method;
    }
    EXPECT_EQ(get("/a%zz.txt").status, 400);
}

TEST_F(StaticFiles, HeadSendsTheHeadersOfGetWithoutTheBody) {
    // Both requests share one connection on purpose: 1000 body bytes sent after the HEAD would be
    // parsed as the start of the second answer.
    HttpConnection connection("127.0.0.1", port());
    auto head = connection.request(requestText("HEAD", "/pattern.bin", {"Range: bytes=0-9"}));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);  // ranges belong to GET
    EXPECT_EQ(head->header("Content-Length"), "1000");
    EXPECT_EQ(head->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(head->body, "");
    auto next = connection.request(requestText("GET", "/a.txt"));  // nothing stray in between
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "hello, world\n");
}

TEST_F(StaticFiles, ServesSingleByteRangesExactly) {
    const std::string content = pattern(1000);
    struct Case {
        std::string range;
        int status;
        std::string contentRange;  // empty: no such header
        std::string body;
    };
    // The last position is 999, so an end of 5000 is clamped to it, and a suffix of 10 starts at
    // 1000 - 10 = 990. A start at 1000 or a suffix of 0 selects nothing and gives 416. Several
    // ranges, a reversed range or an unknown unit are ignored, and the whole file comes with 200.
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, "bytes 0-99/1000", content.substr(0, 100)},
        {"bytes=500-500", 206, "bytes 500-500/1000", content.substr(500, 1)},
        {"bytes=990-5000", 206, "bytes 990-999/1000", content.substr(990)},
        {"bytes=995-", 206, "bytes 995-999/1000", content.substr(995)},
        {"bytes=-10", 206, "bytes 990-999/1000", content.substr(990)},
        {"bytes=-2000", 206, "bytes 0-999/1000", content},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=-0", 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", 200, "", content},
        {"bytes=9-3", 200, "", content},
        {"lines=1-2", 200, "", content},
    };
    // One connection for all cases, so a body longer or shorter than announced would also upset
    // the case after it.
    HttpConnection connection("127.0.0.1", port());
    for (const auto& c : cases) {
        auto response =
            connection.request(requestText("GET", "/pattern.bin", {"Range: " + c.range}));
        ASSERT_TRUE(response) << response.error() << " for " << c.range;
        EXPECT_EQ(response->status, c.status) << c.range;
        EXPECT_EQ(response->header("Content-Range").value_or(""), c.contentRange) << c.range;
        // Comparing inside EXPECT_TRUE keeps binary content out of the failure message.
        EXPECT_TRUE(response->body == c.body) << c.range;
        EXPECT_EQ(response->header("Content-Length"), std::to_string(c.body.size())) << c.range;
    }

    // An empty file has no byte 0, so even an open range from the start cannot be satisfied.
    auto empty = get("/empty.txt", {"Range: bytes=0-"});
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.header("Content-Range"), "bytes */0");

    // A block in the middle of a larger file, past the first pages.
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    // The range is 1048583 to 3145734, both ends included, which leaves 10 bytes of the file
    // unsent after it.
    const std::size_t first = 1024 * 1024 + 7;
    const std::size_t length = 2 * 1024 * 1024;
    auto block = get("/big.bin", {"Range: bytes=" + std::to_string(first) + "-" +
                                  std::to_string(first + length - 1)});
    EXPECT_EQ(block.status, 206);
    EXPECT_TRUE(block.body == big.substr(first, length));
}

TEST_F(StaticFiles, IfRangeAndIfModifiedSinceFollowTheFilesDate) {
    struct stat info {};
    ASSERT_EQ(::stat("pattern.bin", &info), 0);
    const std::string modified = http::formatHttpDate(info.st_mtime);
    // One second is the smallest difference an HTTP date can express.
    const std::string earlier = http::formatHttpDate(info.st_mtime - 1);
    const std::string later = http::formatHttpDate(info.st_mtime + 3600);

    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    // If-Range has to match the date exactly; otherwise Range is dropped, so even the range from
    // 5000 gives 200 and not 416. When If-None-Match is present, If-Modified-Since is not
    // considered, so a matching date does not lead to 304.
    const std::vector<Case> cases = {
        {{"Range: bytes=0-9", "If-Range: " + modified}, 206},
        {{"Range: bytes=0-9", "If-Range: " + earlier}, 200},
        {{"Range: bytes=0-9", "If-Range: \"an-etag\""}, 200},
        {{"Range: bytes=5000-", "If-Range: " + earlier}, 200},
        {{"If-Modified-Since: " + modified}, 304},
        // A date later than the clock cannot be when the client saw the file: ignored.
        {{"If-Modified-Since: " + later}, 200},
        {{"If-Modified-Since: " + earlier}, 200},
        {{"If-Modified-Since: not a date"}, 200},
        {{"If-Modified-Since: " + modified, "If-None-Match: \"x\""}, 200},
    };
    HttpConnection connection("127.0.0.1", port());
    for (const auto& c : cases) {
        auto response = connection.request(requestText("GET", "/pattern.bin", c.headers));
        ASSERT_TRUE(response) << response.error() << " for " << c.headers.back();
        EXPECT_EQ(response->status, c.status) << c.headers.back();
        if (c.status == 304) {
            EXPECT_EQ(response->header("Content-Length"), std::nullopt);
            EXPECT_EQ(response->header("Last-Modified"), modified);
            EXPECT_EQ(response->body, "");
        } else {
            EXPECT_EQ(response->body.size(), c.status == 200 ? 1000u : 10u);
        }
    }
}

// A file cut short while its body is on the way: the answer announced more bytes than there
// are, so the connection must end, or the client would wait for the rest (or take the next
// answer for it).
TEST_F(StaticFiles, AFileThatShrinksDuringItsDownloadEndsTheConnection) {
    // Far more than the socket buffers hold, so the server is still sending when it shrinks.
    const std::size_t size = 48 * 1024 * 1024;
    dir_->write("root/shrinking.bin", std::string(size, 's'));
    HttpConnection connection("127.0.0.1", port(), std::chrono::seconds(10));
    ASSERT_TRUE(connection.send(requestText("GET", "/shrinking.bin")));
    // Waiting for the headers ensures that the full length has been announced before the file is
    // cut.
    const std::string start = connection.readRaw(4096);
    ASSERT_NE(start.find("Content-Length: " + std::to_string(size)), std::string::npos) << start;
    ASSERT_EQ(::truncate("shrinking.bin", 1024), 0);
    EXPECT_TRUE(connection.waitForClose());
    std::filesystem::remove(root_ + "/shrinking.bin");
}

TEST_F(StaticFiles, EveryRequestSeesTheFileAsItIsNow) {
    // The versions have 13 and 22 characters, so a remembered length would cut the second one.
    // Both writes may fall within the same second, so the date alone cannot reveal the change.
    dir_->write("root/changing.txt", "first version");
    EXPECT_EQ(get("/changing.txt").body, "first version");
    dir_->write("root/changing.txt", "second, longer version");
    EXPECT_EQ(get("/changing.txt").body, "second, longer version");
    std::filesystem::remove(root_ + "/changing.txt");
    EXPECT_EQ(get("/changing.txt").body, "declined");
}

}  // namespace
}  // namespace kelm
