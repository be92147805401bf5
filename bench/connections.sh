#!/usr/bin/env bash
# Connections: the server's resident memory with 2,000 idle keep-alive connections open
# (target <= 150 MiB), and every connection still answered afterwards.
# Last line: the resident memory in MiB.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
ulimit -n "$(ulimit -Hn)"
count=${BENCH_CONNECTIONS:-2000}
g++ -O2 -std=c++20 -o "$BENCH_WORK/connections" "$BENCH_REPO/bench/connections.cpp"
root="$BENCH_WORK/www"; mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/small.bin"
port=$(free_port); start_kelm "$port" "$root" "$(free_port)"
read -r total first second rss <<<"$("$BENCH_WORK/connections" "$port" "$count" "$KELM_PID" /small.bin)"
echo "$total connections: $first answered at first, $second answered after idling; server RSS $((rss / 1024)) MiB (target <= 150)"
[ "$first" -eq "$total" ] && [ "$second" -eq "$total" ] || { echo "some connections were not answered" >&2; exit 1; }
echo "connections RSS MiB: $((rss / 1024))"
