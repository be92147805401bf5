#!/usr/bin/env bash
# Block fetch: wrk fetching random 2 MiB byte ranges of a 1 GiB file over keep-alive, against
# kelm-api and against nginx (sendfile on) serving the same directory. Target: kelm-api's
# throughput >= 0.9 x nginx's. Over loopback the client's reads do the copying of every byte,
# so wrk runs a thread per connection (with 8 threads for 16 connections the busiest sat at
# 95 %) for the servers, not the client, to be the limit: the busiest client thread's CPU share
# is printed, and a share of 90 % or more is called out. Last line: the ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/www"; mkdir -p "$root"
make_file "$root/big.bin" 1024
export BENCH_FILE_SIZE=$((1024 * 1048576))
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-16}
threads=${BENCH_THREADS:-$connections}

kelm_port=$(free_port); start_kelm "$kelm_port" "$root" "$(free_port)"
nginx_port=$(free_port); start_nginx "$nginx_port" "$root"

# wrk counts only statuses of 400 or more: make sure both answer a range with 206 and its bytes.
for port in "$kelm_port" "$nginx_port"; do
  answer=$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' \
                -H 'Range: bytes=2097152-4194303' "http://127.0.0.1:$port/big.bin")
  if [ "$answer" != "206 2097152" ]; then
    echo "bench: a 2 MiB range from port $port answered $answer" >&2
    exit 1
  fi
done

run() {
  wrk_checked -t "$threads" -c "$connections" -d "$duration" -s "$BENCH_REPO/bench/random-range.lua" \
              "http://127.0.0.1:$1/big.bin"
}
compare_rounds bytes "$kelm_port" "$nginx_port"
kelm_bytes=$KELM_FIGURE; nginx_bytes=$NGINX_FIGURE
echo "client: $threads wrk threads, busiest at $KELM_CLIENT % CPU against kelm-api, $NGINX_CLIENT % against nginx"
for share in "$KELM_CLIENT" "$NGINX_CLIENT"; do
  if [ "$share" -ge 90 ]; then
    echo "WARNING: a client thread near 100 % CPU: the client may be the limit; raise BENCH_THREADS"
    break
  fi
done
load_note
echo "kelm-api: $((kelm_bytes / 1048576)) MiB/s, nginx: $((nginx_bytes / 1048576)) MiB/s (target >= 0.9)"
echo "block-fetch ratio: $(ratio "$kelm_bytes" "$nginx_bytes")"
