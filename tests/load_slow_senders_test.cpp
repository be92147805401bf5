// 200 clients that dribble a request header one byte at a time. In-process, with a short
// header deadline: each is dropped without an answer once its deadline has passed (and not
// before), while ordinary requests on other connections are answered. Against the real
// binary (whose deadline is 30 s): ordinary requests are answered while all 200 dribble, and
// the dribblers, finishing their headers within the deadline, are answered too.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/Server.hpp"
#include "tests/load_fixture.hpp"

namespace kelm::test::load {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlowSenders = 200;

// serve() on its own thread; the destructor shuts the listening sockets, which ends it.
class InProcessServer {
public:
    InProcessServer(http::Handler handler, http::ServerSettings settings) {
        auto listener = http::bindListener("127.0.0.1", 0);
        if (!listener) throw std::runtime_error(listener.error());
        listener_ = std::move(*listener);
        thread_ = std::thread([this, handler = std::move(handler), settings] {
            (void)http::serve(listener_, handler, settings);
        });
    }
    ~InProcessServer() {
        for (auto& socket : listener_.sockets) ::shutdown(socket.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.port; }

private:
    http::Listener listener_;
    std::thread thread_;
};

void helloHandler(const http::Request& request, http::Response& response) {
    response.setHeader("Content-Type", "text/plain");
    response.body = "hello " + request.target;
}

// Ordinary requests from a few threads; the number answered correctly.
int ordinaryRequests(int port, int threads, int perThread) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            auto connection = HttpConnection::open("127.0.0.1", port, kReplyTimeout);
            if (!connection) return;
            for (int i = 0; i < perThread; ++i) {
                const std::string target = "/plain/" + std::to_string(t) + "-" + std::to_string(i);
                auto response = connection->request(requestText("GET", target));
                if (response && response->status == 200 && response->body == "hello " + target) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    return answered.load();
}

TEST(LoadSlowSenders, EachDribblerIsDroppedAtItsHeaderDeadlineWhileOthersAreServed) {
    raiseDescriptorLimit(4096);
    http::ServerSettings settings;
    settings.headerTimeout = 1500ms;
    settings.idleTimeout = 60s;  // only the header deadline may end the dribblers
    InProcessServer server(helloHandler, settings);

    std::vector<HttpConnection> slow;
    std::vector<Clock::time_point> firstByte;
    for (int i = 0; i < kSlowSenders; ++i) {
        slow.emplace_back("127.0.0.1", server.port(), kReplyTimeout);
        firstByte.push_back(Clock::now());
        ASSERT_TRUE(slow.back().send("G"));
    }
    // The dribbler thread alone touches the connections and `dropped` until it is joined.
    std::vector<std::optional<Clock::time_point>> dropped(kSlowSenders);
    std::atomic<int> droppedCount{0};
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
        const std::string rest = "ET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (std::size_t step = 0; !stop && droppedCount < kSlowSenders; ++step) {
            const char byte = step < rest.size() ? rest[step] : 'a';
            for (int i = 0; i < kSlowSenders; ++i) {
                if (dropped[i]) continue;
                if (closedByPeer(slow[i])) {
                    dropped[i] = Clock::now();
                    ++droppedCount;
                    continue;
                }
                (void)slow[i].send(std::string_view(&byte, 1));
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    EXPECT_EQ(ordinaryRequests(server.port(), 4, 50), 200);

    // Bounded: every dribbler must be gone well after its deadline.
    EXPECT_TRUE(waitUntil([&] { return droppedCount == kSlowSenders; }, 60s));
    stop = true;
    dribbler.join();
    for (int i = 0; i < kSlowSenders; ++i) {
        ASSERT_TRUE(dropped[i]) << "dribbler " << i << " was never dropped";
        // The server's deadline runs from the first byte it received, after we sent it.
        EXPECT_GE(*dropped[i] - firstByte[i], settings.headerTimeout) << "dribbler " << i;
        // No answer came: the connection ends without a byte of a response.
        auto response = slow[i].read();
        EXPECT_FALSE(response) << "dribbler " << i << " got status " << response->status;
    }
}

TEST(LoadSlowSenders, OrdinaryRequestsAreAnsweredWhileTwoHundredDribble) {
    raiseDescriptorLimit(4096);
    TempDir root;
    const std::string content = patternContent(20000, 7);
    root.write("small.bin", content);
    KelmServer server({.webRoot = root.path()});

    std::vector<HttpConnection> slow;
    for (int i = 0; i < kSlowSenders; ++i) slow.emplace_back("127.0.0.1", server.port(), kReplyTimeout);
    const std::string header = "GET /small.bin HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> steps{0};
    std::atomic<int> failedSends{0};
    std::thread dribbler([&] {
        for (std::size_t step = 0; !stop; ++step) {
            const char byte = step < header.size() ? header[step] : 'a';
            for (HttpConnection& connection : slow) {
                if (!connection.send(std::string_view(&byte, 1))) ++failedSends;
            }
            steps = step + 1;
            std::this_thread::sleep_for(20ms);
        }
    });
    // Every dribbler's server thread is inside a header before the ordinary clients start.
    ASSERT_TRUE(waitUntil([&] { return steps >= 3; }, 30s));

    // Ordinary clients on fresh connections, whole files and ranges.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const int first = (t * 25 + i) * 100;
                auto connection = HttpConnection::open("127.0.0.1", server.port(), 10s);
                if (!connection) continue;
                auto whole = connection->request(requestText("GET", "/small.bin"));
                auto part = connection->request(requestText(
                    "GET", "/small.bin", {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + 99)}));
                if (whole && whole->status == 200 && whole->body == content && part &&
                    part->status == 206 && part->body == content.substr(static_cast<std::size_t>(first), 100)) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    stop = true;
    dribbler.join();
    EXPECT_EQ(answered.load(), 100);

    // All 200 were held open the whole time, and each is answered once its header is done
    // (far inside the 30 s deadline).
    EXPECT_EQ(failedSends.load(), 0);
    const std::string headerRest =
        header.substr(std::min(steps.load(), header.size())) + "\r\n\r\n";
    int served = 0;
    for (HttpConnection& connection : slow) {
        EXPECT_FALSE(closedByPeer(connection));
        auto response = connection.request(headerRest);
        if (response && response->status == 200 && response->body == content) ++served;
    }
    EXPECT_EQ(served, kSlowSenders);
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
