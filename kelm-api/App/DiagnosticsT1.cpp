// GET "/debug/t1": the SHA-1 of the test file fixed when the program was built.
#include <stdexcept>
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Diagnostics.hpp"
#include "kelm-api/BuildSettings.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "lib/kelm/Types/JsonText.hpp"

namespace kelm::server {

router::Action debugT1HandlerFor(std::string path) {
    return [path = std::move(path)](router::RequestContext& context) {
        if (path.empty()) throw std::runtime_error("no test file was set for /debug/t1");
        // Read and hashed whole before anything of the answer is written, so that a read
        // error is a failure of the route and not a truncated answer.
        const std::string digest = fileSha1Hex(path);
        router::jsonAnswer(context.response, JsonObject()
                                                 .add("ok", true)
                                                 .add("sha1sum", digest)
                                                 .text());
    };
}

router::Action debugT1Handler() { return debugT1HandlerFor(build::debugT1FilePath); }

}  // namespace kelm::server
