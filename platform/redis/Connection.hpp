// One blocking hiredis connection, as the pool holds it. Only Pool uses this type; a
// connection belongs to one thread at a time (the pool hands it to one borrower).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/redis/FlatReply.hpp"
#include "platform/redis/PoolSettings.hpp"
#include "platform/redis/Reply.hpp"
#include "platform/redis/TransportError.hpp"

struct redisContext;

namespace kelm::redis {

// A time limit of the connection ran out (connecting, or a read or write of a round trip).
// The pool words it with the command's limit before it reaches a caller.
class ConnectionTimedOut : public RedisTransportError {
public:
    using RedisTransportError::RedisTransportError;
};

class Connection {
public:
    // Connects within `connectLimit` (none: the system's own), with TCP_NODELAY and TCP
    // keep-alive; each read and write of a round trip then waits at most `replyLimit` (none: no
    // limit). Throws ConnectionTimedOut, or RedisTransportError ("invalid port N" for a port
    // outside 0..65535, before any attempt; otherwise hiredis's error text).
    static std::unique_ptr<Connection> open(const Endpoint& endpoint,
                                            std::optional<std::chrono::milliseconds> connectLimit,
                                            std::optional<std::chrono::milliseconds> replyLimit);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one command in argv form and reads its reply. `timeout` replaces the reply limit
    // for this round trip only. Throws ConnectionTimedOut or RedisTransportError; the
    // connection is then unusable (healthy() is false).
    Reply roundTrip(std::span<const std::string_view> argv,
                    std::optional<std::chrono::milliseconds> timeout);

    // The same, the reply read into one flat buffer (see FlatReply), or its array elements
    // handed to `sink` when one is given.
    FlatReply roundTripFlat(std::span<const std::string_view> argv,
                            std::optional<std::chrono::milliseconds> timeout,
                            ElementSink* sink = nullptr);

    // False once the context reports an error: such a connection must not be used again.
    bool healthy() const;

    // For a connection that has been idle: true when the server closed it or sent something
    // unasked (either way it can no longer carry a command and its reply).
    bool closedByPeer() const;

private:
    Connection(redisContext* context, std::optional<std::chrono::milliseconds> replyLimit);
    bool setReplyTimeout(std::optional<std::chrono::milliseconds> timeout);
    // Sends the command and reads its reply object, which `freeReply` frees on a failure.
    void* exchange(std::span<const std::string_view> argv,
                   std::optional<std::chrono::milliseconds> timeout, void (*freeReply)(void*));

    redisContext* context_;
    std::optional<std::chrono::milliseconds> replyLimit_;
    bool broken_ = false;
};

}  // namespace kelm::redis
