/*
 * Looks up headers, splits a target into path and query, and edits the response being built. Names
 * are compared without touching their stored spelling, in list order. The views handed out point
 * into the request's own strings, so they are valid only until those strings change.
 */
#include "platform/http/Message.hpp"

#include <algorithm>

namespace kelm::http {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view Request::path() const {
    std::string_view all(target);
    // With no '?', find gives npos and substr keeps the whole target.
    return all.substr(0, all.find('?'));
}

std::string_view Request::query() const {
    std::string_view all(target);
    std::size_t mark = all.find('?');
    return mark == std::string_view::npos ? std::string_view() : all.substr(mark + 1);
}

void Response::setHeader(std::string_view name, std::string_view value) {
    auto same = [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); };
    auto first = std::find_if(headers.begin(), headers.end(), same);
    if (first == headers.end()) {
        headers.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The first match keeps its position in the list and takes the new value.
    first->second.assign(value);
    // Starts one past first, which matches the predicate too and would otherwise be erased with
    // the duplicates.
    headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

void Response::reset() {
    status = 200;
    headers.clear();
    body.clear();
    file.reset();
    omitBody = false;
    close = false;
}

void plainAnswer(Response& response, int status, std::string_view text) {
    response.reset();
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body.assign(text);
}

}  // namespace kelm::http
