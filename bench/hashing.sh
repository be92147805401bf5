#!/usr/bin/env bash
# Hashing: a 1 GiB page-cached file with 2 MiB blocks and one worker, timed from the first
# /kelm/ request to its status key reading "done" (a Redis client reads the key about once a
# millisecond; nothing polls the server), against `openssl dgst -sha1` of the same file
# (target >= 0.9 x its throughput); then four such files with four workers against one worker
# (target >= 3 x). Three rounds taking turns, medians. Last line: the one-worker ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/hash"; mkdir -p "$root"
for i in 1 2 3 4; do make_file "$root/f$i.bin" 1024; done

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

openssl_runs=() one_runs=() four_runs=()
for _ in 1 2 3; do
  cat "$root/f1.bin" >/dev/null
  t0=$(now); openssl dgst -sha1 "$root/f1.bin" >/dev/null; t1=$(now)
  openssl_runs+=("$(elapsed "$t0" "$t1")")
  hash_files 1 f1.bin; one_runs+=("$HASH_SECONDS")
  hash_files 4 f1.bin f2.bin f3.bin f4.bin; four_runs+=("$HASH_SECONDS")
done
openssl_seconds=$(median "${openssl_runs[@]}")
one=$(median "${one_runs[@]}")
four=$(median "${four_runs[@]}")
one_ratio=$(awk -v o="$openssl_seconds" -v k="$one" 'BEGIN { printf "%.2f", o / k }')
scale=$(awk -v one="$one" -v four="$four" 'BEGIN { printf "%.2f", (4 / four) / (1 / one) }')
load_note
echo "rounds (s): openssl ${openssl_runs[*]}; one worker ${one_runs[*]}; four workers ${four_runs[*]}"
echo "openssl dgst -sha1: ${openssl_seconds}s per GiB; one worker: ${one}s; four files, four workers: ${four}s"
echo "four workers vs one: ${scale}x (target >= 3)"
echo "hashing ratio: $one_ratio"
