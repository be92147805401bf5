#!/usr/bin/env bash
# Hashing: from the first /kelm/ request to no "pending" for a 1 GiB page-cached file with
# 2 MiB blocks and one worker, against `openssl dgst -sha1` of the same file (target >= 0.9 x
# its throughput); then four such files with four workers against one worker (target >= 3 x).
# Last line: the one-worker ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/hash"; mkdir -p "$root"
for i in 1 2 3 4; do make_file "$root/f$i.bin" 1024; done

cat "$root/f1.bin" >/dev/null
t0=$(now); openssl dgst -sha1 "$root/f1.bin" >/dev/null; t1=$(now)
openssl_seconds=$(elapsed "$t0" "$t1")

# Runs in a command substitution, a subshell whose servers the exit trap of the script never
# sees: it stops its own.
hash_files() {  # hash_files WORKERS FILES...: seconds until every file is fully hashed
  local workers=$1; shift
  local redis_port; redis_port=$(free_port); start_redis "$redis_port"
  local port; port=$(free_port)
  start_kelm "$port" "$root" "$redis_port" WORKER="$workers" BLOCK_SIZE=2097152
  for name in "$@"; do cat "$root/$name" >/dev/null; done  # page-cached, as openssl's file was
  local start; start=$(now)
  for name in "$@"; do curl -sf "http://127.0.0.1:$port/kelm/$name" >/dev/null; done
  for name in "$@"; do wait_hashed "$port" "$name"; done
  elapsed "$start" "$(now)"
  kill "$KELM_PID" "$REDIS_PID"
  wait "$KELM_PID" "$REDIS_PID" 2>/dev/null || true
}

one=$(hash_files 1 f1.bin)
four=$(hash_files 4 f1.bin f2.bin f3.bin f4.bin)
one_ratio=$(awk -v o="$openssl_seconds" -v k="$one" 'BEGIN { printf "%.2f", o / k }')
scale=$(awk -v one="$one" -v four="$four" 'BEGIN { printf "%.2f", (4 / four) / (1 / one) }')
echo "openssl dgst -sha1: ${openssl_seconds}s per GiB; one worker: ${one}s; four files, four workers: ${four}s"
echo "four workers vs one: ${scale}x (target >= 3)"
echo "hashing ratio: $one_ratio"
