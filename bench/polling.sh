#!/usr/bin/env bash
# Polling: requests/s of /kelm/<file> for an unchanged, fully hashed 50 MiB file against the
# same for a 1 KiB file (target >= 0.8: the cost of a poll must not grow with the file), three
# rounds taking turns, medians. Then the paths that cost: the 2 s of polls right after the
# 50 MiB file changes (the first poll invalidates its keys and queues it again; the others
# read a file too recently changed to trust a stored digest), and polls of many distinct
# 1 MiB files in turn, 4,000 against 5,000 (more files than the whole-file digest cache may
# hold re-read every file on every poll). Last line: the 50 MiB against 1 KiB ratio.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup
build_probe
root="$BENCH_WORK/poll"; mkdir -p "$root/many"
make_file "$root/fifty.bin" 50
head -c 1024 /dev/urandom >"$root/small.bin"
many=5000
if [ "$(find "$root/many" -name 'f*.bin' -size 1048576c | wc -l)" -ne "$many" ]; then
  rm -f "$root"/many/f*.bin
  head -c $((many * 1048576)) /dev/urandom |
    split -b 1048576 -a 4 -d --additional-suffix=.bin - "$root/many/f"
  sleep 3  # older than the change-time guard, so that their digests may be kept
fi
cat "$root"/many/f*.bin >/dev/null  # into the page cache

redis_port=$(free_port); start_redis "$redis_port"
port=$(free_port)
start_kelm "$port" "$root" "$redis_port" WORKER=2
items=()
for name in fifty.bin small.bin; do items+=("$port" "/kelm/$name" "$(status_key "$root/$name")"); done
"$BENCH_PROBE" hashed "$redis_port" "${items[@]}" >/dev/null
sleep 3  # whole-file digests older than the change-time guard
duration=${BENCH_DURATION:-10s}

# poll DURATION PATH [FORMAT COUNT]: wrk's requests/s, 4 threads and 16 connections, polling
# PATH or the paths of FORMAT for 0 .. COUNT-1 in turn.
poll() {
  local output args=()
  [ $# -gt 2 ] && args=(-- "$3" "$4" 4)
  output=$(wrk_checked -t 4 -c 16 -d "$1" -s "$BENCH_REPO/bench/kelm-poll.lua" \
                       "http://127.0.0.1:$port$2" "${args[@]}")
  wrk_figure "$output" requests
}

poll 2s /kelm/fifty.bin >/dev/null; poll 2s /kelm/small.bin >/dev/null
big_runs=() small_runs=()
for _ in 1 2 3; do
  big_runs+=("$(poll "$duration" /kelm/fifty.bin)")
  small_runs+=("$(poll "$duration" /kelm/small.bin)")
done
big=$(median "${big_runs[@]}"); small=$(median "${small_runs[@]}")

# The 2 s after a change: 4 KiB of new bytes at the start of the file, then polls at once.
change_runs=()
for _ in 1 2 3; do
  head -c 4096 /dev/urandom | dd of="$root/fifty.bin" conv=notrunc status=none
  change_runs+=("$(poll 2s /kelm/fifty.bin)")
  "$BENCH_PROBE" wait "$redis_port" "$(status_key "$root/fifty.bin")" >/dev/null
  stored=$(redis-cli -p "$redis_port" GET "$root/fifty.bin_sha1")
  if [ "$stored" != "$(sha1sum "$root/fifty.bin" | cut -d' ' -f1)" ]; then
    echo "bench: the change of fifty.bin went unseen (stored digest $stored)" >&2
    exit 1
  fi
  sleep 3  # settled again, so the next round starts from a trusted digest
done
changed=$(median "${change_runs[@]}")

# Distinct files in turn: all hashed first, then a 2 s warm-up before each measured run.
items=()
for ((i = 0; i < many; i++)); do
  name=$(printf 'many/f%04d.bin' "$i")
  items+=("$port" "/kelm/$name" "$(status_key "$root/$name")")
done
"$BENCH_PROBE" hashed "$redis_port" "${items[@]}" >/dev/null
fewer_runs=() more_runs=()
for _ in 1 2 3; do
  poll 2s /kelm/ /kelm/many/f%04d.bin 4000 >/dev/null
  fewer_runs+=("$(poll "$duration" /kelm/ /kelm/many/f%04d.bin 4000)")
  poll 2s /kelm/ /kelm/many/f%04d.bin "$many" >/dev/null
  more_runs+=("$(poll "$duration" /kelm/ /kelm/many/f%04d.bin "$many")")
done
fewer=$(median "${fewer_runs[@]}"); more=$(median "${more_runs[@]}")

load_note
echo "rounds (polls/s): 50 MiB ${big_runs[*]}; 1 KiB ${small_runs[*]}; after a change ${change_runs[*]}; 4,000 files ${fewer_runs[*]}; 5,000 files ${more_runs[*]}"
echo "the 2 s after the 50 MiB file changes: $changed polls/s ($(ratio "$changed" "$big") x the unchanged file's)"
echo "1 MiB files in turn: 4,000 files $fewer polls/s, 5,000 files $more polls/s ($(ratio "$more" "$fewer") x)"
echo "50 MiB file: $big polls/s, 1 KiB file: $small polls/s (target >= 0.8)"
echo "polling ratio: $(ratio "$big" "$small")"
