#!/usr/bin/env bash
# Invalidation: 1,000,000 unrelated keys in Redis (other files' keys under the same web root);
# a small hashed file changes on disk, and its next /kelm/ request finds the change and drops
# the file's keys. Timed: that request, and the worst stall of an unrelated Redis client
# sending PING in a tight loop meanwhile (target <= 5 ms), against the same client's worst
# before the request. Five rounds, medians. The unrelated keys have the shape of other files'
# keys under the same web root: the longer the prefix they share with the file's pattern, the
# longer a whole-keyspace match takes. Last line: the median worst stall in ms.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/inval"; mkdir -p "$root"
keys=${BENCH_KEYS:-1000000}
key_prefix=${BENCH_KEY_PREFIX:-$root/unrelated-}  # e.g. "key:" for short keys
redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port); start_kelm "$port" "$root" "$redis_port" WORKER=1

awk -v n="$keys" -v prefix="$key_prefix" 'BEGIN {
  for (i = 0; i < n; i++) {
    key = prefix i ".bin_sha1"
    printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$1\r\nx\r\n", length(key), key
  }
}' | redis-cli -p "$redis_port" --pipe >/dev/null
filled=$(redis-cli -p "$redis_port" DBSIZE)
[ "$filled" -eq "$keys" ] || { echo "bench: Redis holds $filled keys, not $keys" >&2; exit 1; }

file="$root/small.bin"
head -c 1024 /dev/urandom >"$file"
"$BENCH_PROBE" hashed "$redis_port" "$port" /kelm/small.bin "$(status_key "$file")" >/dev/null

# An unchanged file's poll, for comparison.
read -r poll_ms poll_stall _ _ <<<"$("$BENCH_PROBE" stall "$redis_port" "$port" /kelm/small.bin)"

request_runs=() stall_runs=() before_runs=()
for _ in 1 2 3 4 5; do
  head -c 1024 /dev/urandom >"$file"
  probe=$("$BENCH_PROBE" stall "$redis_port" "$port" /kelm/small.bin)
  read -r request_ms stall_ms before_ms pings <<<"$probe"
  [ "$pings" -gt 0 ] || { echo "bench: the unrelated client sent no PING" >&2; exit 1; }
  request_runs+=("$request_ms") stall_runs+=("$stall_ms") before_runs+=("$before_ms")
  # The request saw the change (the new digest is stored), the file is hashed anew, and no
  # unrelated key went.
  stored=$(redis-cli -p "$redis_port" GET "${file}_sha1")
  if [ "$stored" != "$(sha1sum "$file" | cut -d' ' -f1)" ]; then
    echo "bench: the change went unseen (stored digest $stored)" >&2
    exit 1
  fi
  "$BENCH_PROBE" wait "$redis_port" "$(status_key "$file")" >/dev/null
  # Every key but the file's own (named after the file, whatever their number) is unrelated.
  own=$(redis-cli -p "$redis_port" --scan --pattern "${file}_*" | wc -l)
  left=$(( $(redis-cli -p "$redis_port" DBSIZE) - own ))
  if [ "$left" -ne "$keys" ]; then
    echo "bench: $left unrelated keys after the invalidation, not $keys" >&2
    exit 1
  fi
done

load_note
echo "rounds (ms): request ${request_runs[*]}; worst stall ${stall_runs[*]}; worst before the request ${before_runs[*]}"
echo "unchanged file's poll: $poll_ms ms, worst stall meanwhile $poll_stall ms"
echo "change-triggered request at $keys unrelated keys (${key_prefix}N.bin_sha1): $(median "${request_runs[@]}") ms"
echo "unrelated client's worst stall: $(median "${stall_runs[@]}") ms (largest $(largest "${stall_runs[@]}") ms; $(median "${before_runs[@]}") ms before the request; target <= 5)"
echo "invalidation worst stall ms: $(median "${stall_runs[@]}")"
