#!/usr/bin/env bash
# Metadata answer: a fully hashed file of 100,000 blocks (1 KiB blocks); the latency of its
# /kelm/ answer against `redis-cli --no-raw HGETALL` of the same key (target <= 2 x), and the
# server's memory during the answer against the answer's size (target <= 4 x).
# Last line: the latency ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/meta"; mkdir -p "$root"
head -c $((100000 * 1024)) /dev/urandom >"$root/many.bin"
redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=1 BLOCK_SIZE=1024
curl -sf "http://127.0.0.1:$port/kelm/many.bin" >/dev/null
wait_hashed "$port" many.bin
kill "$KELM_PID"

# A fresh server for the measurements, so its memory holds nothing of the hashing.
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=1 BLOCK_SIZE=1024
sleep 1
rss_before=$(rss_kib "$KELM_PID")
echo 5 >"/proc/$KELM_PID/clear_refs"  # reset the peak
answer_bytes=$(curl -sf "http://127.0.0.1:$port/kelm/many.bin" | wc -c)
peak=$(hwm_kib "$KELM_PID")
sleep 3  # let the whole-file digest settle so polls do not re-read the file
key="$root/many.bin_1024"
rounds=${BENCH_ROUNDS:-20}

t0=$(now)
for _ in $(seq "$rounds"); do redis-cli -p "$redis_port" --no-raw HGETALL "$key" >/dev/null; done
redis_seconds=$(elapsed "$t0" "$(now)")
t0=$(now)
for _ in $(seq "$rounds"); do curl -sf "http://127.0.0.1:$port/kelm/many.bin" >/dev/null; done
kelm_seconds=$(elapsed "$t0" "$(now)")

extra_kib=$((peak - rss_before))
memory_ratio=$(awk -v e="$extra_kib" -v a="$answer_bytes" 'BEGIN { printf "%.2f", e * 1024 / a }')
echo "answer: $answer_bytes bytes; memory during the answer: +${extra_kib} KiB = ${memory_ratio} x the answer (target <= 4)"
echo "per answer: kelm-api $(awk -v s="$kelm_seconds" -v n="$rounds" 'BEGIN{printf "%.1f", s*1000/n}') ms, redis-cli HGETALL $(awk -v s="$redis_seconds" -v n="$rounds" 'BEGIN{printf "%.1f", s*1000/n}') ms (target <= 2)"
echo "metadata-answer ratio: $(ratio "$kelm_seconds" "$redis_seconds")"
