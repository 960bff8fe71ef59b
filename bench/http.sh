#!/usr/bin/env bash
# Plaintext HTTP/1.1 load comparison: korvane (insecure mode, a 1,000-host
# inventory) against nginx serving the same answer bytes as static files, on
# loopback, with the same number of worker threads and no access log. The
# servers run on the CPUs of SERVER_CPUS and wrk on the others (see
# bench/nginx_conf.sh; SERVER_CPUS=all to share them), korvane with its
# default of an I/O thread per core and nginx with a worker per core. By
# default the servers share the first 4 CPUs (4 I/O threads against 4
# workers) and wrk gets the rest.
#
# wrk drives each with 64 keep-alive connections in ROUNDS alternating rounds
# (default 3) of ROUND seconds per target; the median requests/s and p99
# latency of each, their ratio (korvane / nginx) and the ratio of each
# round's pair are printed for the cases of CASES (default all, in this
# order): healthz (GET /healthz), host (GET /api/hosts/{serial}) and put
# (PUTs per second on /api/hosts/{serial}/desired, korvane alone). With
# BASELINE_KORVANE set to another korvane binary (an earlier build), that
# one runs too, on a copy of the inventory and the same CPUs, measured in
# the same rounds right after korvane, with its own ratio to nginx.
#
#   bash bench/http.sh [ROUND_SECONDS]     (default 10)
# Environment: KORVANE_BUILD_DIR (default build-bench), SERVER_CPUS and
# CLIENT_CPUS, WRK_THREADS (default one per client CPU, min(nproc, 4) with
# SERVER_CPUS=all), NGINX_WORKERS (default: as many as korvane's I/O
# threads), CASES, ROUNDS, BASELINE_KORVANE, PORT_BASE (default 19500: it
# and the next two ports on 127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_conf.sh
round=${1:-10}
build=${KORVANE_BUILD_DIR:-build-bench}
rounds=${ROUNDS:-3}
cases=${CASES:-healthz host put}
baseline=${BASELINE_KORVANE:-}
base=${PORT_BASE:-19500}
bash scripts/install-deps.sh --bench
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --parallel 4 --target korvane gen_inventory_tool

work=$(mktemp -d /tmp/korvane-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cores=$(nproc)
place_cpus 4
threads=${NGINX_WORKERS:-$(korvane_io_threads)}
kport=$base
nport=$((base + 1))
bport=$((base + 2))
for port in "$kport" "$nport" "$bport"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "http.sh: port $port is in use; set PORT_BASE" >&2
    exit 1
  fi
done
serial=$("$build/gen_inventory_tool" "$work/inventory.json" 1000)

declare -A server_pid=()  # by port
# start_korvane BINARY PORT INVENTORY LOG
start_korvane() {
  KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR=127.0.0.1:$2 KORVANE_INVENTORY="$3" \
    "${on_server[@]}" "$1" 2>"$4" &
  pids+=($!)
  server_pid[$2]=$!
}
start_korvane "$build/korvane" "$kport" "$work/inventory.json" "$work/korvane.log"
if [ -n "$baseline" ]; then
  cp "$work/inventory.json" "$work/baseline.json"
  start_korvane "$baseline" "$bport" "$work/baseline.json" "$work/baseline.log"
fi

# nginx serves the very bytes korvane answers with.
mkdir -p "$work/www/api/hosts" "$work/nginx"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$kport/healthz" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$kport/healthz" >"$work/www/healthz" ||
  { echo "http.sh: korvane did not answer; its log:" >&2; cat "$work/korvane.log" >&2; exit 1; }
curl -sf "http://127.0.0.1:$kport/api/hosts/$serial" >"$work/www/api/hosts/$serial"
write_nginx_conf "listen 127.0.0.1:$nport;"
"${on_server[@]}" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
server_pid[$nport]=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nport/healthz" >/dev/null && break; sleep 0.1; done
if [ -n "$baseline" ]; then
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$bport/healthz" >/dev/null && break; sleep 0.1; done
  cmp -s <(curl -sf "http://127.0.0.1:$bport/api/hosts/$serial") "$work/www/api/hosts/$serial" ||
    { echo "http.sh: the baseline does not serve the host's bytes; its log:" >&2; cat "$work/baseline.log" >&2; exit 1; }
fi

if [ "$SERVER_CPUS" = all ]; then
  wrk_threads=${WRK_THREADS:-$(( cores < 4 ? cores : 4 ))}
else
  wrk_threads=${WRK_THREADS:-$(cpu_count "$CLIENT_CPUS")}
fi
# Prints "requests_per_second p99_ms errors" for one wrk run; errors are the
# answers other than 2xx/3xx and the socket errors wrk counted.
measure() {
  local out
  out=$(timeout $((round + 30)) "${on_client[@]}" wrk -t "$wrk_threads" -c 64 -d "${round}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  local errs
  errs=$(awk '/Non-2xx or 3xx responses:/ {e += $NF}
    /Socket errors:/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} END {print e + 0}' <<<"$out")
  echo "${rps:-0} ${p99:-0} $errs"
}
# The servers measured, in the order of each round: korvane, nginx, and the
# baseline build when there is one.
names=(korvane nginx)
targets=("$kport" "$nport")
if [ -n "$baseline" ]; then names+=(baseline); targets+=("$bport"); fi

# Prints "requests_per_second p99_ms errors" for one wrk run on PORT of PATH.
get_on() {  # path port
  measure "http://127.0.0.1:$2$1"
}

echo "CPUs: servers $SERVER_CPUS, clients $CLIENT_CPUS; threads: korvane io $(korvane_io_threads), nginx workers $threads, wrk $wrk_threads x 64 connections, $rounds rounds of ${round}s"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $cases; do
  case $c in
    healthz) run_case "GET /healthz" "req/s" get_on /healthz ;;
    host) run_case "GET /api/hosts/{serial}" "req/s" get_on "/api/hosts/$serial" ;;
    put)
      cat >"$work/put.lua" <<'LUA'
wrk.method = "PUT"
wrk.body = '{"target_version":"0.5.1","drain":true}'
wrk.headers["Content-Type"] = "application/json"
LUA
      read -r r l _ < <(measure -s "$work/put.lua" "http://127.0.0.1:$kport/api/hosts/$serial/desired")
      printf 'PUT .../desired\n  %-9s %9.0f req/s p99 %6.2f ms (each one written and synced to disk)\n' korvane "$r" "$l"
      ;;
    *) echo "http.sh: unknown case $c (healthz, host, put)" >&2; exit 2 ;;
  esac
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
