// The HTTP/1.1 server in-process: keep-alive and pipelining, HTTP/1.0 and Connection: close,
// framing, the deadlines, bad and oversized requests, a failing handler, file bodies while a
// peer vanishes, and the listening sockets of every host preference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/Server.hpp"
#include "tests/support/HttpClient.hpp"
#include "tests/support/Process.hpp"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::requestText;

// serve() on a thread of its own; the destructor shuts the listening sockets, which ends the
// accept loop. Handlers must only use what outlives the connections (they may outlive this).
class TestServer {
public:
    // Binding happens on the constructing thread, so a failure throws inside the test, and the
    // port is known before any client connects.
    explicit TestServer(http::Handler handler, http::ServerSettings settings = {},
                        std::string host = "127.0.0.1") {
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
        // port() returns the chosen one.
        auto listener = http::bindListener(host, 0);
        if (!listener) throw std::runtime_error(listener.error());
        listener_ = std::move(*listener);
        // The thread reaches listener_ and failure_ through this. thread_ is declared after both,
        // so they are constructed before it can start, and the destructor joins it before they go
        // away.
        thread_ = std::thread([this, handler = std::move(handler), settings] {
            failure_ = http::serve(listener_, handler, settings);
        });
    }
    ~TestServer() {
        // This must come before the join, which would otherwise wait for ever. shutdown wakes the
        // accept loop but leaves the descriptors open, so their numbers cannot be reused while the
        // thread still holds them.
        for (auto& socket : listener_.sockets) ::shutdown(socket.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.port; }

private:
    http::Listener listener_;
    std::string failure_;
    std::thread thread_;
};

// Answers with the method, target and body of the request; some targets ask for more.
void echoHandler(const http::Request& request, http::Response& response) {
    if (request.target == "/throw") throw std::runtime_error("secret detail /etc/shadow");
    if (request.target == "/not-modified") {
        // A 304 carries no body, so the handler returns before it would set one.
        response.status = 304;
        return;
    }
    if (request.target == "/close") response.close = true;
    response.setHeader("Content-Type", "text/plain");
    response.setHeader("Content-Length", "999");  // framing is the server's, not ours
    response.body = request.method + " " + request.target + " [" + request.body + "]";
}

HttpConnection connect(int port) { return HttpConnection("127.0.0.1", port); }

TEST(HttpServer, AnswersSeveralAndPipelinedRequestsOnOneConnectionInOrder) {
    TestServer server(echoHandler);
    // All requests of this test share one connection. A body framed one byte too long or too short
    // would spoil the answer after it.
    auto connection = connect(server.port());
    for (int i = 0; i < 3; ++i) {
        auto response = connection.request(requestText("GET", "/one/" + std::to_string(i)));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "GET /one/" + std::to_string(i) + " []");
        // The handler asked for 999. The true size, present exactly once, shows that the server
        // replaced that header and did not add a second.
        EXPECT_EQ(response->header("Content-Length"), std::to_string(response->body.size()));
        EXPECT_EQ(response->headerCount("Content-Length"), 1u);
        // HTTP/1.1 connections stay open by default, so the server has nothing to announce.
        EXPECT_EQ(response->header("Connection"), std::nullopt);
    }

    // One send holding a GET, a HEAD, a POST with a body, a chunked POST and a 304.
    std::string pipeline = requestText("GET", "/p1") + requestText("HEAD", "/p2") +
                           requestText("POST", "/p3", {}, "abc") +
                           "POST /p4 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n" +
                           requestText("GET", "/not-modified") + requestText("GET", "/p6");
    // With everything in one send, a read by the server may already hold bytes of later requests.
    // They must be kept for the next round, not dropped.
    ASSERT_TRUE(connection.send(pipeline));
    auto first = connection.read();
    // The argument marks an answer to HEAD. Its Content-Length is 11, the size of "HEAD /p2 []",
    // but no body follows; without the mark the client would take the next answer's first bytes as
    // the body.
    auto head = connection.read(true);
    auto post = connection.read();
    auto chunked = connection.read();
    auto notModified = connection.read();
    auto last = connection.read();
    // All six are checked before the first is dereferenced below.
    ASSERT_TRUE(first && head && post && chunked && notModified && last);
    EXPECT_EQ(first->body, "GET /p1 []");
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("HEAD /p2 []").size()));
    EXPECT_EQ(post->body, "POST /p3 [abc]");
    // The chunks of 3 and 2 bytes arrive at the handler joined, as the five bytes "xyz12".
    EXPECT_EQ(chunked->body, "POST /p4 [xyz12]");
    EXPECT_EQ(notModified->status, 304);
    EXPECT_EQ(notModified->header("Content-Length"), std::nullopt);
    EXPECT_EQ(last->body, "GET /p6 []");
}

TEST(HttpServer, ClosesForHttp10UnlessKeepAliveAndForConnectionClose) {
    // The server drains what the client still sends for a minute after such an answer; the
    // client must learn of the close at its answer's end all the same, not after the drain.
    http::ServerSettings settings;
    settings.lingerTimeout = 60s;
    TestServer server(echoHandler, settings);
    {
        auto connection = connect(server.port());
        auto response = connection.request("GET /a HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "GET /a []");
        EXPECT_EQ(response->header("Connection"), "close");
        // Ten seconds is well under the 60 of the drain, so this wait succeeds only if the close
        // is signalled first.
        EXPECT_TRUE(connection.waitForClose(10s));
    }
    {
        auto connection = connect(server.port());
        // The second round is the real check: it can only be answered if the connection stayed
        // open after the first.
        for (int i = 0; i < 2; ++i) {
            auto response = connection.request("GET /b HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->header("Connection"), "keep-alive");
        }
    }
    for (std::string request : {requestText("GET", "/c", {"Connection: close"}),
                                requestText("GET", "/close")}) {
        auto connection = connect(server.port());
        auto response = connection.request(request + requestText("GET", "/never"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->header("Connection"), "close");
        // The pipelined /never is not answered.
        EXPECT_TRUE(connection.waitForClose(10s)) << request;
    }
}

TEST(HttpServer, AFailingHandlerGivesAFixed500AndClosesTheConnection) {
    TestServer server(echoHandler);
    auto connection = connect(server.port());
    // The second request travels in the same send, so the server may hold it already when the
    // handler throws. It must still close without answering it.
    auto response = connection.request(requestText("GET", "/throw") + requestText("GET", "/x"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 500);
    // The fixed text matters as much as the status: the exception's message must not reach the
    // client.
    EXPECT_EQ(response->body, "Internal Server Error");
    EXPECT_TRUE(connection.waitForClose());
    // The server goes on serving others.
    EXPECT_EQ(test::get(server.port(), "/after").body, "GET /after []");
}

TEST(HttpServer, BadAndOversizedRequestsAreAnsweredAndClosed) {
    http::ServerSettings settings;
    // The small limit lets the last case exceed it with a declared length of 5000.
    settings.maxBodyBytes = 1000;
    TestServer server(echoHandler, settings);
    struct Case {
        std::string request;
        int status;
    };
    // Two different Content-Length values leave the end of the body unclear, so the request is
    // refused and neither value is picked. The 9000 bytes give 431 whether they sit in a header or
    // in the request line. The 413 case sends no body at all, so the answer has to come from the
    // declared length alone.
    const std::vector<Case> cases = {
        {"\x01\x02garbage\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"GET / FTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        auto connection = connect(server.port());
        auto response = connection.request(c.request);
        ASSERT_TRUE(response) << response.error() << " for " << c.request.substr(0, 40);
        EXPECT_EQ(response->status, c.status) << c.request.substr(0, 40);
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
    TestServer server(echoHandler);
    auto connection = connect(server.port());
    // The client holds back its four body bytes. If the server waited for them before sending the
    // 100, both sides would wait.
    ASSERT_TRUE(connection.send(
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer has no body, and the final answer follows it as a separate message on the
    // same connection.
    auto interim = connection.read();
    ASSERT_TRUE(interim) << interim.error();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.send("data"));
    auto response = connection.read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "POST /up [data]");
}

TEST(HttpServer, ClosesAnIdleConnection) {
    http::ServerSettings settings;
    // The limit is short and the waits below are long, so a slow machine does not fail the test.
    settings.idleTimeout = 200ms;
    TestServer server(echoHandler, settings);
    // Two kinds of idleness are covered: a connection that never sent a byte, and one that falls
    // silent after a complete answer.
    auto silent = connect(server.port());
    EXPECT_TRUE(silent.waitForClose(10s));

    auto used = connect(server.port());
    ASSERT_TRUE(used.request(requestText("GET", "/once")));
    EXPECT_TRUE(used.waitForClose(10s));
}

TEST(HttpServer, DropsARequestWhoseHeaderIsNotCompleteInTime) {
    http::ServerSettings settings;
    settings.headerTimeout = 300ms;  // the idle time-out stays long: only the deadline can act
    TestServer server(echoHandler, settings);

    auto stalled = connect(server.port());
    // The empty line that ends the header is missing, so the request never becomes complete.
    ASSERT_TRUE(stalled.send("GET /slow HTTP/1.1\r\nHost: x\r\n"));
    auto response = stalled.read();
    EXPECT_FALSE(response);  // closed without an answer
    // The text tells a close by the server apart from the client giving up by itself.
    EXPECT_NE(response.error().find("closed"), std::string::npos) << response.error();

    // The deadline runs from the first byte, an empty line before the request line included:
    // a request that ends 1.4 s after its empty line is dropped, though it ends 0.7 s after
    // its request line began.
    {
        http::ServerSettings fromFirstByte;
        fromFirstByte.headerTimeout = 1s;
        TestServer lineServer(echoHandler, fromFirstByte);
        auto early = connect(lineServer.port());
        ASSERT_TRUE(early.send("\r\n"));
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(early.send("GET /late HTTP/1.1\r\n"));
        std::this_thread::sleep_for(700ms);
        (void)early.send("Host: x\r\n\r\n");  // may find the connection gone
        auto late = early.read();
        EXPECT_FALSE(late) << "answered " << late->status;
    }

    // A sender that trickles bytes makes progress but still meets the deadline.
    auto trickling = connect(server.port());
    ASSERT_TRUE(trickling.send("GET /slow HTTP/1.1\r\n"));
    bool closed = false;
    // Each round sends one byte and waits up to 50 ms, so the loop lasts about 10 seconds at most,
    // while the 300 ms deadline should end it after a few rounds. A timer that restarted with each
    // byte would not fire here. A failed send counts as closed too.
    for (int i = 0; i < 200 && !closed; ++i) {
        closed = !trickling.send("X") || trickling.waitForClose(50ms);
    }
    EXPECT_TRUE(closed);
}

// A file body that one client abandons half-way while another reads all of it.
TEST(HttpServer, APeerThatVanishesMidDownloadDoesNotDisturbAnother) {
    test::TempDir dir;
    std::string content(16 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power-of-two buffer size. A
    // block that is sent twice, skipped or misplaced therefore changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    const std::string path = dir.write("big.bin", content);
    TestServer server([path](const http::Request& request, http::Response& response) {
        // Every request opens the file anew and the response owns the descriptor, so the two
        // downloads share neither a file position nor a lifetime.
        response.file = http::FileBody{io::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0,
                                       16 * 1024 * 1024};
        // The body is left out for HEAD while the file stays set, so the server can still announce
        // its length, as checked below.
        if (request.method == "HEAD") response.omitBody = true;
    });

    auto quitter = connect(server.port());
    auto keeper = connect(server.port());
    ASSERT_TRUE(quitter.send(requestText("GET", "/big.bin")));
    ASSERT_TRUE(keeper.send(requestText("GET", "/big.bin")));
    // Only a small part of the 16 MiB is read, so the server normally still has most of the file
    // to send when this client leaves.
    EXPECT_EQ(quitter.readRaw(100000).size(), 100000u);
    quitter.close();  // unread data: the kernel resets the connection

    auto response = keeper.read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body.size(), content.size());
    // EXPECT_TRUE with a comparison keeps a failure from printing two strings of 16 MiB.
    EXPECT_TRUE(response->body == content);
    auto head = keeper.request(requestText("HEAD", "/big.bin"));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->header("Content-Length"), std::to_string(content.size()));
    // The same connection is used once more, which shows that the large body and the HEAD answer
    // were framed correctly.
    EXPECT_EQ(keeper.request(requestText("GET", "/again"))->body.size(), content.size());
}

// Creating an IPv6 socket can succeed where no ::1 address is configured, so the check also binds
// to it. The zeroed address leaves the port at 0, which asks for any free one.
bool ipv6LoopbackAvailable() {
    io::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A refused connection and a wrong answer both give false, so callers learn only whether the echo
// server is reached at that address.
bool answers(const std::string& host, int port) {
    auto connection = HttpConnection::open(host, port, 5s);
    if (!connection) return false;
    auto response = connection->request(requestText("GET", "/ping"));
    return response && response->body == "GET /ping []";
}

TEST(HttpListener, BindsEachHostPreferenceToTheRightAddresses) {
    const bool v6 = ipv6LoopbackAvailable();
    struct Case {
        std::string host;
        bool ipv4;
        bool ipv6;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, false}, {"::1", false, true}, {"*4", true, false},
        {"!4", true, false},        {"!6", false, true},  {"*6", true, true},
        {"*", true, true},          {"::", true, true},   {"localhost", true, false},
        // Every spelling of the IPv6 wildcard is the wildcard; an IPv4-mapped address is
        // reached by IPv4 clients.
        {"::0", true, true},        {"0::0", true, true}, {"0:0:0:0:0:0:0:0", true, true},
        {"::ffff:127.0.0.1", true, false},
    };
    for (const auto& c : cases) {
        // Without IPv6, rows that cannot be bound are left out: those for IPv6 alone, and the
        // IPv4-mapped address, which needs an IPv6 socket. Wildcard rows still run, with only
        // their IPv4 side checked.
        if (!v6 && ((c.ipv6 && !c.ipv4) || c.host.starts_with("::ffff:"))) continue;
        TestServer server(echoHandler, {}, c.host);
        ASSERT_GT(server.port(), 0) << c.host;
        EXPECT_EQ(answers("127.0.0.1", server.port()), c.ipv4) << c.host;
        // What localhost resolves to depends on the machine, so only its IPv4 side is checked.
        if (v6 && c.host != "localhost") {
            EXPECT_EQ(answers("::1", server.port()), c.ipv6) << c.host;
        }
    }
}

TEST(HttpListener, ReportsPortsInUseOutOfRangeAndUnknownHosts) {
    // taken must stay in scope, because its open sockets are what keeps the port in use for the
    // second attempt.
    auto taken = http::bindListener("127.0.0.1", 0);
    ASSERT_TRUE(taken) << taken.error();
    const std::string port = std::to_string(taken->port);
    auto again = http::bindListener("127.0.0.1", taken->port);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("127.0.0.1"), std::string::npos) << again.error();
    EXPECT_NE(again.error().find(port), std::string::npos) << again.error();
    EXPECT_NE(again.error().find("Address already in use"), std::string::npos) << again.error();

    // The port is passed as a 64-bit number and must be checked before it is narrowed. 4294967296
    // + 8080 would become a valid 8080 in 32 bits, and 65536 would become 0 in 16 bits, which
    // means any free port.
    for (std::int64_t bad : {70000LL, -1LL, 65536LL, 4294967296LL + 8080}) {
        auto result = http::bindListener("127.0.0.1", bad);
        ASSERT_FALSE(result) << bad;
        // The message must show the number as it was given, not a narrowed one.
        EXPECT_NE(result.error().find(std::to_string(bad)), std::string::npos) << result.error();
    }

    // The top-level name "invalid" is reserved and never resolves in public DNS, so the lookup
    // fails without depending on a real host.
    auto unknown = http::bindListener("no-such-host.invalid", 8080);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("no-such-host.invalid:8080"), std::string::npos)
        << unknown.error();
}

}  // namespace
}  // namespace kelm
