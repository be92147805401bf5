/*
 * Listens on a loopback port and accepts nothing by itself, so clients connect through the
 * kernel's queue and get no answer; fillBacklog() uses up that queue until a further connect
 * hangs, and acceptOne() takes one connection out.
 */
#include "tests/support/SilentListener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "tests/support/Loopback.hpp"

namespace kelm::test {

SilentListener::SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, backlog) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("silent listener: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
}

// Blocks until a connection is queued; the caller must close the returned descriptor.
int SilentListener::acceptOne() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

bool SilentListener::fillBacklog() {
    for (int i = 0; i < 16; ++i) {
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(filler);
        const sockaddr_in address = loopbackAddress(port_);
        if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) continue;
        if (errno != EINPROGRESS) return false;
        pollfd watch{filler, POLLOUT, 0};
        // Still pending after 500 ms: the queue is full. With backlog 1, Linux completes two
        // connects and the third ends here.
        if (::poll(&watch, 1, 500) == 0) return true;
    }
    return false;
}

}  // namespace kelm::test
