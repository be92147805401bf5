// Test support: a loopback TCP port the test holds. A socket bound to 127.0.0.1 on a port the
// kernel picks, and never listening: a connect to the port is refused at once (nothing answers
// there, as where no server runs), and while the hold lives the kernel hands the port to no one
// else, neither to a socket that asks for a free port nor as the local port of a client socket.
//   PortHold::exclusive     no other socket can bind the port at all.
//   PortHold::besideServer  bound with SO_REUSEADDR, so that a server of the test that sets
//                           SO_REUSEADDR too (redis-server, which cannot be told to pick a port
//                           of its own) can bind and listen on the port beside the hold; any
//                           socket that sets SO_REUSEADDR and names the port can, while nothing
//                           listens there. A server stopped and started again keeps its port so.
// A hold beside a server can stop sharing the port once that server has listened there and is
// gone (shareWithServer(false)): from then on no other socket binds it, SO_REUSEADDR or not,
// until it shares again for the server's next start. (The kernel then checks the flags of the
// sockets bound to the port one by one, the hold's as it is now.)
// Used from any thread; the port is free again once the hold is destroyed.
#pragma once

#include "platform/io/UniqueFd.hpp"

namespace kelm::test {

enum class PortHold { exclusive, besideServer };

class HeldPort {
public:
    // Throws std::runtime_error when no port can be bound.
    explicit HeldPort(PortHold hold = PortHold::exclusive);

    int port() const { return port_; }
    // Whether a server that sets SO_REUSEADDR may bind the port beside the hold (see above).
    void shareWithServer(bool share);

private:
    io::UniqueFd socket_;
    int port_ = 0;
};

}  // namespace kelm::test
