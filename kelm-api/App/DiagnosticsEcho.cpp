// GET "/test-kelm/<path>": how the server sees a request path, touching no file and no Redis.
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "lib/kelm/Types/JsonText.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

router::Action testKelmHandler(std::string webRoot) {
    return [webRoot = std::move(webRoot)](router::RequestContext& context) {
        const std::string path = joinSegmentsAfterFirst(context.segments);
        const std::string filepath = text::toValidUtf8(joinFilePath(webRoot, path));
        router::jsonAnswer(context.response, JsonObject()
                                                 .add("filepath", std::string_view(filepath))
                                                 .add("fullPath", std::string_view(context.path))
                                                 .add("ok", true)
                                                 .add("path", std::string_view(path))
                                                 .text());
    };
}

}  // namespace kelm::server
