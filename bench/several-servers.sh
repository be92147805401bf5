#!/usr/bin/env bash
# Several servers: two kelm-api servers on one Redis and one web root (the same absolute path,
# as the keys are absolute paths). Polls of 16 hashed 1 MiB files in turn, 32 connections
# spread over both servers against all on one; and the hashing of eight 256 MiB files with two
# workers per server, their first requests spread over both servers against all sent to one
# (timed from the first request until every status key reads "done"). Three rounds taking
# turns, medians. Then how often both servers drop the keys of one change: a hashed 1 MiB file
# polled from 16 connections on each server while it is changed 20 times, 1.5 s apart; each
# server's "file sha1 changed" Warn lines counted per change. Last line: the polls/s spread
# over both against one server.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/several"; mkdir -p "$root"
for i in $(seq -w 0 15); do make_file "$root/p$i.bin" 1; done
for i in 0 1 2 3 4 5 6 7; do make_file "$root/h$i.bin" 256; done
duration=${BENCH_DURATION:-10s}

# start_pair: a fresh Redis and two servers on it, two workers each: REDIS_PORT, PORT_A, PORT_B.
start_pair() {
  REDIS_PORT=$(free_port); start_redis "$REDIS_PORT"; PAIR_PIDS=("$REDIS_PID")
  PORT_A=$(free_port); start_kelm "$PORT_A" "$root" "$REDIS_PORT" WORKER=2; PAIR_PIDS+=("$KELM_PID")
  PORT_B=$(free_port); start_kelm "$PORT_B" "$root" "$REDIS_PORT" WORKER=2; PAIR_PIDS+=("$KELM_PID")
}

# poll_files PORT CONNECTIONS THREADS: a wrk_checked run over the 16 files in turn.
poll_files() {
  wrk_checked -t "$3" -c "$2" -d "$duration" -s "$BENCH_REPO/bench/kelm-poll.lua" \
              "http://127.0.0.1:$1/kelm/" -- /kelm/p%02d.bin 16 "$3"
}

# poll_both: requests/s of two runs at once, half the connections on each server.
poll_both() {
  local a="$BENCH_WORK/several-a.out" b="$BENCH_WORK/several-b.out" pa pb
  poll_files "$PORT_A" 16 2 >"$a" & pa=$!
  poll_files "$PORT_B" 16 2 >"$b" & pb=$!
  wait "$pa"; wait "$pb"
  awk '/^Requests\/sec:/ { sum += $2 } END { printf "%.2f\n", sum }' "$a" "$b"
}

start_pair
items=()
for i in $(seq -w 0 15); do items+=("$PORT_A" "/kelm/p$i.bin" "$(status_key "$root/p$i.bin")"); done
"$BENCH_PROBE" hashed "$REDIS_PORT" "${items[@]}" >/dev/null
sleep 3  # whole-file digests older than the change-time guard
saved=$duration; duration=2s
poll_files "$PORT_A" 32 4 >/dev/null; poll_both >/dev/null
duration=$saved
one_runs=() both_runs=()
for _ in 1 2 3; do
  output=$(poll_files "$PORT_A" 32 4); one_runs+=("$(wrk_figure "$output" requests)")
  both_runs+=("$(poll_both)")
done
stop_pids "${PAIR_PIDS[@]}"

# hash_set SPREAD: with a fresh Redis and pair, the first requests of the eight files all to
# server A (SPREAD 0) or taking turns (1); HASH_SECONDS until all read "done".
hash_set() {
  local spread=$1 i port items=()
  start_pair
  for i in 0 1 2 3 4 5 6 7; do
    cat "$root/h$i.bin" >/dev/null
    port=$PORT_A; [ "$spread" -eq 1 ] && [ $((i % 2)) -eq 1 ] && port=$PORT_B
    items+=("$port" "/kelm/h$i.bin" "$(status_key "$root/h$i.bin")")
  done
  HASH_SECONDS=$("$BENCH_PROBE" hashed "$REDIS_PORT" "${items[@]}")
  stop_pids "${PAIR_PIDS[@]}"
}

hash_one_runs=() hash_both_runs=()
for _ in 1 2 3; do
  hash_set 0; hash_one_runs+=("$HASH_SECONDS")
  hash_set 1; hash_both_runs+=("$HASH_SECONDS")
done
# Changes of one polled file: the Warn lines of each change on each server.
make_file "$root/c.bin" 1
start_pair
"$BENCH_PROBE" hashed "$REDIS_PORT" "$PORT_A" /kelm/c.bin "$(status_key "$root/c.bin")" >/dev/null
changes=20
warned() { grep -c "W  file sha1 changed, will recalculate block hashes: $root/c.bin\$" "$1" || true; }
log_a="$BENCH_WORK/kelm-$PORT_A.log" log_b="$BENCH_WORK/kelm-$PORT_B.log"
for port in "$PORT_A" "$PORT_B"; do
  wrk_checked -t 2 -c 16 -d "$(( changes * 3 / 2 + 3 ))s" -s "$BENCH_REPO/bench/kelm-poll.lua" \
              "http://127.0.0.1:$port/kelm/c.bin" >"$BENCH_WORK/several-c-$port.out" &
  PAIR_PIDS+=($!)
done
sleep 1
twice=0 total=0
for ((change = 0; change < changes; change++)); do
  a=$(warned "$log_a") b=$(warned "$log_b")
  dd if=/dev/urandom of="$root/c.bin" bs=4096 count=1 conv=notrunc status=none  # one write
  sleep 1.5
  found=$(( $(warned "$log_a") - a + $(warned "$log_b") - b ))
  total=$(( total + found ))
  [ "$found" -gt 1 ] && twice=$((twice + 1))
done
wait "${PAIR_PIDS[@]:3}"
for port in "$PORT_A" "$PORT_B"; do check_wrk "$(cat "$BENCH_WORK/several-c-$port.out")"; done
"$BENCH_PROBE" wait "$REDIS_PORT" "$(status_key "$root/c.bin")" >/dev/null
stored=$(redis-cli -p "$REDIS_PORT" GET "$root/c.bin_sha1")
if [ "$stored" != "$(sha1sum "$root/c.bin" | cut -d' ' -f1)" ]; then
  echo "bench: the last change of c.bin went unseen (stored digest $stored)" >&2
  exit 1
fi
stop_pids "${PAIR_PIDS[@]:0:3}"

one=$(median "${one_runs[@]}"); both=$(median "${both_runs[@]}")
hash_one=$(median "${hash_one_runs[@]}"); hash_both=$(median "${hash_both_runs[@]}")

load_note
echo "rounds: polls/s one server ${one_runs[*]}, both ${both_runs[*]}; hashing (s) one server ${hash_one_runs[*]}, both ${hash_both_runs[*]}"
echo "hashing eight 256 MiB files: one server's workers ${hash_one}s, both servers' ${hash_both}s ($(ratio "$hash_one" "$hash_both") x faster)"
echo "changes of a 1 MiB file polled on both servers: $twice of $changes dropped by both ($total invalidations)"
echo "polls of 16 files, 32 connections: one server $one/s, spread over both $both/s"
echo "several-servers polls ratio: $(ratio "$both" "$one")"
