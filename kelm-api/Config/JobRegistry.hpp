// What this process knows of its own hashing jobs, by the file's status key: the generation of
// the job it queued last for the file and whether that job is still queued or running here,
// and a per-file lock. Redis decides whether a job may write (see DB/JobFence.hpp); this record
// only spares the handler a Redis round trip for a file "working" under a job of its own, and
// lets requests in this process that find a file changed run its invalidation one at a time.
// An entry lives while a job of the file is outstanding or its lock is held or awaited.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelm::server {

class JobRegistry {
    struct Entry;

public:
    // The lock of one file, held by a request across the steps that must not interleave with
    // another request's for the same file (its invalidation and the job queued after it).
    class FileLock {
    public:
        FileLock(FileLock&&) noexcept;
        FileLock& operator=(FileLock&&) = delete;
        ~FileLock();

    private:
        friend class JobRegistry;
        FileLock(JobRegistry& registry, std::string key, std::shared_ptr<Entry> entry);
        JobRegistry* registry_;
        std::string key_;
        std::shared_ptr<Entry> entry_;
        std::unique_lock<std::mutex> lock_;
    };

    FileLock lock(const std::string& statusKey);

    // A job of this generation was written to the channel; it is the file's current job here.
    void enqueued(const std::string& statusKey, std::uint64_t generation);
    // A job ended, however it ended (also when it was stale).
    void finished(const std::string& statusKey, std::uint64_t generation);
    // The file's jobs in this process are stale (its keys were just deleted).
    void superseded(const std::string& statusKey);
    // Whether the job this process queued last for the file is still queued or running.
    bool hasCurrentJob(const std::string& statusKey) const;

    // Files with an entry (current jobs outstanding or a lock held); for tests.
    std::size_t trackedFiles() const;

private:
    void releaseIfUnused(std::unordered_map<std::string, std::shared_ptr<Entry>>::iterator found);
    void unlockUser(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace kelm::server
