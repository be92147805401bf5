/*
 * Keeps the entries in a list ordered by use, with an index from key to list node. The index keys
 * are views of the strings inside the nodes, so a node must outlive its index entry.
 */
#include "kelm-api/App/LargeFileIdentities.hpp"

namespace kelm::server {

// At least one entry, so that remember never calls back() on an empty list.
LargeFileIdentities::LargeFileIdentities(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<FileIdentity> LargeFileIdentities::find(const std::string& statusKey) {
    std::lock_guard guard(mutex_);
    auto found = index_.find(statusKey);
    if (found == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it: the stored iterator and the key view stay
    // valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

void LargeFileIdentities::remember(const std::string& statusKey, const FileIdentity& identity) {
    std::lock_guard guard(mutex_);
    if (auto found = index_.find(statusKey); found != index_.end()) {
        found->second->second = identity;
        order_.splice(order_.begin(), order_, found->second);
        return;
    }
    if (order_.size() >= capacity_) {
        // Index first: its key is a view into the node that pop_back destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(statusKey, identity);
    // The view must come from the stored node, since the caller's statusKey may be gone after the
    // call.
    index_.emplace(order_.front().first, order_.begin());
}

}  // namespace kelm::server
