/*
 * Copies the process environment into owned strings and searches that copy from the front.
 */
#include "platform/env/Environment.hpp"

#include <cstring>

extern char** environ;

namespace kelm::env {

Environment fromProcess() {
    Environment result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Only the first '=' splits, so A=b=c gives the name A and the value b=c.
        auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            result.emplace_back(std::string(text), std::string());
        } else {
            result.emplace_back(std::string(text.substr(0, equals)),
                                std::string(text.substr(equals + 1)));
        }
    }
    return result;
}

std::optional<std::string_view> lookup(const Environment& environment, std::string_view name) {
    for (const auto& [key, value] : environment) {
        // The view points into `environment` and must not outlive it.
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace kelm::env
