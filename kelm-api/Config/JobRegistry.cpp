/*
 * Keeps one map entry per status key, created on demand by lock and enqueued and erased once
 * neither a job nor a lock user needs it. mutex_ guards the map and the counters and is held
 * briefly; an entry's fileMutex stays locked for the life of a FileLock. Jobs count only under the
 * latest generation, so a late end of an older one changes no count.
 */
#include "kelm-api/Config/JobRegistry.hpp"

#include <utility>

namespace kelm::server {

struct JobRegistry::Entry {
    std::mutex fileMutex;  // the FileLock
    // Guarded by the registry's mutex_:
    std::uint64_t generation = 0;  // of the job queued last here
    std::size_t outstanding = 0;   // jobs of that generation queued or running
    std::size_t lockUsers = 0;     // holding or waiting for fileMutex
};

// Blocks until the file is free. lock_ is declared after entry_, so the mutex it locks is already
// owned here and outlives it on destruction.
JobRegistry::FileLock::FileLock(JobRegistry& registry, std::string key,
                                std::shared_ptr<Entry> entry)
    : registry_(&registry),
      key_(std::move(key)),
      entry_(std::move(entry)),
      lock_(entry_->fileMutex) {}

// The null registry_ marks the source as empty, so its destructor does not give up the same lock
// user twice.
JobRegistry::FileLock::FileLock(FileLock&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)),
      lock_(std::move(other.lock_)) {}

JobRegistry::FileLock::~FileLock() {
    if (registry_ == nullptr) return;
    // Unlocked before the count drops: otherwise the entry could be erased while its mutex is
    // still held, and a newcomer would lock a fresh one.
    lock_.unlock();
    registry_->unlockUser(key_);
}

JobRegistry::FileLock JobRegistry::lock(const std::string& statusKey) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(mutex_);
        auto& slot = entries_[statusKey];
        if (!slot) slot = std::make_shared<Entry>();
        // Counted before waiting, so the entry cannot be erased under a waiter.
        ++slot->lockUsers;
        entry = slot;
    }
    // Waits without mutex_, which the current holder may need for its own registry calls before it
    // lets go.
    return FileLock(*this, statusKey, std::move(entry));
}

void JobRegistry::releaseIfUnused(
    std::unordered_map<std::string, std::shared_ptr<Entry>>::iterator found) {
    const Entry& entry = *found->second;
    if (entry.lockUsers == 0 && entry.outstanding == 0) entries_.erase(found);
}

void JobRegistry::unlockUser(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    --found->second->lockUsers;
    releaseIfUnused(found);
}

void JobRegistry::enqueued(const std::string& statusKey, std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    auto& slot = entries_[statusKey];
    if (!slot) slot = std::make_shared<Entry>();
    // A new generation restarts the count: with one job of 5 outstanding, enqueuing 6 leaves 1,
    // and finished for 5 then has no effect.
    if (slot->generation != generation) {
        slot->generation = generation;
        slot->outstanding = 0;
    }
    ++slot->outstanding;
}

void JobRegistry::finished(const std::string& statusKey, std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    auto found = entries_.find(statusKey);
    if (found == entries_.end()) return;
    Entry& entry = *found->second;
    // After superseded the count is already 0, and a further decrement would wrap around.
    if (entry.generation == generation && entry.outstanding > 0) --entry.outstanding;
    releaseIfUnused(found);
}

void JobRegistry::superseded(const std::string& statusKey) {
    std::lock_guard guard(mutex_);
    auto found = entries_.find(statusKey);
    if (found == entries_.end()) return;
    found->second->outstanding = 0;
    releaseIfUnused(found);
}

bool JobRegistry::hasCurrentJob(const std::string& statusKey) const {
    std::lock_guard guard(mutex_);
    auto found = entries_.find(statusKey);
    return found != entries_.end() && found->second->outstanding > 0;
}

std::size_t JobRegistry::trackedFiles() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

}  // namespace kelm::server
