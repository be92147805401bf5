// Hostile requests against the real binary: garbage, oversized header lines, malformed and
// overlong percent-encodings, NUL bytes, ".." in every encoding, absolute and scheme-relative
// targets, thousands of ranges. Each gets a clear refusal (or, for a multi-range, the whole
// file), never a byte of the secret file kept next to the web root or of /etc/passwd, and the
// server keeps serving, also with the whole table sent from several threads at once.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

using namespace std::string_literals;

const std::string kSecret = "kelm-secret-5f3c2a91-never-served";
const std::string kIndex = "index content, fine to serve";

struct Hostile {
    std::string name;
    std::string raw;             // the bytes sent, a request or not
    std::set<int> statuses;      // what may come back
};

std::string get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return requestText("GET", target, headers);
}

std::string manyRanges(int count, int width) {
    std::string header = "Range: bytes=";
    for (int i = 0; i < count; ++i) {
        if (i > 0) header += ',';
        const std::string first = std::to_string(i * width);
        header += first + "-" + first;
    }
    return header;
}

std::vector<Hostile> hostileTable() {
    const std::set<int> notFound = {404};
    const std::set<int> bad = {400};
    // The metadata route answers a refused path itself, with status 200 and ok false.
    const std::set<int> refusedByRoute = {200, 404};
    std::vector<Hostile> table = {
        {"garbage", "\x01\x02\xff\xfe garbage \x7f\r\n\r\n"s, bad},
        {"binary zeros", std::string(64, '\0') + "\r\n\r\n", bad},
        {"no method", " / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", {505}},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", bad},
        {"negative length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad},
        {"two lengths", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad},
        {"1 MiB header line", get("/index.txt", {"X-Big: " + std::string(1 << 20, 'a')}), {431}},
        {"1 MiB target", get("/" + std::string(1 << 20, 'a')), {414, 431}},
        {"percent without digits", get("/%zz"), bad},
        {"percent at the end", get("/index.txt%"), bad},
        {"percent with one digit", get("/index.txt%4"), bad},
        {"percent with a sign", get("/%+1index.txt"), bad},
        {"overlong dot dot", get("/%c0%ae%c0%ae/secret.txt"), notFound},
        {"overlong three-byte dots", get("/%e0%80%ae%e0%80%ae/secret.txt"), notFound},
        {"overlong slash", get("/..%c0%afsecret.txt"), notFound},
        {"encoded NUL", get("/index.txt%00.png"), notFound},
        {"raw NUL in the target", "GET /index.txt\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, bad},
        {"dot dot", get("/../secret.txt"), notFound},
        {"dot dot below a folder", get("/sub/../../secret.txt"), notFound},
        {"encoded dot dot", get("/%2e%2e/secret.txt"), notFound},
        {"mixed case dot dot", get("/%2E%2e/secret.txt"), notFound},
        {"dot dot encoded slash", get("/..%2fsecret.txt"), notFound},
        {"half encoded dot dot", get("/%2e./secret.txt"), notFound},
        {"other half encoded", get("/.%2e/secret.txt"), notFound},
        {"fully encoded", get("/%2e%2e%2fsecret.txt"), notFound},
        {"double encoded", get("/%252e%252e/secret.txt"), notFound},
        {"double encoded slash", get("/%252e%252e%252fsecret.txt"), notFound},
        {"backslash", get("/..\\secret.txt"), notFound},
        {"encoded backslash", get("/..%5csecret.txt"), notFound},
        {"sibling with the root's prefix", get("/../www-secret.txt"), notFound},
        {"dot dot in the query only", get("/index.txt?../../secret.txt"), {200}},
        {"absolute form", get("http://host/../secret.txt"), notFound},
        {"absolute form inside", get("http://host/index.txt"), {200}},
        {"asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"scheme relative", get("//etc/passwd"), notFound},
        {"encoded leading slash", get("/%2Fetc/passwd"), notFound},
        {"metadata dot dot", get("/kelm/../secret.txt"), refusedByRoute},
        {"metadata encoded dot dot", get("/kelm/%2e%2e/secret.txt"), refusedByRoute},
        {"metadata absolute", get("/kelm//etc/passwd"), refusedByRoute},
        {"echo dot dot", get("/test-kelm/%2e%2e/secret.txt"), refusedByRoute},
        {"other method", "DELETE /index.txt HTTP/1.1\r\nHost: x\r\n\r\n", notFound},
        {"thousands of ranges", get("/index.txt", {manyRanges(5000, 7)}), {431}},
        {"a thousand ranges within the header limit", get("/index.txt", {manyRanges(1000, 1)}), {200}},
    };
    return table;
}

class LoadHostile : public ::testing::Test {
protected:
    void SetUp() override {
        base_.write("secret.txt", kSecret);
        base_.write("www-secret.txt", kSecret);
        base_.write("www/index.txt", kIndex);
        base_.write("www/sub/file.txt", "sub file");
        redis_ = std::make_unique<RedisServer>();
        server_ = std::make_unique<KelmServer>(KelmServerOptions{
            .webRoot = base_.path() + "/www", .redisPort = redis_->port(), .env = {"BLOCK_SIZE=7"}});
    }

    // Sends one hostile request on a fresh connection; empty when the answer is acceptable.
    std::string verdict(const Hostile& hostile) {
        auto connection = HttpConnection::open("127.0.0.1", server_->port(), kReplyTimeout);
        if (!connection) return "cannot connect: " + connection.error();
        // The server may refuse and close before all of a large request is sent.
        (void)connection->send(hostile.raw);
        auto response = connection->read(hostile.raw.starts_with("HEAD"));
        if (!response) return "no answer: " + response.error();
        const std::string& body = response->body;
        if (body.find(kSecret) != std::string::npos) return "served the secret";
        if (body.find("root:x:0:0") != std::string::npos) return "served /etc/passwd";
        if (!hostile.statuses.contains(response->status)) {
            return "status " + std::to_string(response->status) + ": " + body.substr(0, 200);
        }
        if (response->status == 200 && hostile.raw.find("/index.txt") != std::string::npos &&
            body != kIndex) {
            return "a wrong body for the index";
        }
        return {};
    }

    void expectStillServing() {
        auto response = tryGet(server_->port(), "/index.txt");
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, kIndex);
        EXPECT_TRUE(server_->process().running());
    }

    TempDir base_;
    std::unique_ptr<RedisServer> redis_;
    std::unique_ptr<KelmServer> server_;
};

TEST_F(LoadHostile, EachHostileRequestIsRefusedAndNothingOutsideTheRootIsServed) {
    // Every absolute spelling of the secret's path, too.
    std::vector<Hostile> table = hostileTable();
    for (const std::string prefix : {"/", "//", "/%2F", "/kelm/", "/kelm//"}) {
        const std::string path = base_.path() + "/secret.txt";
        table.push_back({"absolute path " + prefix, get(prefix + path.substr(1)), {200, 404}});
    }
    for (const Hostile& hostile : table) {
        EXPECT_EQ(verdict(hostile), "") << hostile.name;
    }
    expectStillServing();
}

// Framing and protocol corners: the bytes sent on one connection, the statuses of the answers
// that must come back, in order, and then either the close (nothing more is answered, a
// smuggled request included) or the connection still serving.
struct Corner {
    std::string name;
    std::string raw;
    std::vector<int> statuses;
    bool closes;
    std::string lastBodyHolds = {};
};

std::vector<Corner> cornerTable() {
    const std::string index = get("/index.txt");
    auto withFields = [](const std::string& requestLine, const std::string& fields) {
        return requestLine + "\r\nHost: x\r\n" + fields + "\r\n";
    };
    const std::string getIndex = "GET /index.txt HTTP/1.1";
    std::string nineEmptyLines;
    for (int i = 0; i < 9; ++i) nineEmptyLines += "\r\n";
    return {
        // Empty lines before a request line: a few are allowed, more end the connection. (The
        // first row, like the one of a final chunked coding below, shows what must still work.)
        {"eight empty lines", "\r\n\r\n\r\n\r\n\n\n\n\n" + index, {200}, false, kIndex},
        {"nine empty lines", nineEmptyLines + index, {}, true},
        // A Transfer-Encoding that does not end in chunked leaves the body's length unknown:
        // what follows must not be taken for a request of its own.
        {"gzip coding", withFields(getIndex, "Transfer-Encoding: gzip\r\n") + index, {400}, true},
        {"identity coding", withFields(getIndex, "Transfer-Encoding: identity\r\n") + index,
         {400}, true},
        {"chunked, then gzip", withFields(getIndex, "Transfer-Encoding: chunked, gzip\r\n") + index,
         {400}, true},
        {"gzip coding on a POST",
         withFields("POST /index.txt HTTP/1.1", "Transfer-Encoding: gzip\r\n") + index, {400},
         true},
        {"gzip coding, then a length",
         withFields(getIndex, "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n") + index, {400},
         true},
        {"chunked last is framed as chunked",
         withFields("POST /index.txt HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") +
             "3\r\nabc\r\n0\r\n\r\n" + index,
         {404, 200}, false, kIndex},
        {"HTTP/1.0 with a coding",
         withFields("GET /index.txt HTTP/1.0",
                    "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
         {200}, true, kIndex},
        // Versions: a higher minor of HTTP/1 is served as 1.1; another major is not served.
        {"HTTP/1.2", withFields("GET /index.txt HTTP/1.2", ""), {200}, false, kIndex},
        {"HTTP/2.0", withFields("GET /index.txt HTTP/2.0", ""), {505}, true},
        {"HTTP/3.1", withFields("GET /index.txt HTTP/3.1", ""), {505}, true},
        // Absolute-form targets name their path and query.
        {"absolute form with a port", get("http://127.0.0.1:8082/index.txt"), {200}, false, kIndex},
        {"absolute form, https in capitals, with a query", get("HTTPS://host/index.txt?x=1"), {200},
         false, kIndex},
        {"absolute form without a path", get("http://host"), {404}, false},
        // Conditions: a date in the future is no date; "*" matches any existing file.
        {"If-Modified-Since in the future",
         get("/index.txt", {"If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT"}), {200}, false,
         kIndex},
        {"If-None-Match any", get("/index.txt", {"If-None-Match: *"}), {304}, false},
        {"If-None-Match any on HEAD", requestText("HEAD", "/index.txt", {"If-None-Match: *"}),
         {304}, false},
        // A decoded NUL does not end the path the routes see.
        {"NUL before a route's prefix", get("/x%00%0A/kelm/a.bin"), {200}, false, "\"ok\""},
    };
}

TEST_F(LoadHostile, FramingAndProtocolCornersAreAnsweredAsTheyMustBe) {
    for (const Corner& corner : cornerTable()) {
        auto connection = HttpConnection::open("127.0.0.1", server_->port(), 10s);
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_TRUE(connection->send(corner.raw)) << corner.name;
        std::vector<int> statuses;
        std::string lastBody;
        for (std::size_t i = 0; i < corner.statuses.size(); ++i) {
            auto response = connection->read(corner.raw.starts_with("HEAD"));
            if (!response) break;
            statuses.push_back(response->status);
            lastBody = response->body;
        }
        EXPECT_EQ(statuses, corner.statuses) << corner.name;
        EXPECT_NE(lastBody.find(corner.lastBodyHolds), std::string::npos)
            << corner.name << ": " << lastBody;
        if (corner.closes) {
            auto more = connection->read();
            if (more) {
                ADD_FAILURE() << corner.name << ": also answered " << more->status;
            } else {
                EXPECT_NE(more.error().find("closed"), std::string::npos) << corner.name;
            }
        } else {
            auto next = connection->request(get("/index.txt"));
            if (next) {
                EXPECT_EQ(next->body, kIndex) << corner.name;
            } else {
                ADD_FAILURE() << corner.name << ": no longer serving: " << next.error();
            }
        }
    }
    expectStillServing();
}

TEST_F(LoadHostile, TheTableFromEightThreadsAtOnceLeavesTheServerServing) {
    const std::vector<Hostile> table = hostileTable();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                for (const Hostile& hostile : table) {
                    if (!verdict(hostile).empty()) ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    expectStillServing();
}

TEST_F(LoadHostile, RandomBytesEachGetABadRequest) {
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<char>(state >> 24);
    };
    for (int i = 0; i < 300; ++i) {
        std::string raw;
        // A first byte that begins no method, then anything, then the end of a header.
        raw += static_cast<char>(0x80 | next());
        for (int n = 0; n < 1 + i % 200; ++n) raw += next();
        raw += "\r\n\r\n";
        EXPECT_EQ(verdict({"random", raw, {400}}), "") << "input " << i;
    }
    expectStillServing();
}

}  // namespace
}  // namespace kelm::test::load
