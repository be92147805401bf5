// The connection pool against a real redis-server: binary-safe argv commands, large replies,
// error replies as values, broken and killed connections dropped, the connection limit under
// many threads, the newest idle connection lent and the others closed, ports out of range,
// socket options, and the time limits of commands, of waiting for a connection and of
// connecting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/Pool.hpp"
#include "platform/redis/Readers.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/support/SilentListener.hpp"

namespace kelm::redis {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::SilentListener;

// Polls `done` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The number of lines of CLIENT LIST: the server's open client connections.
std::size_t clientCount(RedisServer& server) {
    const Reply list = server.client().command({"CLIENT", "LIST"});
    std::size_t lines = 0;
    for (char c : list.str()) lines += c == '\n';
    return lines;
}

long long infoField(RedisServer& server, std::string_view section, std::string_view field) {
    const Reply info = server.client().command({"INFO", section});
    const std::string_view text = info.str();
    const std::string prefix = std::string(field) + ":";
    const auto at = text.find(prefix);
    if (at == std::string_view::npos) return -1;
    return std::stoll(std::string(text.substr(at + prefix.size())));
}

Endpoint endpointOf(const RedisServer& server) { return Endpoint{"127.0.0.1", server.port()}; }

class RedisPoolTest : public ::testing::Test {
protected:
    RedisServer server;
};

TEST_F(RedisPoolTest, ArgvWordsRoundTripByteForByte) {
    Pool pool(endpointOf(server));
    using namespace std::string_literals;
    const std::vector<std::string> words{
        "with space", "quote\"and'apostrophe", "nul\0inside"s, "\0"s, "high\x80\xff\xc3\xa9", "line\r\nend",
        "back\\slash", "*3\r\n$3\r\nDEL", ""};
    for (const std::string& word : words) {
        SCOPED_TRACE(testing::PrintToString(word));
        const std::string key = "k:" + word;
        EXPECT_EQ(pool.command({"SET", key, word}).str(), "OK");
        const Reply got = pool.command({"GET", key});
        ASSERT_EQ(got.kind(), ReplyKind::Bulk);
        EXPECT_EQ(got.str(), word);
        const Reply keys = pool.command({"KEYS", "k:*"});
        const auto list = readBytesList(keys.view());
        ASSERT_TRUE(list);
        EXPECT_NE(std::find(list->begin(), list->end(), key), list->end());
    }
    EXPECT_EQ(pool.command({"DBSIZE"}).integer(), static_cast<long long>(words.size()));
}

TEST_F(RedisPoolTest, ALargeHashComesBackWhole) {
    Pool pool(endpointOf(server));
    constexpr std::size_t fields = 200000;
    std::vector<std::string> storage;
    storage.reserve(2 * fields);
    for (std::size_t i = 0; i < fields; ++i) {
        storage.push_back(std::to_string(i));
        storage.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    }
    std::vector<std::string_view> hset{"HSET", "big"};
    hset.insert(hset.end(), storage.begin(), storage.end());
    EXPECT_EQ(pool.command(hset).integer(), static_cast<long long>(fields));

    const Reply all = pool.command({"HGETALL", "big"});
    ASSERT_EQ(all.kind(), ReplyKind::Array);
    ASSERT_EQ(all.size(), 2 * fields);
    const auto pairs = readPairs(all.view());
    ASSERT_TRUE(pairs);
    std::vector<bool> seen(fields, false);
    for (const auto& [field, value] : *pairs) {
        const std::size_t index = std::stoul(std::string(field));
        ASSERT_LT(index, fields);
        EXPECT_EQ(value, std::string(40, static_cast<char>('a' + index % 26)));
        seen[index] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(fields));
}

TEST_F(RedisPoolTest, ErrorRepliesAreValuesAndKeepTheConnection) {
    Pool pool(endpointOf(server));
    ASSERT_EQ(pool.command({"HSET", "h", "f", "v"}).integer(), 1);
    const Reply wrongType = pool.command({"GET", "h"});
    EXPECT_EQ(wrongType.kind(), ReplyKind::Error);
    EXPECT_EQ(wrongType.str(), "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(pool.command({"NOSUCHCOMMAND", "x"}).kind(), ReplyKind::Error);
    EXPECT_EQ(pool.openConnections(), 1u);
    EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, AStoppedServerIsATransportFailureAndThePoolRecovers) {
    Pool pool(endpointOf(server));
    ASSERT_EQ(pool.command({"SET", "a", "1"}).str(), "OK");
    server.stop();
    try {
        pool.command({"GET", "a"});
        FAIL() << "a command to a stopped server returned";
    } catch (const RedisTransportError& failure) {
        EXPECT_STRNE(failure.what(), "");
    }
    EXPECT_EQ(pool.openConnections(), 0u);

    server.start();
    const Reply after = pool.command({"GET", "a"});
    EXPECT_EQ(after.kind(), ReplyKind::Nil);
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, IdleConnectionsToAServerThatRestartedAreNotUsed) {
    Pool pool(endpointOf(server));
    ASSERT_EQ(pool.command({"PING"}).str(), "PONG");
    server.stop();
    server.start();
    // The idle connection saw the old server close it: the pool opens a new one instead of
    // failing the first command after the restart.
    EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, AConnectionKilledByTheServerIsDropped) {
    Pool pool(endpointOf(server));
    ASSERT_EQ(pool.command({"PING"}).str(), "PONG");
    ASSERT_EQ(clientCount(server), 2u);
    EXPECT_EQ(server.client().command({"CLIENT", "KILL", "TYPE", "normal"}).integer(), 1);
    ASSERT_TRUE(eventually([&] { return clientCount(server) == 1; }));

    // Whether the close is noticed before the command or by it, at most one command fails and
    // the dead connection is never used again.
    int failures = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
            break;
        } catch (const RedisTransportError&) {
            ++failures;
        }
    }
    EXPECT_LE(failures, 1);
    EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
    EXPECT_EQ(pool.openConnections(), 1u);
    EXPECT_EQ(clientCount(server), 2u);
}

TEST_F(RedisPoolTest, AConnectionThatMissedItsReplyIsDropped) {
    // BLPOP on an empty list blocks this client for a second; each limit is far shorter.
    PoolSettings settings;
    settings.commandTimeout = 50ms;
    Pool pool(endpointOf(server), settings);
    Pool untimed(endpointOf(server));
    struct Case {
        const char* name;
        Pool& pool;
        std::function<std::string(std::initializer_list<std::string_view>)> send;
    };
    const std::vector<Case> cases{
        {"the pool's limit", pool,
         [&](std::initializer_list<std::string_view> argv) { return std::string(pool.command(argv).str()); }},
        {"the command's own limit", untimed,
         [&](std::initializer_list<std::string_view> argv) {
             return std::string(untimed.command(argv, 50ms).str());
         }},
        {"a flat reply", pool,
         [&](std::initializer_list<std::string_view> argv) {
             return std::string(pool.commandFlat(argv).str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.send({"BLPOP", "empty", "1"});
            ADD_FAILURE() << "a reply came";
        } catch (const RedisTransportError& failure) {
            EXPECT_STREQ(failure.what(), "timed out after 50 ms");
        }
        EXPECT_EQ(c.pool.openConnections(), 0u);
        // A late reply of the abandoned connection never shows up as the reply of another command.
        EXPECT_EQ(c.send({"ECHO", "next"}), "next");
        EXPECT_EQ(c.pool.openConnections(), 1u);
    }
}

TEST_F(RedisPoolTest, AWaitForAFreeConnectionEndsAtTheCommandLimit) {
    PoolSettings settings;
    settings.maxConnections = 1;
    settings.commandTimeout = 300ms;
    Pool pool(endpointOf(server), settings);
    std::thread holder([&] {
        EXPECT_EQ(pool.command({"BLPOP", "queue", "0"}, 60s).kind(), ReplyKind::Array);
    });
    ASSERT_TRUE(eventually([&] { return infoField(server, "clients", "blocked_clients") == 1; }));
    // The holder's list gets its element once the attempt below is over, or after 5 s at the
    // latest, so that a pool whose wait has no limit ends this test too.
    std::atomic<bool> attempted{false};
    std::thread releaser([&] {
        const auto latest = std::chrono::steady_clock::now() + 5s;
        while (!attempted && std::chrono::steady_clock::now() < latest) std::this_thread::sleep_for(5ms);
        server.client().command({"RPUSH", "queue", "x"});
    });

    const auto start = std::chrono::steady_clock::now();
    try {
        pool.command({"PING"});
        ADD_FAILURE() << "the only connection was lent twice, or the wait outlasted the hold";
    } catch (const RedisTransportError& failure) {
        EXPECT_STREQ(failure.what(), "timed out after 300 ms waiting for a connection");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    attempted = true;
    releaser.join();
    holder.join();
    EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, TheNewestIdleConnectionIsLentSoThatTheOthersAgeOut) {
    PoolSettings settings;
    settings.idleTimeout = std::chrono::duration<double>(0.3);
    Pool pool(endpointOf(server), settings);
    const long long first = pool.command({"CLIENT", "ID"}).integer();
    // While a BLPOP holds the first connection, a second one is opened, used and given back;
    // then the first comes back and is the newest idle one.
    std::thread holder([&] { EXPECT_EQ(pool.command({"BLPOP", "queue", "0"}).kind(), ReplyKind::Array); });
    ASSERT_TRUE(eventually([&] { return infoField(server, "clients", "blocked_clients") == 1; }));
    const long long second = pool.command({"CLIENT", "ID"}).integer();
    ASSERT_NE(second, first);
    server.client().command({"RPUSH", "queue", "x"});
    holder.join();
    ASSERT_EQ(pool.openConnections(), 2u);

    // A steady trickle of commands keeps using the newest: the other one idles out.
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(pool.command({"CLIENT", "ID"}).integer(), first);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, AtMostMaxConnectionsUnderManyThreads) {
    Pool pool(endpointOf(server));
    constexpr int threads = 100;
    const long long connectionsBefore = infoField(server, "stats", "total_connections_received");

    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int i = 0; i < threads; ++i) {
        clients.emplace_back([&] {
            // Each BLPOP holds its connection until the list gets an element.
            const Reply popped = pool.command({"BLPOP", "queue", "0"});
            EXPECT_EQ(popped.kind(), ReplyKind::Array);
            ++done;
        });
    }
    // The first 50 block in the server; the other 50 wait for one of their connections.
    ASSERT_TRUE(eventually([&] { return infoField(server, "clients", "blocked_clients") == 50; }));
    EXPECT_EQ(pool.openConnections(), 50u);
    EXPECT_EQ(done.load(), 0);

    std::vector<std::string> push{"RPUSH", "queue"};
    push.insert(push.end(), threads, "x");
    std::vector<std::string_view> pushWords(push.begin(), push.end());
    EXPECT_EQ(server.client().command(pushWords).integer(), threads);
    for (auto& client : clients) client.join();

    EXPECT_EQ(done.load(), threads);
    EXPECT_EQ(pool.openConnections(), 50u);
    EXPECT_EQ(infoField(server, "stats", "total_connections_received") - connectionsBefore, 50);
    EXPECT_EQ(clientCount(server), 51u);
}

TEST_F(RedisPoolTest, IdleConnectionsAreClosed) {
    PoolSettings settings;
    settings.idleTimeout = std::chrono::duration<double>(0.2);
    Pool pool(endpointOf(server), settings);
    ASSERT_EQ(pool.command({"PING"}).str(), "PONG");
    ASSERT_EQ(clientCount(server), 2u);
    EXPECT_TRUE(eventually([&] { return pool.openConnections() == 0; }));
    EXPECT_TRUE(eventually([&] { return clientCount(server) == 1; }));
    EXPECT_EQ(pool.command({"PING"}).str(), "PONG");
    EXPECT_EQ(pool.openConnections(), 1u);
}

TEST_F(RedisPoolTest, CreatingAPoolConnectsToNothing) {
    const long long before = infoField(server, "stats", "total_connections_received");
    {
        Pool pool(endpointOf(server));
        EXPECT_EQ(pool.openConnections(), 0u);
    }
    EXPECT_EQ(infoField(server, "stats", "total_connections_received"), before);
}

TEST_F(RedisPoolTest, APortOutsideTheRangeFailsWithoutConnecting) {
    const long long before = infoField(server, "stats", "total_connections_received");
    // The last one narrows to the server's own port in 32 bits.
    for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{70000},
                              (std::int64_t{1} << 32) + server.port()}) {
        SCOPED_TRACE(port);
        Pool pool(Endpoint{"127.0.0.1", port});
        try {
            pool.command({"PING"});
            FAIL() << "connected";
        } catch (const RedisTransportError& failure) {
            EXPECT_EQ(std::string(failure.what()), "invalid port " + std::to_string(port));
        }
        EXPECT_EQ(pool.openConnections(), 0u);
    }
    EXPECT_EQ(infoField(server, "stats", "total_connections_received"), before);
}

TEST_F(RedisPoolTest, ConnectionsUseNoDelayAndKeepAlive) {
    // The pool's sockets are found among this process's descriptors by their peer port.
    Pool pool(endpointOf(server));
    ASSERT_EQ(pool.command({"PING"}).str(), "PONG");
    struct Option {
        const char* name;
        int level;
        int option;
    };
    const std::vector<Option> options{{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY},
                                      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE}};
    int found = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) continue;
        for (const Option& option : options) {
            int on = 0;
            socklen_t optionLength = sizeof on;
            ASSERT_EQ(::getsockopt(fd, option.level, option.option, &on, &optionLength), 0);
            EXPECT_NE(on, 0) << option.name << " on descriptor " << fd;
        }
        ++found;
    }
    EXPECT_GE(found, 1);
}

TEST(RedisPoolPeerTest, AServerGoneInTheMiddleOfACommandRaisesNoSigpipe) {
    // The peer takes the first bytes of a command far larger than the socket buffers, then
    // closes: its end of stream and then its reset arrive while the write is still going, and
    // the next write fails with EPIPE, which raises SIGPIPE unless the pool keeps it away.
    SilentListener listener(16);
    std::thread peer([&] {
        const int accepted = listener.acceptOne();
        char byte = 0;
        ASSERT_EQ(::read(accepted, &byte, 1), 1);
        ::shutdown(accepted, SHUT_WR);
        ::close(accepted);
    });
    Pool pool(Endpoint{"127.0.0.1", listener.port()});
    const std::string huge(64 << 20, 'x');
    EXPECT_THROW(pool.command({"SET", "k", huge}), RedisTransportError);
    peer.join();
    EXPECT_EQ(pool.openConnections(), 0u);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RedisPoolTimeoutTest, AServerThatNeverAnswersFailsAfterTheReplyLimit) {
    SilentListener silent(16);
    PoolSettings settings;
    settings.connectTimeout = 5s;
    settings.commandTimeout = 200ms;
    Pool pool(Endpoint{"127.0.0.1", silent.port()}, settings);
    try {
        pool.command({"PING"});
        FAIL() << "a reply came";
    } catch (const RedisTransportError& failure) {
        EXPECT_STREQ(failure.what(), "timed out after 200 ms");
    }
    EXPECT_EQ(pool.openConnections(), 0u);

    Pool untimed(Endpoint{"127.0.0.1", silent.port()});
    try {
        untimed.command({"PING"}, 1s);
        FAIL() << "a reply came";
    } catch (const RedisTransportError& failure) {
        EXPECT_STREQ(failure.what(), "timed out after 1 s");
    }
    EXPECT_EQ(untimed.openConnections(), 0u);
}

TEST(RedisPoolTimeoutTest, AConnectThatNeverCompletesFailsAfterTheConnectOrCommandLimit) {
    SilentListener silent(0);
    if (!silent.fillBacklog()) GTEST_SKIP() << "the kernel completed every connection";
    struct Case {
        std::optional<std::chrono::milliseconds> connectTimeout;
        std::optional<std::chrono::milliseconds> commandTimeout;
        const char* message;
    };
    const std::vector<Case> cases{
        {200ms, 5s, "timed out after 200 ms"},
        {std::nullopt, 300ms, "timed out after 300 ms"},  // the command's limit covers connecting
        {5s, 250ms, "timed out after 250 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PoolSettings settings;
        settings.connectTimeout = c.connectTimeout;
        settings.commandTimeout = c.commandTimeout;
        Pool pool(Endpoint{"127.0.0.1", silent.port()}, settings);
        try {
            pool.command({"PING"});
            FAIL() << "connected";
        } catch (const RedisTransportError& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
        EXPECT_EQ(pool.openConnections(), 0u);
    }
}

}  // namespace
}  // namespace kelm::redis
