// Which files this process has queued or is hashing, keyed by the file's status key, and one
// generation number per file. Invalidating a changed file and retrying a failed one supersede
// the file's generation, so a job queued before writes nothing after that (its open descriptor
// may still read the old content). The per-file lock orders these against each other: the
// handler holds it around its claim, status read, invalidation and queuing; a worker holds it
// around each HSET and its final SET, after checking that its generation is still current.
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
    // The lock of one file; every query and change below is made under it.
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

    // Registers one more job about to be written to the channel; returns its generation.
    std::uint64_t enqueue(FileLock& file);
    // Makes every job queued so far stale.
    void supersede(FileLock& file);
    // Whether a job of the current generation is queued or running in this process.
    bool hasCurrentJob(const FileLock& file) const;
    bool isCurrent(const FileLock& file, std::uint64_t generation) const;
    // A job ended, however it ended (also when it was stale).
    void finished(FileLock& file, std::uint64_t generation);

    // Files with an entry (current jobs outstanding or a lock held); for tests.
    std::size_t trackedFiles() const;

private:
    void release(const std::string& key);

    mutable std::mutex mapMutex_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
    std::uint64_t nextGeneration_ = 1;  // under mapMutex_; numbers are never reused
};

}  // namespace kelm::server
