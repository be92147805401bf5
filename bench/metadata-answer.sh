#!/usr/bin/env bash
# Metadata answer of a fully hashed file of 500,000 blocks (1 KiB blocks, BENCH_BLOCKS to
# change the count):
# - its latency against `redis-cli HGETALL` of the same key, in redis-cli's default (--no-raw)
#   and --raw output modes (target <= 2 x each);
# - the server's extra memory (peak resident memory over that of the idle server) during one
#   answer and during eight answers at once, against the size of the answers in flight
#   (target <= 2 x), and the resident memory once they are sent (target: back near idle).
# Every answer must be an ok answer of the full size with no block "pending".
# Last line: the latency ratio against --raw.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
blocks=${BENCH_BLOCKS:-500000}
rounds=${BENCH_ROUNDS:-5}
root="$BENCH_WORK/meta"; mkdir -p "$root"
file="$root/many-$blocks.bin"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne $((blocks * 1024)) ]; then
  head -c $((blocks * 1024)) /dev/urandom >"$file"
fi
name=$(basename "$file")
key="$file"_1024
redis_port=$(free_port); start_redis "$redis_port"

# Hashing: one request queues the file, then the status key says when the worker is done.
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=1 BLOCK_SIZE=1024
kelm_meta "http://127.0.0.1:$port/kelm/$name" >/dev/null
until [ "$(redis-cli -p "$redis_port" GET "${key}_status")" = done ]; do sleep 0.5; done
kill "$KELM_PID"

# GET /kelm/<name> into $1; fails unless it is an ok answer listing every block with its digest.
fetch_answer() {
  local out=$1
  kelm_meta "http://127.0.0.1:$port/kelm/$name" "$out"
  if grep -q '"pending"' "$out"; then echo "answer with pending blocks" >&2; return 1; fi
}

# A fresh server for the measurements, so its memory holds nothing of the hashing.
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=1 BLOCK_SIZE=1024
http_get "http://127.0.0.1:$port/kelm/"
sleep 1
idle=$(rss_kib "$KELM_PID")

answers="$BENCH_WORK/meta-answers"; mkdir -p "$answers"
echo 5 >"/proc/$KELM_PID/clear_refs"  # reset the peak
fetch_answer "$answers/one"
one_peak=$(hwm_kib "$KELM_PID")
answer_bytes=$(stat -c %s "$answers/one")
sleep 2
one_after=$(rss_kib "$KELM_PID")

echo 5 >"/proc/$KELM_PID/clear_refs"
pids=()
for i in 1 2 3 4 5 6 7 8; do fetch_answer "$answers/eight-$i" & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done
eight_peak=$(hwm_kib "$KELM_PID")
for i in 1 2 3 4 5 6 7 8; do cmp -s "$answers/one" "$answers/eight-$i"; done
sleep 2
eight_after=$(rss_kib "$KELM_PID")

t0=$(now)
for _ in $(seq "$rounds"); do redis-cli -p "$redis_port" --no-raw HGETALL "$key" >/dev/null; done
noraw_seconds=$(elapsed "$t0" "$(now)")
t0=$(now)
for _ in $(seq "$rounds"); do redis-cli -p "$redis_port" --raw HGETALL "$key" >/dev/null; done
raw_seconds=$(elapsed "$t0" "$(now)")
t0=$(now)
for _ in $(seq "$rounds"); do http_get "http://127.0.0.1:$port/kelm/$name"; done
kelm_seconds=$(elapsed "$t0" "$(now)")
rm -rf "$answers"

mib() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }
per_answer() {  # KIB COUNT: KiB over COUNT answers, as a multiple of the answer's size
  awk -v k="$1" -v n="$2" -v a="$answer_bytes" 'BEGIN { printf "%.2f", k * 1024 / (n * a) }'
}
ms() { awk -v s="$1" -v n="$rounds" 'BEGIN { printf "%.0f ms", s * 1000 / n }'; }
echo "answer: $answer_bytes bytes ($blocks blocks); idle server: $(mib "$idle") resident"
echo "one answer: +$(mib $((one_peak - idle))) at the peak = $(per_answer $((one_peak - idle)) 1) x the answer (target <= 2); +$(mib $((one_after - idle))) resident after"
echo "eight at once: +$(mib $((eight_peak - idle))) at the peak = $(per_answer $((eight_peak - idle)) 8) x per answer (target <= 2); +$(mib $((eight_after - idle))) resident after"
echo "per answer: kelm-api $(ms "$kelm_seconds"), redis-cli --no-raw HGETALL $(ms "$noraw_seconds") (ratio $(ratio "$kelm_seconds" "$noraw_seconds")), redis-cli --raw HGETALL $(ms "$raw_seconds") (target <= 2)"
echo "metadata-answer ratio: $(ratio "$kelm_seconds" "$raw_seconds")"
