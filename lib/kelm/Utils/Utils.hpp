// Small generic helpers: the printed form of values for log lines and error texts, and the
// reductions of a step's result to "error or success with no value". Pure; any thread.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/kelm/Types/FileStatus.hpp"
#include "platform/text/Digits.hpp"

namespace kelm {

// An integer of any width in decimal: no leading zeros, "-" before a negative one, nothing
// else ("0", "-12", "2097152"). The printed form of log lines and error texts; the digits are
// text::appendDecimal's, as everywhere else.
template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
std::string tshow(Integer value) {
    return text::decimal(value);
}

// A status as its word: "working", "error", "done" or "unknown".
inline std::string tshow(FileStatus status) { return std::string(fileStatusToBytes(status)); }

// A list as its elements' printed forms between brackets, separated by commas: "[done,error]".
template <class T>
std::string tshow(const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += tshow(values[i]);
    }
    out.push_back(']');
    return out;
}

// The error unchanged, or success with no value (the value is dropped).
template <class T, class E>
std::expected<void, E> voidRightM(const std::expected<T, E>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

template <class T, class E>
std::expected<void, E> voidRightM(std::expected<T, E>&& result) {
    if (!result) return std::unexpected(std::move(result).error());
    return {};
}

namespace detail {
// A string literal as replacement gives a std::string error.
template <class R>
using ReplacementError =
    std::conditional_t<std::is_convertible_v<R, const char*>, std::string, std::decay_t<R>>;
}  // namespace detail

// `replacement` in place of whatever error `result` holds, or success with no value; the
// replacement is not looked at when the result is a value.
template <class T, class E, class R>
std::expected<void, detail::ReplacementError<R>> replaceLeftM(const std::expected<T, E>& result,
                                                              R&& replacement) {
    if (!result) return std::unexpected(detail::ReplacementError<R>(std::forward<R>(replacement)));
    return {};
}

}  // namespace kelm
