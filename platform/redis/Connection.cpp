#include "platform/redis/Connection.hpp"

#include "platform/redis/FlatReply.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelm::redis {
namespace {

timeval toTimeval(std::optional<std::chrono::milliseconds> timeout) {
    // A zero timeval means "no limit" to SO_RCVTIMEO/SO_SNDTIMEO.
    if (!timeout || timeout->count() <= 0) return timeval{0, 0};
    const auto ms = timeout->count();
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// hiredis writes with write(2), which raises SIGPIPE when the server has gone; that must
// not end the process of a caller that left SIGPIPE at its default. The signal is blocked for
// this thread during the round trip, and one raised by it is taken off before unblocking.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (sigismember(&previous_, SIGPIPE) == 0) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec now{0, 0};
                sigtimedwait(&pipe, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_{};
    bool wasPending_ = false;
};

}  // namespace

std::unique_ptr<Connection> Connection::open(const Endpoint& endpoint, const PoolSettings& settings) {
    if (endpoint.port < 0 || endpoint.port > 65535) {
        throw RedisTransportError("invalid port " + std::to_string(endpoint.port));
    }
    const int port = static_cast<int>(endpoint.port);
    redisContext* context =
        settings.connectTimeout
            ? redisConnectWithTimeout(endpoint.host.c_str(), port, toTimeval(settings.connectTimeout))
            : redisConnect(endpoint.host.c_str(), port);
    if (context == nullptr) throw RedisTransportError("cannot allocate a redis connection");
    if (context->err != 0) {
        std::string message = context->errstr;
        redisFree(context);
        throw RedisTransportError(message);
    }
    // Commands are small single writes waiting for their reply: never hold them back.
    const int on = 1;
    ::setsockopt(context->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<Connection> connection(new Connection(context, settings.commandTimeout));
    // A connect time limit may stay on the socket as its I/O limit: set the reply limit
    // (or none) explicitly.
    if ((settings.connectTimeout || settings.commandTimeout) &&
        !connection->setReplyTimeout(settings.commandTimeout)) {
        throw RedisTransportError(connection->context_->errstr);
    }
    return connection;
}

Connection::Connection(redisContext* context, std::optional<std::chrono::milliseconds> commandTimeout)
    : context_(context), commandTimeout_(commandTimeout) {}

Connection::~Connection() { redisFree(context_); }

bool Connection::setReplyTimeout(std::optional<std::chrono::milliseconds> timeout) {
    if (redisSetTimeout(context_, toTimeval(timeout)) != REDIS_OK) {
        broken_ = true;
        return false;
    }
    return true;
}

void* Connection::exchange(std::span<const std::string_view> argv,
                           std::optional<std::chrono::milliseconds> timeout,
                           void (*freeReply)(void*)) {
    if (argv.empty()) throw std::invalid_argument("redis command without a name");
    if (argv.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("redis command with too many arguments");
    }
    std::vector<const char*> words;
    std::vector<std::size_t> lengths;
    words.reserve(argv.size());
    lengths.reserve(argv.size());
    for (std::string_view word : argv) {
        // An empty view may carry a null pointer; hiredis reads no byte of it anyway.
        words.push_back(word.empty() ? "" : word.data());
        lengths.push_back(word.size());
    }

    if (timeout && !setReplyTimeout(timeout)) throw RedisTransportError(context_->errstr);
    void* raw = nullptr;
    {
        SigpipeBlock block;
        raw = redisCommandArgv(context_, static_cast<int>(argv.size()), words.data(), lengths.data());
    }
    if (raw == nullptr || context_->err != 0) {
        if (raw != nullptr) freeReply(raw);
        broken_ = true;
        throw RedisTransportError(context_->err != 0 ? std::string(context_->errstr)
                                                     : std::string("no reply from redis"));
    }
    if (timeout) setReplyTimeout(commandTimeout_);  // on failure: healthy() turns false
    return raw;
}

Reply Connection::roundTrip(std::span<const std::string_view> argv,
                            std::optional<std::chrono::milliseconds> timeout) {
    void* raw = exchange(argv, timeout, freeReplyObject);
    return Reply(static_cast<redisReply*>(raw));
}

FlatReply Connection::roundTripFlat(std::span<const std::string_view> argv,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    ElementSink* sink) {
    FlatReply reply = sink != nullptr ? FlatReply(*sink) : FlatReply();
    redisReader* reader = context_->reader;
    redisReplyObjectFunctions* const savedFunctions = reader->fn;
    void* const savedPrivdata = reader->privdata;
    reader->fn = FlatReply::readerFunctions();
    reader->privdata = &reply;
    const auto restore = [&] {
        // A reply cut short leaves the reader pointing at `reply`; it must never be freed
        // as a hiredis reply object later.
        reader->reply = nullptr;
        reader->fn = savedFunctions;
        reader->privdata = savedPrivdata;
    };
    try {
        exchange(argv, timeout, [](void*) {});
    } catch (...) {
        restore();
        throw;
    }
    restore();
    reply.rethrowReadFailure();
    return reply;
}

bool Connection::healthy() const { return !broken_ && context_->err == 0; }

bool Connection::closedByPeer() const {
    // Nothing is due on an idle connection: readable means end of stream, a reset, or bytes
    // that would be taken for the next command's reply.
    pollfd watch{context_->fd, POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0;
}

}  // namespace kelm::redis
