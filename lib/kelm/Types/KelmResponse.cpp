// The writer of the block-metadata answer.
#include "lib/kelm/Types/KelmResponse.hpp"

#include <charconv>

#include "lib/kelm/Types/JsonText.hpp"

namespace kelm {
namespace {

// One block without its digest: "[", three 20-character integers, "," x3, two quotes, "]"
// and the separating ",".
constexpr std::size_t blockFrameBound = 3 * 20 + 8;

std::size_t textBound(const KelmResponse& response) {
    std::size_t bound = KelmResponseWriter::fieldsTextBound(response);
    for (const BlockInfo& block : response.blocks) {
        bound += KelmResponseWriter::blockTextBound(block.digest.size());
    }
    return bound;
}

void appendResponse(std::string& out, const KelmResponse& response) {
    KelmResponseWriter writer(out, response);
    for (const BlockInfo& block : response.blocks) {
        writer.block(BlockRange{block.index, block.firstByte, block.lastByte}, block.digest);
    }
    writer.finish();
}

}  // namespace

// The members in ascending byte order of their keys, which is what JSON objects of this
// system always show: the two before "blocks" here, the rest in finish().
KelmResponseWriter::KelmResponseWriter(std::string& out, const KelmResponse& fields)
    : out_(out), fields_(fields) {
    out_ += "{\"block_count\":";
    appendJsonInteger(out_, fields_.block_count);
    out_ += ",\"block_size\":";
    appendJsonString(out_, fields_.block_size);
    out_ += ",\"blocks\":[";
}

void KelmResponseWriter::block(const BlockRange& range, std::string_view digest) {
    // The separator and the three integers go through one small buffer and one append.
    char numbers[blockFrameBound];
    char* end = numbers;
    if (!firstBlock_) *end++ = ',';
    firstBlock_ = false;
    *end++ = '[';
    for (const std::int64_t number : {range.index, range.firstByte, range.lastByte}) {
        end = std::to_chars(end, numbers + sizeof numbers, number).ptr;
        *end++ = ',';
    }
    out_.append(numbers, static_cast<std::size_t>(end - numbers));
    appendJsonString(out_, digest);
    out_.push_back(']');
}

void KelmResponseWriter::finish() {
    out_ += "],\"file_size\":";
    appendJsonInteger(out_, fields_.file_size);
    out_ += ",\"filepath\":";
    appendJsonString(out_, fields_.filepath);
    out_ += ",\"msg\":";
    appendJsonString(out_, fields_.msg);
    out_ += fields_.ok ? ",\"ok\":true" : ",\"ok\":false";
    out_ += ",\"path\":";
    appendJsonString(out_, fields_.path);
    out_.push_back('}');
}

std::size_t KelmResponseWriter::fieldsTextBound(const KelmResponse& fields) {
    return 160 + fields.msg.size() + fields.path.size() + fields.filepath.size() +
           fields.block_size.size();
}

std::size_t KelmResponseWriter::blockTextBound(std::size_t digestSize) {
    return blockFrameBound + digestSize;
}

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
