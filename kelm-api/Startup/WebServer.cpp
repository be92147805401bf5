// The last stage of start-up: build the application, enter the web root, bind and serve.
#include <cerrno>
#include <cstring>
#include <string>

#include "kelm-api/App/App.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Startup/Startup.hpp"
#include "platform/http/Server.hpp"

namespace kelm::server {

int runWebServer(const KelmRuntimeConfig& runtime) {
    // The application is built before the working directory changes.
    http::Handler application = mkApplication(runtime);

    const std::string& webRoot = runtime.config.webRoot;
    if (::chdir(webRoot.c_str()) != 0) {
        reportFailure("cannot enter the web root " + webRoot + ": " + std::strerror(errno));
        return 1;
    }

    auto listener = http::bindListener(runtime.config.host, runtime.config.port);
    if (!listener) {
        reportFailure(listener.error());
        return 1;
    }
    // The addresses as bound, the port the kernel picked for port 0 included: written only once
    // the sockets listen, so that whoever reads it may connect at once.
    logInfo(runtime, "listening on " + listener->address);
    std::string failure = http::serve(*listener, application);
    reportFailure(failure);
    return 1;
}

}  // namespace kelm::server
