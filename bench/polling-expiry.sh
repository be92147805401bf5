#!/usr/bin/env bash
# Polls at the expiry of a kept digest: a hashed 99 MiB file (under the 100 MiB limit, so every
# poll compares its whole-file digest; the digest kept in memory stands in for reading the file
# for its trust window, 10 s, after which the file is read again) polled from 1, 16 and 64
# keep-alive connections for three windows each. The server runs with LOG_LEVEL=Trace, which
# logs a line at every read of a file for its digest: reads per expiry are the reads counted
# during a run over the windows that ended in it (groups of reads more than half a window
# apart). Beside them wrk's 99th percentile latency, and the same for 64 connections polling a
# hashed file of exactly 100 MiB, never read by a request. Target: at most 2 reads per expiry
# at 64 connections (one request reads, the others take its digest). Last line: reads per
# expiry at 64 connections.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/www-expiry"; mkdir -p "$root"
make_file "$root/f99.bin" 99
make_file "$root/f100.bin" 100
redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" LOG_LEVEL=Trace
log="$BENCH_WORK/kelm-$port.log"
"$BENCH_PROBE" hashed "$redis_port" "$port" /kelm/f99.bin "$(status_key "$root/f99.bin")" \
                                    "$port" /kelm/f100.bin "$(status_key "$root/f100.bin")" >/dev/null
window=10
duration=${BENCH_SECONDS:-$((3 * window + 1))}

# polls CONNECTIONS PATH [SECONDS]: one wrk run with its latency distribution, its output on
# standard output.
polls() {
  local connections=$1 threads=$(( $1 < 4 ? $1 : 4 ))
  wrk_checked -t "$threads" -c "$connections" -d "${3:-$duration}s" --latency \
              -s "$BENCH_REPO/bench/kelm-poll.lua" "http://127.0.0.1:$port$2"
}

# p99 OUTPUT: wrk's 99th percentile latency in milliseconds.
p99() {
  awk '$1 == "99%" { v = $2; n = v + 0
         if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
         printf "%.1f\n", n }' <<<"$1"
}

# reads_since LINE: "READS EXPIRIES" for the read lines of f99.bin after line LINE of the log:
# their number, and the groups they fall in (a new group after a gap of half a window).
reads_since() {
  tail -n +"$(( $1 + 1 ))" "$log" |
    awk -v path="read $root/f99.bin for its digest" -v gap=$(( window / 2 )) '
      index($0, path) {
        gsub(/[-T:]/, " ", $1); t = mktime($1)
        if (reads == 0 || t - last > gap) groups++
        reads++; last = t }
      END { printf "%d %d\n", reads, groups }'
}

lines() { wc -l <"$log"; }

sleep 3  # both files settled: the digests read from now on may be kept
polls 4 /kelm/f99.bin 2 >/dev/null; polls 4 /kelm/f100.bin 2 >/dev/null  # warm-up
summary=()
for connections in 1 16 64; do
  before=$(lines)
  out=$(polls "$connections" /kelm/f99.bin)
  read -r reads expiries < <(reads_since "$before")
  if [ "$expiries" -eq 0 ]; then
    echo "bench: no read of f99.bin in ${duration} s: the kept digest never expired" >&2
    exit 1
  fi
  per=$(ratio "$reads" "$expiries")
  printf '%2d connections: %d reads in %d expiries (%s per expiry), %s polls/s, p99 %s ms\n' \
         "$connections" "$reads" "$expiries" "$per" "$(wrk_figure "$out" requests)" "$(p99 "$out")"
  summary+=("$per")
done
out=$(polls 64 /kelm/f100.bin)
printf '64 connections on the 100 MiB file (never read): %s polls/s, p99 %s ms\n' \
       "$(wrk_figure "$out" requests)" "$(p99 "$out")"
load_note
echo "reads per expiry at 1, 16, 64 connections: ${summary[*]} (target at 64: <= 2)"
echo "reads per expiry at 64 connections: ${summary[2]}"
