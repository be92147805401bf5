#!/usr/bin/env bash
# Hashing: a 1 GiB page-cached file with 2 MiB blocks and one worker, timed from the first
# /kelm/ request to its status key reading "done" (a Redis client reads the key about once a
# millisecond; nothing polls the server), against `openssl dgst -sha1` of the same file
# (target >= 0.9 x its throughput); then four such files with four workers against one worker
# (target >= 3 x); then a 99 MiB file, which the request reads whole for its digest and its job
# hashes twice (each block and the whole content), against openssl over it (target >= 0.3 x,
# three SHA-1 passes where openssl makes one). Three rounds taking turns, medians. Last line:
# the one-worker ratio of the 1 GiB file.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/hash"; mkdir -p "$root"
for i in 1 2 3 4; do make_file "$root/f$i.bin" 1024; done
make_file "$root/small.bin" 99

# hash_files WORKERS NAME...: a fresh Redis and kelm-api with WORKERS workers; HASH_SECONDS is
# the time from the first request until every file reads "done".
hash_files() {
  local workers=$1; shift
  local redis_port port name items=()
  redis_port=$(free_port); start_redis "$redis_port"
  port=$(free_port); start_kelm "$port" "$root" "$redis_port" WORKER="$workers" BLOCK_SIZE=2097152
  for name in "$@"; do
    cat "$root/$name" >/dev/null  # page-cached, as openssl's file is
    items+=("$port" "/kelm/$name" "$(status_key "$root/$name" 2097152)")
  done
  HASH_SECONDS=$("$BENCH_PROBE" hashed "$redis_port" "${items[@]}")
  stop_pids "$KELM_PID" "$REDIS_PID"
}

# openssl_seconds FILE: the time openssl takes to hash FILE, page-cached.
openssl_seconds() {
  cat "$1" >/dev/null
  local t0 t1
  t0=$(now); openssl dgst -sha1 "$1" >/dev/null; t1=$(now)
  elapsed "$t0" "$t1"
}

openssl_runs=() one_runs=() four_runs=() small_openssl_runs=() small_runs=()
for _ in 1 2 3; do
  openssl_runs+=("$(openssl_seconds "$root/f1.bin")")
  hash_files 1 f1.bin; one_runs+=("$HASH_SECONDS")
  hash_files 4 f1.bin f2.bin f3.bin f4.bin; four_runs+=("$HASH_SECONDS")
  small_openssl_runs+=("$(openssl_seconds "$root/small.bin")")
  hash_files 1 small.bin; small_runs+=("$HASH_SECONDS")
done
openssl_seconds=$(median "${openssl_runs[@]}")
one=$(median "${one_runs[@]}")
four=$(median "${four_runs[@]}")
small_openssl=$(median "${small_openssl_runs[@]}")
small=$(median "${small_runs[@]}")
one_ratio=$(awk -v o="$openssl_seconds" -v k="$one" 'BEGIN { printf "%.2f", o / k }')
scale=$(awk -v one="$one" -v four="$four" 'BEGIN { printf "%.2f", (4 / four) / (1 / one) }')
small_ratio=$(awk -v o="$small_openssl" -v k="$small" 'BEGIN { printf "%.2f", o / k }')
load_note
echo "rounds (s): openssl ${openssl_runs[*]}; one worker ${one_runs[*]}; four workers ${four_runs[*]}"
echo "rounds (s), 99 MiB: openssl ${small_openssl_runs[*]}; one worker ${small_runs[*]}"
echo "openssl dgst -sha1: ${openssl_seconds}s per GiB; one worker: ${one}s; four files, four workers: ${four}s"
echo "four workers vs one: ${scale}x (target >= 3)"
echo "a 99 MiB file from its first request to done: ${small}s, openssl ${small_openssl}s: ${small_ratio}x (target >= 0.3)"
echo "hashing ratio: $one_ratio"
