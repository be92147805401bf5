# Shared helpers of the benchmarks: build, free ports, starting and stopping the servers that
# each benchmark compares, and reading wrk's figures. Sourced by the bench/*.sh scripts.
set -euo pipefail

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
}

bench_cleanup() {
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while true; do
    port=$(( (RANDOM % 20000) + 10000 ))  # below the ephemeral range of client sockets
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

wait_port() {
  local port=$1
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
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

# start_redis PORT: a throw-away redis-server without persistence.
start_redis() {
  local port=$1
  redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
               --dir "$BENCH_WORK" --daemonize no >"$BENCH_WORK/redis-$port.log" 2>&1 &
  BENCH_PIDS+=($!)
  REDIS_PID=$!
  wait_port "$port"
}

# start_kelm PORT WEBROOT REDIS_PORT [env assignments...]: kelm-api on 127.0.0.1.
start_kelm() {
  local port=$1 root=$2 redis_port=$3
  shift 3
  env "$@" "$BENCH_BUILD/kelm-api/kelm-api" --host 127.0.0.1 --port "$port" --web-root "$root" \
      --redis-port "$redis_port" >"$BENCH_WORK/kelm-$port.log" 2>&1 &
  BENCH_PIDS+=($!)
  KELM_PID=$!
  wait_port "$port"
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
  wait_port "$port"
}

# wrk_figure OUTPUT FIELD: "requests" (requests/s) or "bytes" (bytes/s) from wrk's output.
wrk_figure() {
  local output=$1 field=$2
  case "$field" in
    requests) echo "$output" | awk '/^Requests\/sec:/ {print $2}' ;;
    bytes) echo "$output" | awk '/^Transfer\/sec:/ {
             v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
             if (u=="GB") n*=1073741824; else if (u=="MB") n*=1048576; else if (u=="KB") n*=1024;
             else { n=substr(v, 1, length(v)-1) }
             printf "%.0f\n", n }' ;;
  esac
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }

# Polls GET /kelm/<name> every 20 ms, as a download client would, until no block is "pending";
# prints nothing.
wait_hashed() {
  local port=$1 name=$2
  while curl -sf "http://127.0.0.1:$port/kelm/$name" | grep -q '"pending"'; do sleep 0.02; done
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# median VALUES...: the middle one of an odd number of figures.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# compare_rounds FIELD KELM_PORT NGINX_PORT: runs the script's run() against both servers in
# three rounds, taking turns, after a warm-up; sets KELM_FIGURE and NGINX_FIGURE to the
# medians of wrk's FIELD ("requests" or "bytes").
compare_rounds() {
  local field=$1 kelm_port=$2 nginx_port=$3 kelm_runs=() nginx_runs=()
  run "$kelm_port" >/dev/null
  for _ in 1 2 3; do
    kelm_runs+=("$(wrk_figure "$(run "$kelm_port")" "$field")")
    nginx_runs+=("$(wrk_figure "$(run "$nginx_port")" "$field")")
  done
  KELM_FIGURE=$(median "${kelm_runs[@]}")
  NGINX_FIGURE=$(median "${nginx_runs[@]}")
}
