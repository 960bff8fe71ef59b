#!/usr/bin/env bash
# Plaintext HTTP/1.1 load comparison: korvane (insecure mode, a 1,000-host
# inventory) against nginx serving the same answer bytes as static files, on
# loopback, with the same number of worker threads and no access log. The
# servers run on the CPUs of SERVER_CPUS and wrk on the others (see
# bench/nginx_conf.sh; SERVER_CPUS=all to share them), korvane with its
# default of an I/O thread per core and nginx with a worker per core.
#
# wrk drives each with 64 keep-alive connections in three alternating rounds
# of ROUND seconds per target; the median requests/s and p99 latency of each
# and their ratio are printed for GET /healthz and GET /api/hosts/{serial},
# followed by PUTs per second on /api/hosts/{serial}/desired.
#
#   bash bench/http.sh [ROUND_SECONDS]     (default 10)
# Environment: SERVER_CPUS and CLIENT_CPUS, WRK_THREADS (default one per
# client CPU, min(nproc, 4) with SERVER_CPUS=all), NGINX_WORKERS (default:
# as many as korvane's I/O threads).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_conf.sh
round=${1:-10}
bash scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF >/dev/null
cmake --build build-bench --target korvane gen_inventory_tool >/dev/null

work=$(mktemp -d /tmp/korvane-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(nproc)
place_cpus
threads=${NGINX_WORKERS:-$(korvane_io_threads)}
kport=19500
nport=19501
serial=$(build-bench/gen_inventory_tool "$work/inventory.json" 1000)

KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR=127.0.0.1:$kport KORVANE_INVENTORY="$work/inventory.json" \
  "${on_server[@]}" build-bench/korvane 2>"$work/korvane.log" &
pids+=($!)

# nginx serves the very bytes korvane answers with.
mkdir -p "$work/www/api/hosts" "$work/nginx"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$kport/healthz" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$kport/healthz" >"$work/www/healthz"
curl -sf "http://127.0.0.1:$kport/api/hosts/$serial" >"$work/www/api/hosts/$serial"
write_nginx_conf "listen 127.0.0.1:$nport;"
"${on_server[@]}" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nport/healthz" >/dev/null && break; sleep 0.1; done

if [ "$SERVER_CPUS" = all ]; then
  wrk_threads=${WRK_THREADS:-$(( cores < 4 ? cores : 4 ))}
else
  wrk_threads=${WRK_THREADS:-$(cpu_count "$CLIENT_CPUS")}
fi
# Prints "requests_per_second p99_ms" for one wrk run.
measure() {
  local out
  out=$("${on_client[@]}" wrk -t "$wrk_threads" -c 64 -d "${round}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {  # label path
  local label=$1 path=$2 k=() n=() kl=() nl=()
  for _ in 1 2 3; do
    read -r r l < <(measure "http://127.0.0.1:$kport$path"); k+=("$r"); kl+=("$l")
    read -r r l < <(measure "http://127.0.0.1:$nport$path"); n+=("$r"); nl+=("$l")
  done
  local km nm klm nlm
  km=$(printf '%s\n' "${k[@]}" | median); nm=$(printf '%s\n' "${n[@]}" | median)
  klm=$(printf '%s\n' "${kl[@]}" | median); nlm=$(printf '%s\n' "${nl[@]}" | median)
  printf '%-28s korvane %10.0f req/s p99 %7.2f ms | nginx %10.0f req/s p99 %7.2f ms | ratio %.2fx\n' \
    "$label" "$km" "$klm" "$nm" "$nlm" "$(awk -v a="$km" -v b="$nm" 'BEGIN {print a/b}')"
}

echo "CPUs: servers $SERVER_CPUS, clients $CLIENT_CPUS; threads: korvane io $(korvane_io_threads), nginx workers $threads, wrk $wrk_threads x 64 connections, rounds of ${round}s"
compare "GET /healthz" /healthz
compare "GET /api/hosts/{serial}" "/api/hosts/$serial"

cat >"$work/put.lua" <<'LUA'
wrk.method = "PUT"
wrk.body = '{"target_version":"0.5.1","drain":true}'
wrk.headers["Content-Type"] = "application/json"
LUA
read -r r l < <(measure -s "$work/put.lua" "http://127.0.0.1:$kport/api/hosts/$serial/desired")
printf '%-28s korvane %10.0f req/s p99 %7.2f ms (each one written and synced to disk)\n' "PUT .../desired" "$r" "$l"
