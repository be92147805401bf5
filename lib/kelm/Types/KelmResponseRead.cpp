// The reader of the block-metadata answer: fields in their declared order, the first failure
// ends reading, with a failure text and the location of the failing value.
#include <optional>
#include <utility>

#include "lib/kelm/Types/JsonInteger.hpp"
#include "lib/kelm/Types/KelmResponse.hpp"
#include "platform/text/Digits.hpp"

namespace kelm {
namespace {

using Location = std::vector<JsonPathStep>;

template <class T>
using Read = std::expected<T, JsonReadError>;

// Copies the location instead of appending in place, so that one parent location can serve several
// children: each element of a block extends the same `at`.
Location extended(const Location& at, JsonPathStep step) {
    Location next = at;
    next.push_back(std::move(step));
    return next;
}

// With a context the text becomes "parsing <context> failed, <inner>"; an empty context leaves the
// inner text as it is. The location travels beside the message and is not written into it.
std::unexpected<JsonReadError> failure(std::string_view context, std::string inner,
                                       const Location& at) {
    std::string message =
        context.empty() ? std::move(inner) : "parsing " + std::string(context) + " failed, " + inner;
    return std::unexpected(JsonReadError{std::move(message), at});
}

// Used when a value has the wrong JSON kind, before its contents are looked at; the `at` passed in
// is that of the value itself.
std::unexpected<JsonReadError> typeMismatch(std::string_view context, std::string_view expected,
                                        const JsonValue& found, const Location& at) {
    return failure(context,
                   "expected " + std::string(expected) + ", but encountered " +
                       std::string(jsonKindName(found.kind)),
                   at);
}

Read<bool> readBool(const JsonValue& value, const Location& at) {
    if (value.kind != JsonKind::Boolean) return typeMismatch("", "Bool", value, at);
    return value.boolean;
}

// `context` is "Text" for the text fields and empty for the path field.
Read<std::string> readString(const JsonValue& value, std::string_view context,
                             const Location& at) {
    if (value.kind != JsonKind::String) return typeMismatch(context, "String", value, at);
    return value.text;
}

// Converts from the number's text rather than from a floating-point value. A wrong kind and a
// failed conversion both carry the context "Integer", so they differ only in the inner text.
Read<std::int64_t> readInteger(const JsonValue& value, const Location& at) {
    if (value.kind != JsonKind::Number) return typeMismatch("Integer", "Number", value, at);
    auto integer = jsonNumberToInt64(value.text);
    if (!integer) return failure("Integer", std::move(integer.error()), at);
    return *integer;
}

// The array is positional: index, first byte, last byte, digest. The values are not checked
// against each other, and the digest may be any string, "pending" included.
Read<BlockInfo> readBlock(const JsonValue& value, const Location& at) {
    if (value.kind != JsonKind::Array) return typeMismatch("(a, b, c, d)", "Array", value, at);
    // Has to come before the element accesses below, which index 0 to 3 unchecked. An array of 3
    // or 5 elements fails as a whole, at the block's own location.
    if (value.elements.size() != 4) {
        return failure("", "cannot unpack array of length " +
                               text::decimal(value.elements.size()) +
                               " into a tuple of length 4",
                       at);
    }
    BlockInfo block;
    // The order of these pointers is the wire order; swapping two would exchange fields without
    // any type error.
    std::int64_t* const integers[] = {&block.index, &block.firstByte, &block.lastByte};
    for (std::size_t k = 0; k < 3; ++k) {
        // The element index becomes the last step of the location: a bad first byte in the third
        // block is reported at "blocks", 2, 1.
        auto integer = readInteger(value.elements[k], extended(at, k));
        if (!integer) return std::unexpected(std::move(integer.error()));
        *integers[k] = *integer;
    }
    auto digest = readString(value.elements[3], "Text", extended(at, std::size_t{3}));
    if (!digest) return std::unexpected(std::move(digest.error()));
    block.digest = std::move(*digest);
    return block;
}

// The first bad block discards those already read. An empty array is valid and gives an empty
// list.
Read<std::vector<BlockInfo>> readBlocks(const JsonValue& value, const Location& at) {
    if (value.kind != JsonKind::Array) return typeMismatch("[]", "Array", value, at);
    std::vector<BlockInfo> blocks;
    blocks.reserve(value.elements.size());
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
        auto block = readBlock(value.elements[i], extended(at, i));
        if (!block) return std::unexpected(std::move(block.error()));
        blocks.push_back(std::move(*block));
    }
    return blocks;
}

// Looks `key` up in `object` (at `at`) and reads its value with `read` into `field`.
template <class Field, class Reader>
std::optional<JsonReadError> readField(const JsonValue& object, const Location& at,
                                       const char* key, Field& field, Reader read) {
    // A null result means the key is absent. There is then no value to point at, so the failure
    // carries the location of the enclosing object, and the key appears in the message instead.
    const JsonValue* value = object.find(key);
    if (value == nullptr) {
        return JsonReadError{"key \"" + std::string(key) + "\" not found", at};
    }
    auto result = read(*value, extended(at, std::string(key)));
    if (!result) return std::move(result.error());
    // Reached only on success; after a failure the field keeps its former value.
    field = std::move(*result);
    return std::nullopt;
}

// Fills a local response that is handed out only when all eight fields have been read, so a caller
// never sees a partly filled one. `block_count` is not compared with the length of `blocks`: a
// count of 5 beside three blocks is accepted.
Read<KelmResponse> readResponse(const JsonValue& value, const Location& at) {
    if (value.kind != JsonKind::Object) return typeMismatch("KelmResponse", "Object", value, at);
    // These two adapters fix the context argument of readString, giving it the two-parameter shape
    // that readField calls.
    const auto text = [](const JsonValue& v, const Location& l) { return readString(v, "Text", l); };
    const auto path = [](const JsonValue& v, const Location& l) { return readString(v, "", l); };

    KelmResponse response;
    std::optional<JsonReadError> error;
    // In field order; the first failure wins.
    if (!error) error = readField(value, at, "ok", response.ok, readBool);
    // Each step is skipped once `error` is set. If "msg" is missing and "file_size" is a string,
    // only the missing "msg" is reported, so reordering these lines changes which failure callers
    // see.
    if (!error) error = readField(value, at, "msg", response.msg, text);
    if (!error) error = readField(value, at, "path", response.path, text);
    if (!error) error = readField(value, at, "filepath", response.filepath, path);
    if (!error) error = readField(value, at, "block_size", response.block_size, text);
    if (!error) error = readField(value, at, "file_size", response.file_size, readInteger);
    if (!error) error = readField(value, at, "block_count", response.block_count, readInteger);
    if (!error) error = readField(value, at, "blocks", response.blocks, readBlocks);
    if (error) return std::unexpected(std::move(*error));
    return response;
}

// Gives a parser error the same type as a reading error, with an empty location because no value
// exists yet.
Read<JsonValue> parsed(std::string_view text) {
    auto value = parseJson(text);
    if (!value) return std::unexpected(JsonReadError{std::move(value.error()), {}});
    return std::move(*value);
}

}  // namespace

std::expected<KelmResponse, JsonReadError> kelmResponseFromJson(const JsonValue& value) {
    return readResponse(value, {});
}

// One unreadable response fails the whole list. Locations start with the response's index, so a
// missing "ok" in the second response is reported at step 1.
std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJson(const JsonValue& value) {
    if (value.kind != JsonKind::Array) return typeMismatch("[]", "Array", value, {});
    std::vector<KelmResponse> responses;
    responses.reserve(value.elements.size());
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
        auto response = readResponse(value.elements[i], Location{JsonPathStep{i}});
        if (!response) return std::unexpected(std::move(response.error()));
        responses.push_back(std::move(*response));
    }
    return responses;
}

// The parsed tree lives only for this call; the response holds its own copies of the strings, so
// nothing in it refers back to the tree.
std::expected<KelmResponse, JsonReadError> kelmResponseFromJsonText(std::string_view text) {
    auto value = parsed(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return kelmResponseFromJson(*value);
}

std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJsonText(std::string_view text) {
    auto value = parsed(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return kelmResponseListFromJson(*value);
}

}  // namespace kelm
