#!/usr/bin/env bash
# Polling: requests/s of /kelm/<file> for an unchanged, fully hashed 50 MiB file against the
# same for a 1 KiB file (target >= 0.8: the cost of a poll must not grow with the file).
# Last line: the ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
root="$BENCH_WORK/poll"; mkdir -p "$root"
make_file "$root/fifty.bin" 50
head -c 1024 /dev/urandom >"$root/small.bin"
redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=2
for name in fifty.bin small.bin; do
  curl -sf "http://127.0.0.1:$port/kelm/$name" >/dev/null
  wait_hashed "$port" "$name"
done
sleep 3  # whole-file digests older than the change-time guard
duration=${BENCH_DURATION:-10s}
run() { wrk -t 4 -c 16 -d "$duration" "http://127.0.0.1:$port/kelm/$1"; }
big=$(wrk_figure "$(run fifty.bin)" requests); small=$(wrk_figure "$(run small.bin)" requests)
echo "50 MiB file: $big polls/s, 1 KiB file: $small polls/s (target >= 0.8)"
echo "polling ratio: $(ratio "$big" "$small")"
