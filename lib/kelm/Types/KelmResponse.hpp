// The block-metadata answer of one file and its JSON form (the wire format between the
// server and the download client). Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/kelm/Lib/BlockRanges.hpp"
#include "lib/kelm/Types/JsonValue.hpp"

namespace kelm {

// One entry of `blocks`: a block's range (index, first byte, last byte inclusive) and its
// digest or "pending". Written as {index, firstByte, lastByte, digest}.
struct BlockInfo : BlockRange {
    std::string digest;

    friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

struct KelmResponse {
    bool ok = false;
    std::string msg;
    std::string path;
    std::string filepath;    // a file-system path; invalid UTF-8 bytes are written as U+FFFD
    std::string block_size;  // a label such as "2MiB", always a JSON string
    std::int64_t file_size = 0;
    std::int64_t block_count = 0;
    std::vector<BlockInfo> blocks;

    friend bool operator==(const KelmResponse&, const KelmResponse&) = default;
};

// ok false, msg "error", empty texts, -1 sizes, no blocks.
KelmResponse defaultKelmResponse();

// The compact JSON text of a response: keys in ascending byte order (block_count, block_size,
// blocks, file_size, filepath, msg, ok, path), no whitespace, strings escaped as in
// JsonText.hpp. Written straight into one reserved string (answers can list 100,000 blocks).
// The list form is "[", the objects separated by ",", and "]".
std::string kelmResponseToJson(const KelmResponse& response);
std::string kelmResponseListToJson(const std::vector<KelmResponse>& responses);

// The same text for a response whose blocks are handed over one at a time instead of held in
// `blocks` (which is not written): for answers so large that their block list and their text
// should not exist at once. The constructor appends everything before the first block, block()
// one block, finish() the rest; kelmResponseToJson writes through it. `fields` must outlive
// the writer. One thread.
class KelmResponseWriter {
public:
    KelmResponseWriter(std::string& out, const KelmResponse& fields);
    void block(const BlockRange& range, std::string_view digest);
    void finish();

    // Room for the text of `fields` without its blocks, and for one block with this digest
    // (plain text, as digests are; escapes can take more).
    static std::size_t fieldsTextBound(const KelmResponse& fields);
    static std::size_t blockTextBound(std::size_t digestSize);

private:
    std::string& out_;
    const KelmResponse& fields_;
    bool firstBlock_ = true;
};

// Reads a response back from a parsed JSON value, or the first failure with its location.
// Every key is required, other keys are ignored; integers are signed 64-bit (an integral
// number outside that range fails in context "Integer").
std::expected<KelmResponse, JsonReadError> kelmResponseFromJson(const JsonValue& value);
std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJson(const JsonValue& value);

// Parses JSON text and reads it as above. A text that is not JSON fails at the top level with
// the parser's message ("not a JSON text: ...").
std::expected<KelmResponse, JsonReadError> kelmResponseFromJsonText(std::string_view text);
std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJsonText(std::string_view text);

}  // namespace kelm
