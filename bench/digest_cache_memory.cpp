// The memory of the whole-file digest cache: fills a cache with `count` files' digests (as
// polling that many distinct files does) and prints the resident memory it took, in bytes, and
// whether every entry is still there (the working set fits) and the least recently used goes
// first once it is full.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kelm-api/App/DigestCache.hpp"

namespace {

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

kelm::server::FileIdentity file(std::size_t i) {
    return kelm::server::FileIdentity{2049, static_cast<ino_t>(1000000 + i * 7), 1048576,
                                      1'600'000'000'000'000'000, 1'600'000'000'000'000'000};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::int64_t now = 1'700'000'000'000'000'000;
    const std::string digest(40, 'a');
    const long before = residentBytes();
    auto* cache = new kelm::server::DigestCache();
    for (std::size_t i = 0; i < count; ++i) cache->store(file(i), now, digest);
    const long after = residentBytes();
    std::size_t hits = 0;
    for (std::size_t i = 0; i < count; ++i) hits += cache->lookup(file(i), now) ? 1 : 0;
    // One more file than it holds, when full: the least recently used (file 0) goes.
    cache->store(file(count), now, digest);
    const bool lruDropped = count < kelm::server::DigestCache::defaultCapacity ||
                            (!cache->lookup(file(0), now) && cache->lookup(file(1), now));
    std::printf("%zu %zu %ld %d\n", count, hits, after - before, lruDropped ? 1 : 0);
    return 0;
}
