#!/usr/bin/env bash
# What the operations port's request metrics cost the admin API: korvane
# without KORVANE_OPS_ADDR against korvane with it (every admin request then
# counted and timed), side by side on the same CPUs, plaintext HTTP/1.1 on
# loopback, a 1,000-host inventory each. wrk drives each with 64 keep-alive
# connections in three alternating rounds of ROUND seconds; the median
# requests/s and p99 latency of each and their ratio are printed for
# GET /healthz and GET /api/hosts/{serial}.
#
#   bash bench/ops.sh [ROUND_SECONDS]     (default 5)
# Environment: SERVER_CPUS and CLIENT_CPUS as for bench/http.sh, WRK_THREADS.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_conf.sh
round=${1:-5}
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

place_cpus
plain=19510
counted=19511
ops=19512
serial=$(build-bench/gen_inventory_tool "$work/plain.json" 1000)
cp "$work/plain.json" "$work/counted.json"  # one instance per inventory file

KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR=127.0.0.1:$plain KORVANE_INVENTORY="$work/plain.json" \
  "${on_server[@]}" build-bench/korvane 2>"$work/plain.log" &
pids+=($!)
KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR=127.0.0.1:$counted KORVANE_INVENTORY="$work/counted.json" \
  KORVANE_OPS_ADDR=127.0.0.1:$ops "${on_server[@]}" build-bench/korvane 2>"$work/counted.log" &
pids+=($!)
for port in $plain $counted; do
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
done

if [ "$SERVER_CPUS" = all ]; then
  wrk_threads=${WRK_THREADS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
else
  wrk_threads=${WRK_THREADS:-$(cpu_count "$CLIENT_CPUS")}
fi
measure() {  # prints "requests_per_second p99_ms"
  local out rps p99
  out=$("${on_client[@]}" wrk -t "$wrk_threads" -c 64 -d "${round}s" --latency "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

compare() {  # label path
  local label=$1 path=$2 c=() p=() cl=() pl=() r l
  for _ in 1 2 3; do
    read -r r l < <(measure "http://127.0.0.1:$counted$path"); c+=("$r"); cl+=("$l")
    read -r r l < <(measure "http://127.0.0.1:$plain$path"); p+=("$r"); pl+=("$l")
  done
  local cm pm clm plm
  cm=$(printf '%s\n' "${c[@]}" | median); pm=$(printf '%s\n' "${p[@]}" | median)
  clm=$(printf '%s\n' "${cl[@]}" | median); plm=$(printf '%s\n' "${pl[@]}" | median)
  printf '%-26s counted %10.0f req/s p99 %6.2f ms | plain %10.0f req/s p99 %6.2f ms | ratio %.3fx  (rounds: counted %s; plain %s)\n' \
    "$label" "$cm" "$clm" "$pm" "$plm" "$(awk -v a="$cm" -v b="$pm" 'BEGIN {print a/b}')" "${c[*]}" "${p[*]}"
}

echo "CPUs: servers $SERVER_CPUS, clients $CLIENT_CPUS; korvane io threads $(korvane_io_threads); wrk $wrk_threads x 64 connections, rounds of ${round}s"
compare "GET /healthz" /healthz
compare "GET /api/hosts/{serial}" "/api/hosts/$serial"
curl -sf "http://127.0.0.1:$ops/metrics" | grep -c '^korvane_http_requests_total' | sed 's/^/request series counted: /'
