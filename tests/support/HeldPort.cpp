/*
 * Reserves a loopback port by binding a socket and reading back the number the kernel chose;
 * afterwards only the socket's reuse flag changes, not its binding.
 */
#include "tests/support/HeldPort.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/Loopback.hpp"

namespace kelm::test {

HeldPort::HeldPort(PortHold hold) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!socket_) throw std::runtime_error(std::string("held port: socket: ") + std::strerror(errno));
    // Set before bind(), which takes the flag into account when checking for conflicts.
    const int reuse = hold == PortHold::besideServer ? 1 : 0;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // Port 0 was requested, so getsockname() must follow bind() to overwrite address with the real
    // port.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("held port: cannot bind a port: ") + std::strerror(errno));
    }
    // Network byte order: bytes 0x1F 0x90 become 8080.
    port_ = ntohs(address.sin_port);
}

// Acts on the already bound socket, so port_ stays valid.
void HeldPort::shareWithServer(bool share) {
    const int reuse = share ? 1 : 0;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}

}  // namespace kelm::test
