#!/usr/bin/env bash
# Connections: what an idle keep-alive connection costs the server. 4,000 connections each make
# one request and then stay open and idle; the growth of the server's resident memory divided
# by the count is the cost of one (target <= 16 KiB), and every connection must still be
# answered afterwards. Last line: the KiB per idle connection.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
ulimit -n "$(ulimit -Hn)"
count=${BENCH_CONNECTIONS:-4000}
g++ -O2 -std=c++20 -o "$BENCH_WORK/connections" "$BENCH_REPO/bench/connections.cpp"
root="$BENCH_WORK/www"; mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/small.bin"
port=$(free_port); start_kelm "$port" "$root" "$(free_port)"
figures=$("$BENCH_WORK/connections" "$port" "$count" "$KELM_PID" /small.bin)
read -r total first second before idle <<<"$figures"
per=$(awk -v a="$before" -v b="$idle" -v n="$total" 'BEGIN { printf "%.1f\n", (b - a) / n }')
echo "$total idle connections: server RSS $((before / 1024)) MiB before," \
     "$((idle / 1024)) MiB with them; $first answered at first, $second after idling"
if [ "$first" -ne "$total" ] || [ "$second" -ne "$total" ]; then
  echo "some connections were not answered" >&2
  exit 1
fi
echo "KiB per idle connection: $per (target <= 16)"
