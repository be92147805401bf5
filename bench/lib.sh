# Shared helpers of the benchmarks: build, free ports, starting and stopping the servers that
# each benchmark compares, running wrk and curl with every answer checked, and reading wrk's
# figures. Sourced by the bench/*.sh scripts.
#
# Checked requests, for every benchmark:
#   out=$(wrk_checked WRK_ARGS...)      wrk's output plus "Client busiest thread: N %"; fails
#                                       on any answer of status 400 or more, any socket error,
#                                       and, with -s bench/kelm-poll.lua, any answer not 2xx
#                                       or without "ok":true
#   check_wrk "$output"                 the same checks on the output of a wrk run of your own
#   http_get URL [FILE [CURL_ARGS...]]  the body into FILE (default /dev/null); fails unless
#                                       the status is 2xx
#   kelm_meta URL [FILE]                a metadata answer into FILE (default standard output);
#                                       fails unless it is 2xx with "ok":true
# Call them as plain commands or plain assignments (not inside `if`, `||` or `&&`, where the
# shell ignores failures), so that a failed check ends the benchmark.
set -euo pipefail
shopt -s inherit_errexit

BENCH_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="$BENCH_REPO/build-bench"
BENCH_WORK="${BENCH_WORK:-$BENCH_REPO/bench/out}"
BENCH_PIDS=()

bench_setup() {
  "$BENCH_REPO/scripts/install-deps.sh" wrk nginx-light curl >/dev/null
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKELM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BENCH_BUILD" >/dev/null
  mkdir -p "$BENCH_WORK"
  trap bench_cleanup EXIT
  BENCH_LOAD_START=$(load_average)
}

bench_cleanup() {
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# stop_pids PID...: stops processes this script started and forgets them.
stop_pids() {
  kill "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
  local kept=() pid gone stopped
  for pid in "${BENCH_PIDS[@]}"; do
    gone=0
    for stopped in "$@"; do [ "$pid" = "$stopped" ] && gone=1; done
    [ "$gone" -eq 1 ] || kept+=("$pid")
  done
  BENCH_PIDS=("${kept[@]}")
}

load_average() { cut -d' ' -f1 /proc/loadavg; }

# One line on how busy the machine was, for the record of the figures.
load_note() {
  echo "machine load (1-minute average, $(nproc) cores): $BENCH_LOAD_START at the start, $(load_average) at the end"
}

# BENCH_PROBE: the path of bench/redis-probe, built on first use.
build_probe() {
  BENCH_PROBE="$BENCH_WORK/redis-probe"
  if [ ! -x "$BENCH_PROBE" ] || [ "$BENCH_REPO/bench/redis-probe.cpp" -nt "$BENCH_PROBE" ]; then
    g++ -O2 -std=c++20 -pthread -o "$BENCH_PROBE" "$BENCH_REPO/bench/redis-probe.cpp"
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while true; do
    port=$(( (RANDOM % 20000) + 10000 ))  # below the ephemeral range of client sockets
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

# wait_port PORT [PID]: until something listens on PORT; with PID, until that process does
# (another program on this machine may have taken the port meanwhile), failing once it exits.
wait_port() {
  local port=$1 pid=${2:-}
  for _ in $(seq 400); do
    if [ -n "$pid" ]; then
      ss -Hltnp "sport = :$port" | grep -q "pid=$pid," && return 0
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "bench: the server for port $port exited (port taken?)" >&2
        return 1
      fi
    else
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    fi
    sleep 0.05
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

# A file of the given size in MiB with random content (kept between runs).
make_file() {
  local path=$1 mib=$2
  if [ ! -f "$path" ] || [ "$(stat -c %s "$path")" -ne $((mib * 1048576)) ]; then
    head -c $((mib * 1048576)) /dev/urandom >"$path"
  fi
  cat "$path" >/dev/null  # into the page cache
}

# start_redis PORT: a throw-away redis-server without persistence; REDIS_PID is its process.
start_redis() {
  local port=$1
  redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
               --dir "$BENCH_WORK" --daemonize no >"$BENCH_WORK/redis-$port.log" 2>&1 &
  BENCH_PIDS+=($!)
  REDIS_PID=$!
  wait_port "$port" "$REDIS_PID"
}

# start_kelm PORT WEBROOT REDIS_PORT [env assignments...]: kelm-api on 127.0.0.1; KELM_PID
# is its process.
start_kelm() {
  local port=$1 root=$2 redis_port=$3
  shift 3
  env "$@" "$BENCH_BUILD/kelm-api/kelm-api" --host 127.0.0.1 --port "$port" --web-root "$root" \
      --redis-port "$redis_port" >"$BENCH_WORK/kelm-$port.log" 2>&1 &
  BENCH_PIDS+=($!)
  KELM_PID=$!
  wait_port "$port" "$KELM_PID"
}

# start_nginx PORT WEBROOT: nginx serving the same directory with sendfile on.
start_nginx() {
  local port=$1 root=$2 dir="$BENCH_WORK/nginx-$1"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" &
  BENCH_PIDS+=($!)
  wait_port "$port" "$!"
}

# http_get URL [FILE [CURL_ARGS...]]: GET URL, its body into FILE (default /dev/null); fails
# unless the answer came and its status is 2xx.
http_get() {
  local url=$1 file=${2:-/dev/null} status
  shift $(( $# > 1 ? 2 : 1 ))
  if ! status=$(curl -sS -o "$file" -w '%{http_code}' "$@" "$url"); then
    echo "bench: GET $url failed" >&2
    return 1
  fi
  case "$status" in
    2??) ;;
    *) echo "bench: GET $url answered status $status" >&2; return 1 ;;
  esac
}

# kelm_meta URL [FILE]: a metadata answer into FILE (default: standard output); fails unless it
# is 2xx with "ok":true.
kelm_meta() {
  local url=$1 file=${2:-} into
  into=${file:-"$BENCH_WORK/answer-$BASHPID.json"}
  http_get "$url" "$into"
  if ! grep -q '"ok":true' "$into"; then
    echo "bench: GET $url answered $(head -c 300 "$into")" >&2
    return 1
  fi
  if [ -z "$file" ]; then cat "$into"; rm -f "$into"; fi
}

# Polls GET /kelm/<name> every 20 ms, as a download client would, until no block is "pending";
# prints nothing; fails on an answer that kelm_meta refuses.
wait_hashed() {
  local port=$1 name=$2 file="$BENCH_WORK/answer-$BASHPID.json"
  while true; do
    kelm_meta "http://127.0.0.1:$port/kelm/$name" "$file"
    grep -q '"pending"' "$file" || break
    sleep 0.02
  done
  rm -f "$file"
}

# status_key ABSPATH [BLOCK_SIZE]: the Redis key holding the file's hashing status.
status_key() { echo "${1}_${2:-2097152}_status"; }

# check_wrk OUTPUT: fails, printing the output, when wrk saw an answer of status 400 or more
# ("Non-2xx or 3xx responses"), a socket error, no request at all, or (with kelm-poll.lua)
# an answer not 2xx or without "ok":true.
check_wrk() {
  local output=$1 faults
  faults=$(awk '
    /^  Non-2xx or 3xx responses:/ { print "answers of status 400 or more: " $NF }
    /^  Socket errors:/ { sub(/^  /, ""); print }
    /^Answers not 2xx:/ && $NF > 0 { print "answers not 2xx: " $NF }
    /^Answers not ok:/ && $NF > 0 { print "answers without \"ok\":true: " $NF }
    /^Requests\/sec:/ { seen = 1; if ($2 + 0 == 0) print "no request answered" }
    END { if (!seen) print "no figures from wrk" }' <<<"$output")
  if [ -n "$faults" ]; then
    printf 'bench: wrk failed:\n%s\n%s\n' "$faults" "$output" >&2
    return 1
  fi
}

# BENCH_SAMPLE: "TID:TICKS ..." for the threads of process $1 (user and system clock ticks);
# BENCH_SAMPLE_COUNT: their number.
sample_threads() {
  local stat line rest
  BENCH_SAMPLE="" BENCH_SAMPLE_COUNT=0
  for stat in /proc/"$1"/task/*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    rest=${line##*) }  # the fields after the command name, which may hold spaces
    read -r -a fields <<<"$rest"
    [ "${fields[0]}" = Z ] && continue
    local tid=${stat%/stat}; tid=${tid##*/}
    BENCH_SAMPLE+="$tid:$(( fields[11] + fields[12] )) "
    BENCH_SAMPLE_COUNT=$((BENCH_SAMPLE_COUNT + 1))
  done
}

# wrk_checked WRK_ARGS...: runs wrk and prints its output and a line "Client busiest thread:
# N %", the CPU share of wrk's busiest thread over the run (near 100 %, the client is the
# limit, not the server); then check_wrk.
wrk_checked() {
  local out="$BENCH_WORK/wrk-$BASHPID.out" pid first="" first_at last="" last_at count
  wrk "$@" >"$out" 2>&1 &
  pid=$!
  sleep 0.3
  while kill -0 "$pid" 2>/dev/null; do
    sample_threads "$pid"
    [ "$BENCH_SAMPLE_COUNT" -gt 0 ] || break  # exited, not yet reaped
    if [ -z "$first" ]; then
      first=$BENCH_SAMPLE first_at=$EPOCHREALTIME count=$BENCH_SAMPLE_COUNT
    elif [ "$BENCH_SAMPLE_COUNT" -eq "$count" ]; then
      last=$BENCH_SAMPLE last_at=$EPOCHREALTIME
    fi
    sleep 0.25
  done
  local status=0
  wait "$pid" || status=$?
  local output; output=$(cat "$out"); rm -f "$out"
  if [ -n "$last" ]; then
    output+=$'\n'"Client busiest thread: $(awk -v a="$first" -v b="$last" -v t0="$first_at" \
        -v t1="$last_at" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      n = split(a, x, " "); for (i = 1; i <= n; i++) { split(x[i], p, ":"); start[p[1]] = p[2] }
      n = split(b, y, " "); for (i = 1; i <= n; i++) { split(y[i], p, ":");
        if (p[1] in start) { s = (p[2] - start[p[1]]) / hz / (t1 - t0); if (s > max) max = s } }
      printf "%.0f %%\n", max * 100 }')"
  fi
  printf '%s\n' "$output"
  if [ "$status" -ne 0 ]; then echo "bench: wrk exited with status $status" >&2; return 1; fi
  check_wrk "$output"
}

# wrk_figure OUTPUT FIELD: "requests" (requests/s), "bytes" (bytes/s) or "client" (the busiest
# client thread's CPU share in %) from the output of wrk_checked.
wrk_figure() {
  local output=$1 field=$2
  case "$field" in
    requests) echo "$output" | awk '/^Requests\/sec:/ {print $2}' ;;
    bytes) echo "$output" | awk '/^Transfer\/sec:/ {
             v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
             if (u=="GB") n*=1073741824; else if (u=="MB") n*=1048576; else if (u=="KB") n*=1024;
             else { n=substr(v, 1, length(v)-1) }
             printf "%.0f\n", n }' ;;
    client) echo "$output" | awk '/^Client busiest thread:/ {print $4; found=1} END {if (!found) print 0}' ;;
  esac
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# median VALUES...: the middle one of an odd number of figures.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# largest VALUES...
largest() { printf '%s\n' "$@" | sort -g | tail -1; }

# compare_rounds FIELD KELM_PORT NGINX_PORT: runs the script's run() (a wrk_checked run)
# against both servers in three rounds, taking turns, after a warm-up; sets KELM_FIGURE and
# NGINX_FIGURE to the medians of wrk's FIELD ("requests" or "bytes"), and KELM_CLIENT and
# NGINX_CLIENT to the busiest client thread's largest CPU share (%) over the rounds.
compare_rounds() {
  local field=$1 kelm_port=$2 nginx_port=$3 kelm_runs=() nginx_runs=() kelm_cpu=() nginx_cpu=()
  local output
  run "$kelm_port" >/dev/null
  for _ in 1 2 3; do
    output=$(run "$kelm_port")
    kelm_runs+=("$(wrk_figure "$output" "$field")") kelm_cpu+=("$(wrk_figure "$output" client)")
    output=$(run "$nginx_port")
    nginx_runs+=("$(wrk_figure "$output" "$field")") nginx_cpu+=("$(wrk_figure "$output" client)")
  done
  KELM_FIGURE=$(median "${kelm_runs[@]}")
  NGINX_FIGURE=$(median "${nginx_runs[@]}")
  KELM_CLIENT=$(largest "${kelm_cpu[@]}")
  NGINX_CLIENT=$(largest "${nginx_cpu[@]}")
}
