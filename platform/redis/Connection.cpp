#include "platform/redis/Connection.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/io/Timeval.hpp"
#include "platform/redis/FlatReply.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::redis {
namespace {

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

std::unique_ptr<Connection> Connection::open(const Endpoint& endpoint,
                                             std::optional<std::chrono::milliseconds> connectLimit,
                                             std::optional<std::chrono::milliseconds> replyLimit) {
    if (endpoint.port < 0 || endpoint.port > 65535) {
        throw RedisTransportError("invalid port " + text::decimal(endpoint.port));
    }
    const int port = static_cast<int>(endpoint.port);
    errno = 0;
    redisContext* context =
        connectLimit
            ? redisConnectWithTimeout(endpoint.host.c_str(), port, io::toTimeval(connectLimit))
            : redisConnect(endpoint.host.c_str(), port);
    const int failure = errno;
    if (context == nullptr) throw RedisTransportError("cannot allocate a redis connection");
    if (context->err != 0) {
        std::string message = context->errstr;
        // hiredis gives up a connect that outlasts its limit with ETIMEDOUT.
        const bool timedOut = connectLimit && context->err == REDIS_ERR_IO && failure == ETIMEDOUT;
        redisFree(context);
        if (timedOut) throw ConnectionTimedOut(message);
        throw RedisTransportError(message);
    }
    // Commands are small single writes waiting for their reply: never hold them back.
    const int on = 1;
    ::setsockopt(context->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<Connection> connection(new Connection(context, replyLimit));
    // A server that vanished without a word (a host down, a network cut) then shows on an idle
    // connection too, instead of holding its socket open for ever.
    if (redisEnableKeepAlive(context) != REDIS_OK) throw RedisTransportError(context->errstr);
    // A connect time limit stays on the socket as its I/O limit: set the reply limit (or none)
    // explicitly.
    if ((connectLimit || replyLimit) && !connection->setReplyTimeout(replyLimit)) {
        throw RedisTransportError(context->errstr);
    }
    return connection;
}

Connection::Connection(redisContext* context, std::optional<std::chrono::milliseconds> replyLimit)
    : context_(context), replyLimit_(replyLimit) {}

Connection::~Connection() { redisFree(context_); }

bool Connection::setReplyTimeout(std::optional<std::chrono::milliseconds> timeout) {
    if (redisSetTimeout(context_, io::toTimeval(timeout)) != REDIS_OK) {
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
    int failure = 0;
    {
        SigpipeBlock block;
        errno = 0;
        raw = redisCommandArgv(context_, static_cast<int>(argv.size()), words.data(), lengths.data());
        failure = errno;
    }
    if (raw == nullptr || context_->err != 0) {
        if (raw != nullptr) freeReply(raw);
        broken_ = true;
        std::string message = context_->err != 0 ? std::string(context_->errstr)
                                                 : std::string("no reply from redis");
        // A read or write that waited out the socket's limit fails with EAGAIN.
        if (context_->err == REDIS_ERR_IO && (failure == EAGAIN || failure == EWOULDBLOCK)) {
            throw ConnectionTimedOut(message);
        }
        throw RedisTransportError(message);
    }
    if (timeout) setReplyTimeout(replyLimit_);  // on failure: healthy() turns false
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
