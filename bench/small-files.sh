#!/usr/bin/env bash
# Small files: wrk on a 1 KiB file with 64 connections, against kelm-api and nginx.
# Target: kelm-api's requests/s >= 0.6 x nginx's. Last line: the ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/www"; mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/small.bin"
duration=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-4}

kelm_port=$(free_port); start_kelm "$kelm_port" "$root" "$(free_port)"
nginx_port=$(free_port); start_nginx "$nginx_port" "$root"
# wrk counts only statuses of 400 or more: make sure both answer 200.
http_get "http://127.0.0.1:$kelm_port/small.bin"
http_get "http://127.0.0.1:$nginx_port/small.bin"

run() { wrk_checked -t "$threads" -c 64 -d "$duration" "http://127.0.0.1:$1/small.bin"; }
compare_rounds requests "$kelm_port" "$nginx_port"
kelm_rps=$KELM_FIGURE; nginx_rps=$NGINX_FIGURE
echo "client: $threads wrk threads, busiest at $KELM_CLIENT % CPU against kelm-api, $NGINX_CLIENT % against nginx"
load_note
echo "kelm-api: $kelm_rps requests/s, nginx: $nginx_rps requests/s (target >= 0.6)"
echo "small-files ratio: $(ratio "$kelm_rps" "$nginx_rps")"
