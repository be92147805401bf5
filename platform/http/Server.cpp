// serve: the accept loop and the thread of each connection.
#include "platform/http/Server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/http/Connection.hpp"

namespace kelm::http {
namespace {

// What every connection thread shares; the last thread to finish frees it.
struct Shared {
    Handler handler;
    ServerSettings settings;
};

struct ConnectionStart {
    io::UniqueFd socket;
    std::shared_ptr<const Shared> shared;
};

void* connectionThread(void* argument) {
    std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
    // sendfile(2) takes no MSG_NOSIGNAL: with SIGPIPE blocked here, a write to a closed peer
    // fails with EPIPE on this thread instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serveConnection(std::move(start->socket), start->shared->handler, start->shared->settings);
    return nullptr;
}

// Starts a detached thread for the connection; when the system refuses one, the socket is
// closed at once and the client sees the connection end.
void startConnection(io::UniqueFd socket, const std::shared_ptr<const Shared>& shared,
                     pthread_attr_t& attributes) {
    auto start = std::make_unique<ConnectionStart>(ConnectionStart{std::move(socket), shared});
    pthread_t thread;
    if (pthread_create(&thread, &attributes, connectionThread, start.get()) != 0) return;
    start.release();  // the thread owns it now
}

// Errors of accept4 that concern one connection, or a passing shortage, not the listener.
bool transientAcceptError(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool descriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

bool memoryShortage(int error) { return error == ENOMEM || error == ENOBUFS; }

// One descriptor kept in hand for the moment the process runs out of them. accept4 fails with
// EMFILE without taking the connection, which would otherwise wait in the backlog until some
// descriptor frees up; with the spare given back for a moment, the connection is taken and
// closed at once, and the client knows instead of waiting.
class SpareDescriptor {
public:
    SpareDescriptor() { reopen(); }
    // Accepts the next queued connection on `listening` and closes it; false when nothing was
    // taken (no spare, another thread took the descriptor first, or nothing was queued).
    bool refuseOne(int listening) {
        if (!spare_) {
            reopen();  // a descriptor may have come free since
            if (!spare_) return false;
        }
        spare_.reset();
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        reopen();
        return fd >= 0;
    }

private:
    void reopen() { spare_ = io::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
    io::UniqueFd spare_;
};

}  // namespace

std::string serve(Listener& listener, const Handler& handler, const ServerSettings& settings) {
    if (listener.sockets.empty()) return "no listening socket";
    auto shared = std::make_shared<const Shared>(Shared{handler, settings});

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const std::size_t stack = std::max<std::size_t>(settings.threadStackSize, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stack);
    struct AttributesGuard {
        pthread_attr_t* attributes;
        ~AttributesGuard() { pthread_attr_destroy(attributes); }
    } attributesGuard{&attributes};

    SpareDescriptor spare;
    std::vector<pollfd> polled;
    for (const auto& socket : listener.sockets) polled.push_back({socket.get(), POLLIN, 0});
    for (;;) {
        const int ready = ::poll(polled.data(), polled.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return std::string("poll on the listening sockets failed: ") + std::strerror(errno);
        }
        for (const pollfd& p : polled) {
            if (p.revents == 0) continue;
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                return "a listening socket failed (" + listener.address + ")";
            }
            // The listening sockets do not block: take what is queued, then poll again.
            for (int taken = 0; taken < 64; ++taken) {
                const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    startConnection(io::UniqueFd(fd), shared, attributes);
                    continue;
                }
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (descriptorShortage(error) && spare.refuseOne(p.fd)) continue;
                if (descriptorShortage(error) || memoryShortage(error)) {
                    // Let connections finish before retrying.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    break;
                }
                if (transientAcceptError(error)) continue;
                return "accepting connections on " + listener.address +
                       " failed: " + std::strerror(error);
            }
        }
    }
}

}  // namespace kelm::http
