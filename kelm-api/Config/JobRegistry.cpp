#include "kelm-api/Config/JobRegistry.hpp"

#include <utility>

namespace kelm::server {

struct JobRegistry::Entry {
    std::mutex fileMutex;
    // Guarded by fileMutex:
    std::uint64_t generation = 0;
    std::size_t currentJobs = 0;  // outstanding jobs of `generation`
    // Guarded by the registry's mapMutex_:
    std::size_t lockUsers = 0;
};

JobRegistry::FileLock::FileLock(JobRegistry& registry, std::string key,
                                std::shared_ptr<Entry> entry)
    : registry_(&registry),
      key_(std::move(key)),
      entry_(std::move(entry)),
      lock_(entry_->fileMutex) {}

JobRegistry::FileLock::FileLock(FileLock&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)),
      lock_(std::move(other.lock_)) {}

JobRegistry::FileLock::~FileLock() {
    if (registry_ == nullptr) return;
    lock_.unlock();
    registry_->release(key_);
}

JobRegistry::FileLock JobRegistry::lock(const std::string& statusKey) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(mapMutex_);
        auto& slot = entries_[statusKey];
        if (!slot) {
            slot = std::make_shared<Entry>();
            slot->generation = nextGeneration_++;
        }
        ++slot->lockUsers;
        entry = slot;
    }
    return FileLock(*this, statusKey, std::move(entry));
}

void JobRegistry::release(const std::string& key) {
    std::lock_guard guard(mapMutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = *found->second;
    if (--entry.lockUsers == 0) {
        // No thread holds or waits for the file lock (lock() counts its users under
        // mapMutex_ first), and only lock holders change currentJobs. Stale jobs need no
        // entry: a new one starts at a generation none of them has.
        if (entry.currentJobs == 0) entries_.erase(found);
    }
}

std::uint64_t JobRegistry::enqueue(FileLock& file) {
    Entry& entry = *file.entry_;
    ++entry.currentJobs;
    return entry.generation;
}

void JobRegistry::supersede(FileLock& file) {
    std::uint64_t fresh;
    {
        std::lock_guard guard(mapMutex_);
        fresh = nextGeneration_++;
    }
    file.entry_->generation = fresh;
    file.entry_->currentJobs = 0;
}

bool JobRegistry::hasCurrentJob(const FileLock& file) const {
    return file.entry_->currentJobs > 0;
}

bool JobRegistry::isCurrent(const FileLock& file, std::uint64_t generation) const {
    return file.entry_->generation == generation;
}

void JobRegistry::finished(FileLock& file, std::uint64_t generation) {
    Entry& entry = *file.entry_;
    if (entry.generation == generation && entry.currentJobs > 0) --entry.currentJobs;
}

std::size_t JobRegistry::trackedFiles() const {
    std::lock_guard guard(mapMutex_);
    return entries_.size();
}

}  // namespace kelm::server
