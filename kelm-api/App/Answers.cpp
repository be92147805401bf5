// The metadata route's two error answers.
#include "kelm-api/App/Metadata.hpp"
#include "lib/kelm/Types/JsonText.hpp"

namespace kelm::server {

std::string kelmErrorJson(std::string msg) {
    KelmResponse answer = defaultKelmResponse();
    answer.msg = std::move(msg);
    return kelmResponseToJson(answer);
}

std::string pathErrorJson(std::string_view relPath, std::string_view webRoot,
                          std::string_view msg) {
    // The writer shows bytes of the web root that are not UTF-8 as U+FFFD.
    return JsonObject()
        .add("filepath", joinFilePath(webRoot, relPath))
        .add("msg", msg)
        .add("ok", false)
        .add("path", relPath)
        .text();
}

}  // namespace kelm::server
