#!/usr/bin/env bash
# Digest cache: the memory that the in-process whole-file digest cache takes for a working set
# of 100,000 files (target: about 16 MiB at the most), every one of them kept.
# Last line: the cache's memory in MiB.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
count=${BENCH_FILES:-100000}
g++ -O2 -std=c++23 -I"$BENCH_REPO" -I"$BENCH_BUILD/generated" -o "$BENCH_WORK/digest-cache" \
    "$BENCH_REPO/bench/digest_cache_memory.cpp" "$BENCH_REPO/kelm-api/App/DigestCache.cpp" \
    "$BENCH_BUILD/lib/kelm/libkelm_lib.a" "$BENCH_BUILD/platform/libkelm_platform_io.a" -lcrypto
read -r files hits bytes lru <<<"$("$BENCH_WORK/digest-cache" "$count")"
mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f\n", b / 1048576 }')
echo "$files files: $hits kept, $mib MiB ($((bytes / files)) bytes a file; target <= 16 MiB)"
[ "$hits" -eq "$files" ] && [ "$lru" -eq 1 ] || { echo "the working set does not fit" >&2; exit 1; }
echo "digest cache MiB: $mib"
