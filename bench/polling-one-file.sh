#!/usr/bin/env bash
# Polling one file from many connections: polls/s of one hashed 1 MiB file from 4, 16 and 64
# keep-alive connections against the same polls spread over 16 such files, medians of three
# rounds (target: >= 0.8 at 64 connections: polls of one file are not serialised).
# Last line: the ratio at 64 connections.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/www-one-file"; mkdir -p "$root"
for i in $(seq 0 15); do make_file "$root/f$i" 1; done
redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port); start_kelm "$port" "$root" "$redis_port"
for i in $(seq 0 15); do wait_hashed "$port" "f$i"; done
duration=${BENCH_SECONDS:-5}

# polls CONNECTIONS FILES: one wrk run, its output on standard output.
polls() {
  local connections=$1 files=$2 threads=$(( $1 < 8 ? $1 : 8 ))
  wrk -t "$threads" -c "$connections" -d "${duration}s" -s "$BENCH_REPO/bench/rotate-paths.lua" \
      "http://127.0.0.1:$port" -- "$files"
}

for connections in 4 16 64; do
  one=() many=()
  polls "$connections" 1 >/dev/null
  for _ in 1 2 3; do
    out=$(polls "$connections" 1); check_wrk "$out"; one+=("$(wrk_figure "$out" requests)")
    out=$(polls "$connections" 16); check_wrk "$out"; many+=("$(wrk_figure "$out" requests)")
  done
  one_median=$(median "${one[@]}"); many_median=$(median "${many[@]}")
  result=$(ratio "$one_median" "$many_median")
  printf '%2d connections: one file %.0f polls/s, 16 files %.0f polls/s, ratio %s\n' \
         "$connections" "$one_median" "$many_median" "$result"
done
echo "polls of one file against 16 at 64 connections: $result"
