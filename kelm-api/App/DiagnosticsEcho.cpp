// GET "/test-kelm/<path>": how the server sees a request path, touching no file and no Redis.
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "lib/kelm/Types/JsonText.hpp"

namespace kelm::server {

router::Action testKelmHandler(std::string webRoot) {
    return [webRoot = std::move(webRoot)](router::RequestContext& context) {
        const std::string path = joinSegmentsAfterFirst(context.segments);
        // The writer shows bytes of the web root that are not UTF-8 as U+FFFD.
        router::jsonAnswer(context.response, JsonObject()
                                                 .add("filepath", joinFilePath(webRoot, path))
                                                 .add("fullPath", context.path)
                                                 .add("ok", true)
                                                 .add("path", path)
                                                 .text());
    };
}

}  // namespace kelm::server
