// The identity of each file of 100 MiB or more as this process last claimed or queued it, by
// the file's status key: the metadata route never reads such a file, so a change shows only as
// a changed identity (a replaced file, one that grew or shrank, new times). Lives in memory: a
// change made while no server was running, or one this process never saw the file before, is
// not seen. At most `capacity` files, the least recently used dropped first. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kelm-api/App/FileIdentity.hpp"

namespace kelm::server {

class LargeFileIdentities {
public:
    static constexpr std::size_t defaultCapacity = 16384;

    explicit LargeFileIdentities(std::size_t capacity = defaultCapacity);

    // The identity remembered for the file; makes it the most recently used.
    std::optional<FileIdentity> find(const std::string& statusKey);
    void remember(const std::string& statusKey, const FileIdentity& identity);

private:
    using Entry = std::pair<std::string, FileIdentity>;

    std::size_t capacity_;
    std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys in order_
};

}  // namespace kelm::server
