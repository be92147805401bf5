// GET "/kelm/<path>": the block metadata of one file below the web root. The steps run in
// order; the first error text ends the request with an error answer. A failure that escapes
// (the working directory unreadable, the file unreadable for its digest, a Redis transport
// failure) becomes the router's status-500 answer.
#include <memory>
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

namespace {

std::string metadataAnswer(const KelmRuntimeConfig& runtime, const RouteValues& values,
                           MetadataMemory& memory, const std::vector<std::string>& segments) {
    if (!runtime.redisAvailable) {
        return kelmErrorJson("No redis on server side, kelm client support is disabled");
    }
    RequestedFile file;
    file.relPath = joinSegmentsAfterFirst(segments);
    if (isRefusedPath(file.relPath)) return kelmErrorJson("invalid path");
    file.absPath = makeAbsPath(file.relPath);
    file.absPathText = text::toValidUtf8(file.absPath);
    logInfo(runtime, "user request kelm metadata for " + file.relPath);

    auto status = statRequestPath(runtime, file.relPath);
    if (!status) return kelmErrorJson(std::move(status.error()));
    file.fileSize = static_cast<std::int64_t>(status->st_size);
    file.identity = fileIdentityOf(*status);
    file.statusKey = fileStatusKey(file.absPath, values.blockSizeInByte);
    file.hashKey = blockHashKey(file.absPath, values.blockSizeInByte);

    const DispatchResult dispatched =
        file.fileSize < sha1CheckSizeLimit
            ? checkAndDispatchSmallFile(runtime, memory, file, values.blockSizeInByte)
            : claimAndDispatchLargeFile(runtime, file, values.blockSizeInByte);
    if (!dispatched) return pathErrorJson(file.relPath, values.webRoot, dispatched.error());
    return fillSha1sum(runtime, file, values, *dispatched);
}

}  // namespace

router::Action kelmMetadataHandler(const KelmRuntimeConfig& runtime, RouteValues values) {
    auto memory = std::make_shared<MetadataMemory>();
    return [runtime, values = std::move(values), memory](router::RequestContext& context) {
        router::jsonAnswer(context.response,
                           metadataAnswer(runtime, values, *memory, context.segments));
    };
}

}  // namespace kelm::server
