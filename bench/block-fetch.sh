#!/usr/bin/env bash
# Block fetch: wrk fetching random 2 MiB byte ranges of a 1 GiB file over keep-alive, against
# kelm-api and against nginx (sendfile on) serving the same directory. Target: kelm-api's
# throughput >= 0.9 x nginx's. Last line: the ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/www"; mkdir -p "$root"
make_file "$root/big.bin" 1024
export BENCH_FILE_SIZE=$((1024 * 1048576))
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-16}

kelm_port=$(free_port); start_kelm "$kelm_port" "$root" "$(free_port)"
nginx_port=$(free_port); start_nginx "$nginx_port" "$root"

run() { wrk -t 4 -c "$connections" -d "$duration" -s "$BENCH_REPO/bench/random-range.lua" "http://127.0.0.1:$1/big.bin"; }
compare_rounds bytes "$kelm_port" "$nginx_port"
kelm_bytes=$KELM_FIGURE; nginx_bytes=$NGINX_FIGURE
echo "kelm-api: $((kelm_bytes / 1048576)) MiB/s, nginx: $((nginx_bytes / 1048576)) MiB/s (target >= 0.9)"
echo "block-fetch ratio: $(ratio "$kelm_bytes" "$nginx_bytes")"
