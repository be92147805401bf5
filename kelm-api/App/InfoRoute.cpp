// GET exactly "/kelm/": the application's name and version, a constant built once.
#include "kelm-api/App/App.hpp"
#include "lib/kelm/CliVersion.hpp"
#include "lib/kelm/Types/JsonText.hpp"

namespace kelm::server {

router::Action kelmInfoHandler() {
    static const std::string body =
        JsonObject().add("ok", true).add("app", "kelm api").add("version", cliVersion).text();
    return [](router::RequestContext& context) { router::jsonAnswer(context.response, body); };
}

}  // namespace kelm::server
