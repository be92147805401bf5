// The writer of the block-metadata answer.
#include "lib/kelm/Types/KelmResponse.hpp"

#include <charconv>

#include "lib/kelm/Types/JsonText.hpp"

namespace kelm {
namespace {

// Room for one block without its digest: "[", three 20-character integers, "," x3, two
// quotes, "]" and the separating ",".
constexpr std::size_t blockTextBound = 3 * 20 + 8;

std::size_t textBound(const KelmResponse& response) {
    std::size_t bound = 160 + response.msg.size() + response.path.size() +
                        response.filepath.size() + response.block_size.size();
    for (const BlockInfo& block : response.blocks) bound += blockTextBound + block.digest.size();
    return bound;
}

// The members in ascending byte order of their keys, which is what JSON objects of this
// system always show.
void appendResponse(std::string& out, const KelmResponse& response) {
    out += "{\"block_count\":";
    appendJsonInteger(out, response.block_count);
    out += ",\"block_size\":";
    appendJsonString(out, response.block_size);
    out += ",\"blocks\":[";
    bool first = true;
    for (const BlockInfo& block : response.blocks) {
        if (!first) out.push_back(',');
        first = false;
        // The three integers go through one small buffer and one append.
        char numbers[blockTextBound];
        char* end = numbers;
        *end++ = '[';
        for (const std::int64_t number : {block.index, block.firstByte, block.lastByte}) {
            end = std::to_chars(end, numbers + sizeof numbers, number).ptr;
            *end++ = ',';
        }
        out.append(numbers, static_cast<std::size_t>(end - numbers));
        appendJsonString(out, block.digest);
        out.push_back(']');
    }
    out += "],\"file_size\":";
    appendJsonInteger(out, response.file_size);
    out += ",\"filepath\":";
    appendJsonString(out, response.filepath);
    out += ",\"msg\":";
    appendJsonString(out, response.msg);
    out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
    out += ",\"path\":";
    appendJsonString(out, response.path);
    out.push_back('}');
}

}  // namespace

KelmResponse defaultKelmResponse() {
    KelmResponse response;
    response.ok = false;
    response.msg = "error";
    response.file_size = -1;
    response.block_count = -1;
    return response;
}

std::string kelmResponseToJson(const KelmResponse& response) {
    std::string out;
    out.reserve(textBound(response));
    appendResponse(out, response);
    return out;
}

std::string kelmResponseListToJson(const std::vector<KelmResponse>& responses) {
    std::size_t bound = 2;
    for (const KelmResponse& response : responses) bound += textBound(response) + 1;
    std::string out;
    out.reserve(bound);
    out.push_back('[');
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendResponse(out, responses[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace kelm
