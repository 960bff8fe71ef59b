#!/usr/bin/env bash
# Mutual-TLS load comparison: korvane (a 1,000-host inventory, client
# certificates required) against nginx serving the same answer bytes as static
# files with the same TLS settings: the same server certificate and key
# (ECDSA P-256), ssl_verify_client on with the same admin CA, TLS 1.2-1.3,
# h2 and http/1.1 by ALPN, as many workers as korvane has I/O threads, and no
# access log. Certificates are made afresh in a temporary directory.
#
# The servers run on the CPUs of SERVER_CPUS and the clients on the others
# (see bench/nginx_conf.sh; SERVER_CPUS=all to share them), korvane with its
# default of an I/O thread per core and nginx with a worker per core. By
# default the servers share the first 4 CPUs (4 I/O threads against 4
# workers) and the clients get the rest.
#
# ROUNDS alternating rounds (default 3) of ROUND seconds per target each,
# medians, their ratio (korvane / nginx, higher is better for korvane) and
# the ratio of each round's pair, for the cases of CASES (default all, in
# this order):
#   h2x10  GET /api/hosts/{serial} over h2: load_tool (bench/load_tool.cpp),
#          64 connections x STREAMS streams (default 10);
#   h2x1   the same with one stream at a time on each connection, as curl
#          and most scripts talk;
#   http1  the same over http/1.1: 64 keep-alive connections, one request
#          each;
#   handshakes  full handshakes per second (no session reuse, client
#          certificate sent): HS_CLIENTS `openssl s_time -new` side by side
#          (default two for every server CPU, enough to keep both servers
#          busy; 4 with SERVER_CPUS=all), their connections summed over the
#          wall time.
# With BASELINE_KORVANE set to another korvane binary (an earlier build),
# that one runs too, on a copy of the inventory and the same CPUs, measured
# in the same rounds right after korvane, with its own ratio to nginx.
#
#   bash bench/tls.sh [ROUND_SECONDS]     (default 10)
# Environment: KORVANE_BUILD_DIR (default build-bench), SERVER_CPUS and
# CLIENT_CPUS, LOAD_THREADS (load tool threads, default one per client CPU,
# min(nproc, 4) with SERVER_CPUS=all), CASES, ROUNDS, STREAMS, HS_CLIENTS,
# NGINX_WORKERS (default: as many as korvane's I/O threads),
# BASELINE_KORVANE, KORVANE_PORT, NGINX_PORT and BASELINE_PORT (defaults
# 19600, 19601 and 19602, on 127.0.0.1).
#
# Every process it starts is stopped by its pid at exit, and the temporary
# directory removed; each client run has a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_conf.sh
round=${1:-10}
build=${KORVANE_BUILD_DIR:-build-bench}
bash scripts/install-deps.sh --bench
# Quiet unless something fails.
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --parallel 4 --target korvane gen_inventory_tool load_tool

work=$(mktemp -d /tmp/korvane-tls-bench.XXXXXX)
pids=()
# Stops exactly the processes started here, by pid: SIGTERM, up to 10 s to
# go, then SIGKILL (for nginx, its workers too, found by parent pid).
cleanup() {
  local p i alive
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for i in $(seq 100); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      echo "tls.sh: pid $p did not stop on SIGTERM; killing it" >&2
      for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do kill -KILL "$c" 2>/dev/null || true; done
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cores=$(nproc)
place_cpus 4
threads=${NGINX_WORKERS:-$(korvane_io_threads)}
kport=${KORVANE_PORT:-19600}
nport=${NGINX_PORT:-19601}
bport=${BASELINE_PORT:-19602}
streams=${STREAMS:-10}
rounds=${ROUNDS:-3}
cases=${CASES:-h2x10 h2x1 http1 handshakes}
baseline=${BASELINE_KORVANE:-}
if [ "$SERVER_CPUS" = all ]; then
  hs_clients=${HS_CLIENTS:-4}
  load_threads=${LOAD_THREADS:-$(( cores < 4 ? cores : 4 ))}
else
  hs_clients=${HS_CLIENTS:-$(( 2 * $(cpu_count "$SERVER_CPUS") ))}
  load_threads=${LOAD_THREADS:-$(cpu_count "$CLIENT_CPUS")}
fi

# Something already listening there would be measured instead.
ports=("$kport" "$nport")
[ -n "$baseline" ] && ports+=("$bport")
for port in "${ports[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "tls.sh: port $port is in use; set KORVANE_PORT / NGINX_PORT / BASELINE_PORT" >&2
    exit 1
  fi
done

bash scripts/dev-pki.sh bench "$work/pki" >/dev/null
pki=$work/pki
cert=$pki/admin-bench.crt
key=$pki/admin-bench.key
ca=$pki/ca.crt
serial=$("$build/gen_inventory_tool" "$work/inventory.json" 1000)

declare -A server_pid=()  # by port
# start_korvane BINARY PORT INVENTORY LOG
start_korvane() {
  KORVANE_ADMIN_ADDR=127.0.0.1:$2 KORVANE_INVENTORY="$3" \
    KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" KORVANE_ADMIN_CLIENT_CA="$ca" \
    "${on_server[@]}" "$1" 2>"$4" &
  pids+=($!)
  server_pid[$2]=$!
}
start_korvane "$build/korvane" "$kport" "$work/inventory.json" "$work/korvane.log"
if [ -n "$baseline" ]; then
  cp "$work/inventory.json" "$work/baseline.json"
  start_korvane "$baseline" "$bport" "$work/baseline.json" "$work/baseline.log"
fi

fetch() { curl -sf --cacert "$ca" --cert "$cert" --key "$key" "$@"; }

# nginx serves the very bytes korvane answers with.
mkdir -p "$work/www/api/hosts" "$work/nginx"
for _ in $(seq 50); do fetch "https://127.0.0.1:$kport/healthz" >/dev/null && break; sleep 0.1; done
fetch "https://127.0.0.1:$kport/healthz" >"$work/www/healthz" ||
  { echo "tls.sh: korvane did not answer; its log:" >&2; cat "$work/korvane.log" >&2; exit 1; }
fetch "https://127.0.0.1:$kport/api/hosts/$serial" >"$work/www/api/hosts/$serial"
write_nginx_conf "listen 127.0.0.1:$nport ssl http2;" "    ssl_certificate $pki/server.crt;
    ssl_certificate_key $pki/server.key;
    ssl_client_certificate $ca;
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;"
"${on_server[@]}" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
server_pid[$nport]=$!
for _ in $(seq 50); do fetch "https://127.0.0.1:$nport/healthz" >/dev/null && break; sleep 0.1; done
fetch "https://127.0.0.1:$nport/healthz" >/dev/null ||
  { echo "tls.sh: nginx did not answer; its log:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
cmp -s <(fetch --http2 "https://127.0.0.1:$nport/api/hosts/$serial") "$work/www/api/hosts/$serial" ||
  { echo "nginx does not serve the host's bytes over h2" >&2; exit 1; }
if [ -n "$baseline" ]; then
  for _ in $(seq 50); do fetch "https://127.0.0.1:$bport/healthz" >/dev/null && break; sleep 0.1; done
  cmp -s <(fetch --http2 "https://127.0.0.1:$bport/api/hosts/$serial") "$work/www/api/hosts/$serial" ||
    { echo "tls.sh: the baseline does not serve the host's bytes; its log:" >&2; cat "$work/baseline.log" >&2; exit 1; }
fi

# Prints "requests_per_second p99_ms errors" for one load_tool run.
measure() {  # port protocol-flag [more load_tool flags]
  local port=$1; shift
  local out
  if ! out=$(timeout $((round + 60)) "${on_client[@]}" "$build/load_tool" "https://127.0.0.1:$port/api/hosts/$serial" \
      --cert "$cert" --key "$key" --cacert "$ca" -c 64 -t "$load_threads" -d "$round" "$@" 2>&1); then
    printf 'load_tool against port %s failed:\n%s\n' "$port" "$out" >&2
  fi
  # A run that printed no figures counts as 0 req/s with one error.
  awk '/^Requests\/sec:/ {r=$2} /^latency p99:/ {l=$3} /^requests:/ {e=$4; sub(/,/,"",e)}
       END {if (r == "") print 0, 0, 1; else print r, l, e}' <<<"$out"
}
# measure with the port last, as run_case gives it.
measure_on() { local port=${!#}; measure "$port" "${@:1:$#-1}"; }
# Prints "handshakes_per_second errors" for hs_clients s_time runs side by side.
handshakes() {  # port
  local port=$1 start end i hs=()
  start=$(date +%s.%N)
  for i in $(seq "$hs_clients"); do
    timeout $((round + 30)) "${on_client[@]}" openssl s_time -connect "127.0.0.1:$port" -new -cert "$cert" -key "$key" \
      -CAfile "$ca" -time "$round" >"$work/s_time.$i" 2>&1 &
    hs+=($!)
  done
  wait "${hs[@]}" || true
  end=$(date +%s.%N)
  cat "$work"/s_time.* | awk -v t="$(awk -v a="$start" -v b="$end" 'BEGIN {print b-a}')" \
    '/connections in .* real seconds/ {n+=$1} /[Ee]rror|refused/ {e++} END {printf "%.1f %d\n", n/t, e}'
}
# The servers measured, in the order of each round: korvane, nginx, and the
# baseline build when there is one.
names=(korvane nginx)
targets=("$kport" "$nport")
if [ -n "$baseline" ]; then names+=(baseline); targets+=("$bport"); fi

echo "CPUs: servers $SERVER_CPUS, clients $CLIENT_CPUS; threads: korvane io $(korvane_io_threads), nginx workers $threads, load_tool $load_threads x 64 connections, $rounds rounds of ${round}s"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $cases; do
  case $c in
    h2x10) run_case "GET /api/hosts/{serial} h2 x$streams" "req/s" measure_on --h2 -m "$streams" ;;
    h2x1) run_case "GET /api/hosts/{serial} h2 x1" "req/s" measure_on --h2 -m 1 ;;
    http1) run_case "GET /api/hosts/{serial} http/1.1" "req/s" measure_on --http1 ;;
    handshakes) run_case "full handshakes (s_time x$hs_clients)" "hs/s " handshakes ;;
    *) echo "tls.sh: unknown case $c (h2x10, h2x1, http1, handshakes)" >&2; exit 2 ;;
  esac
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
# s_time closes each connection as soon as its own handshake is done, while
# the server is still sending its session tickets: korvane logs those as
# "Connection reset by peer" (nginx logs them below its "warn" level). Any
# other reason is worth a look.
echo "korvane handshake error lines, by reason:"
sed -n 's/.*TLS handshake error from [^ ]*: //p' "$work/korvane.log" | sort | uniq -c | sort -rn | head -5
