// Hundreds of clients that vanish in the middle of a download (after part of the body, right
// after the request, inside the request header, with a reset, after a half close, with
// pipelined requests queued): once they are gone, the server holds no more threads and
// descriptors than before, and it still serves.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/load_fixture.hpp"

namespace kelm::test::load {
namespace {

constexpr int kWaves = 5;
constexpr int kClientsPerWave = 100;
constexpr std::size_t kBigSize = 32 * 1024 * 1024;  // far more than the socket buffers hold

void resetOnClose(HttpConnection& connection) {
    const linger abortive{1, 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Starts the way of leaving of client `i`; the caller then closes the connection.
void misbehave(HttpConnection& connection, int i) {
    const std::string getBig = requestText("GET", "/big.bin");
    switch (i % 6) {
        case 0:  // part of the body, then a close with unread data (a reset)
            (void)connection.send(getBig);
            (void)connection.readRaw(1000);
            break;
        case 1:  // the request, then gone without reading
            (void)connection.send(getBig);
            break;
        case 2:  // half a request header
            (void)connection.send("GET /big.bin HTTP/1.1\r\nHo");
            break;
        case 3:  // a long range, the response head only, then an abortive close
            (void)connection.send(requestText("GET", "/big.bin", {"Range: bytes=1000-20000000"}));
            (void)connection.readRaw(200);
            resetOnClose(connection);
            break;
        case 4:  // 100 KB of the body, then a half close before the close
            (void)connection.send(getBig);
            (void)connection.readRaw(100 * 1024);
            ::shutdown(connection.fd(), SHUT_WR);
            break;
        default:  // three pipelined downloads queued behind each other
            (void)connection.send(getBig + getBig + requestText("HEAD", "/big.bin"));
            (void)connection.readRaw(5000);
            break;
    }
}

TEST(LoadDisconnects, ClientsLeavingMidDownloadLeakNoThreadOrDescriptor) {
    raiseDescriptorLimit(4096);
    TempDir root;
    root.write("big.bin", patternContent(kBigSize, 3));
    root.write("small.txt", "still here");
    KelmServer server({.webRoot = root.path()});
    const pid_t pid = server.process().pid();

    // The baseline after one ordinary request has come and gone.
    auto warmUp = tryGet(server.port(), "/small.txt");
    ASSERT_TRUE(warmUp && warmUp->status == 200);
    int baseThreads = 0;
    int baseDescriptors = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            baseThreads = threadCount(pid);
            baseDescriptors = descriptorCount(pid);
            std::this_thread::sleep_for(100ms);
            return baseThreads == threadCount(pid) && baseDescriptors == descriptorCount(pid);
        },
        30s));
    ASSERT_GT(baseThreads, 0);
    ASSERT_GT(baseDescriptors, 0);

    int peakThreads = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<HttpConnection> clients;
        for (int i = 0; i < kClientsPerWave; ++i) {
            clients.emplace_back("127.0.0.1", server.port(), 10s);
            misbehave(clients.back(), i + wave);
        }
        peakThreads = std::max(peakThreads, threadCount(pid));
        clients.clear();  // every one of them leaves now
    }
    // The clients were served concurrently, each on a thread of its own.
    EXPECT_GT(peakThreads, baseThreads + kClientsPerWave / 2);

    // Bounded settle time: a connection thread ends once its peer's close is seen.
    const bool settled = waitUntil(
        [&] { return threadCount(pid) == baseThreads && descriptorCount(pid) == baseDescriptors; },
        60s, 50ms);
    EXPECT_TRUE(settled) << "threads " << threadCount(pid) << " (before " << baseThreads
                         << "), descriptors " << descriptorCount(pid) << " (before "
                         << baseDescriptors << ")";

    auto after = tryGet(server.port(), "/small.txt");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "still here");
    auto whole = tryGet(server.port(), "/big.bin");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), kBigSize);
}

}  // namespace
}  // namespace kelm::test::load
