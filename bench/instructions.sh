#!/usr/bin/env bash
# Instructions the service executes per request, counted by callgrind: for
# plaintext GET /healthz and GET /api/hosts/{serial} (a 1,000-host
# inventory), N requests (default 20000) over 4 keep-alive connections with
# h2load, after N of warm-up, the counts taken for the second N only. Unlike
# throughput, the count does not depend on what else the machine runs, so two
# builds can be compared on a busy machine.
#
#   bash bench/instructions.sh [N]
#
# Environment: KORVANE_BUILD_DIR (default build-bench), BASELINE_BIN (another
# korvane binary, measured alternating with this one; the ratio is printed),
# ROUNDS (default 1), KORVANE_PORT (default 19740, on 127.0.0.1).
#
# The service runs on two CPUs (two I/O loops) under valgrind, about 50
# times slower than natively; every process started is stopped by its pid at
# exit and the temporary directory removed.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-20000}
build=${KORVANE_BUILD_DIR:-build-bench}
rounds=${ROUNDS:-1}
port=${KORVANE_PORT:-19740}
bash scripts/install-deps.sh --bench >/dev/null
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --target korvane gen_inventory_tool

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "instructions.sh: port $port is in use; set KORVANE_PORT" >&2
  exit 1
fi

work=$(mktemp -d /tmp/korvane-instructions.XXXXXX)
server=""
stop_server() {
  [ -n "$server" ] || return 0
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

serial=$("$build/gen_inventory_tool" "$work/inventory.json" 1000)

# Prints the instructions per request of binary $1 for path $2.
measure() {
  local bin=$1 path=$2 f total=0
  cp "$work/inventory.json" "$work/run.json"
  rm -f "$work"/callgrind.*
  KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/run.json" \
    taskset -c 0-1 valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" "$bin" \
    2>"$work/korvane.log" &
  server=$!
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  timeout 600 h2load --h1 -n "$n" -c 4 "http://127.0.0.1:$port$path" >/dev/null
  callgrind_control -z "$server" >/dev/null 2>&1
  local done
  done=$(timeout 600 h2load --h1 -n "$n" -c 4 "http://127.0.0.1:$port$path" |
    awk '/^requests:/ {print $8}')
  callgrind_control -d "$server" >/dev/null 2>&1
  stop_server
  # The dump on demand is the numbered file; the one written at exit is not.
  for f in "$work"/callgrind.*.*; do
    [ -f "$f" ] || continue
    total=$((total + $(awk '/^summary:/ {print $2}' "$f")))
  done
  if [ "${done:-0}" != "$n" ] || [ "$total" -eq 0 ]; then
    echo "-"
    return
  fi
  awk -v t="$total" -v n="$n" 'BEGIN {printf "%.0f\n", t / n}'
}

bins=("$build/korvane")
labels=("korvane")
if [ -n "${BASELINE_BIN:-}" ]; then
  bins=("$BASELINE_BIN" "$build/korvane")
  labels=("baseline" "korvane")
fi

echo "instructions per request: $n requests after $n of warm-up, $rounds round(s)"
printf '%-6s %-10s %-28s %14s\n' round binary request instructions
for r in $(seq "$rounds"); do
  for path in /healthz "/api/hosts/$serial"; do
    counts=()
    for i in "${!bins[@]}"; do
      counts+=("$(measure "${bins[$i]}" "$path")")
      label=$path
      [ "$path" != /healthz ] && label="/api/hosts/{serial}"
      printf '%-6s %-10s %-28s %14s\n' "$r" "${labels[$i]}" "GET $label" "${counts[-1]}"
    done
    if [ ${#counts[@]} -eq 2 ] && [ "${counts[0]}" != - ] && [ "${counts[1]}" != - ]; then
      awk -v a="${counts[1]}" -v b="${counts[0]}" 'BEGIN {printf "%-6s %-10s %-28s %13.2fx\n", "", "ratio", "", a / b}'
    fi
  done
done
