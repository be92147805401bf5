// kelm-api: an HTTP file server that also answers block metadata under /kelm/.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "kelm-api/Startup/Startup.hpp"

int main(int argc, char** argv) {
    // A peer that closes its connection must never end the process: writes to it fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        return kelm::server::kelmApiMain(arguments, argc > 0 ? argv[0] : "kelm-api");
    } catch (const std::exception& failure) {
        kelm::server::reportFailure(failure.what());
    } catch (...) {
        kelm::server::reportFailure("unknown failure");
    }
    return 1;
}
