// The metadata route's two error answers.
#include "kelm-api/App/Metadata.hpp"
#include "lib/kelm/Types/JsonText.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

std::string kelmErrorJson(std::string msg) {
    KelmResponse answer = defaultKelmResponse();
    answer.msg = std::move(msg);
    return kelmResponseToJson(answer);
}

std::string pathErrorJson(std::string_view relPath, std::string_view webRoot,
                          std::string_view msg) {
    // A configured web root need not be UTF-8; the answer is.
    const std::string filepath = text::toValidUtf8(joinFilePath(webRoot, relPath));
    return JsonObject()
        .add("filepath", std::string_view(filepath))
        .add("msg", msg)
        .add("ok", false)
        .add("path", relPath)
        .text();
}

}  // namespace kelm::server
