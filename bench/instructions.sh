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
# ROUNDS (default 1), KORVANE_PORT (default 19740, on 127.0.0.1), KINDS
# (default "plain"): also "h2" and "h1", GET /api/hosts/{serial} over mutual
# TLS with bench/load_tool.cpp, 4 connections, HTTP/2 with one stream at a
# time on each or HTTP/1.1 keep-alive; load_tool runs for a time rather than
# a count, TLS_SECONDS (default 20) of warm-up and as many counted, so the
# requests are those that run completed (the handful in flight at its end is
# counted in the instructions, not the requests).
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
kinds=${KINDS:-plain}
tls_seconds=${TLS_SECONDS:-20}
quiet cmake --build "$build" --target korvane gen_inventory_tool load_tool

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
case " $kinds " in *" h1 "* | *" h2 "*) bash scripts/dev-pki.sh bench "$work/pki" >/dev/null ;; esac
pki=$work/pki

# Prints the instructions counted in the dumps taken on demand (the numbered
# files; the one written at exit is not), summed over them.
dumped_instructions() {
  local f total=0
  for f in "$work"/callgrind.*.*; do
    [ -f "$f" ] || continue
    total=$((total + $(awk '/^summary:/ {print $2}' "$f")))
  done
  echo "$total"
}

# Prints the instructions per request of binary $1 over mutual TLS, kind $2
# (h2 or h1).
measure_tls() {
  local bin=$1 kind=$2 total flag=--h2
  [ "$kind" = h1 ] && flag=--http1
  cp "$work/inventory.json" "$work/run.json"
  rm -f "$work"/callgrind.*
  KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/run.json" \
    KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt" \
    taskset -c 0-1 valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" "$bin" \
    2>"$work/korvane.log" &
  server=$!
  local load=("$build/load_tool" "https://127.0.0.1:$port/api/hosts/$serial" --cert "$pki/admin-bench.crt"
    --key "$pki/admin-bench.key" --cacert "$pki/ca.crt" "$flag" -c 4 -t 2 -m 1 -d "$tls_seconds")
  for _ in $(seq 300); do
    curl -sf --cacert "$pki/ca.crt" --cert "$pki/admin-bench.crt" --key "$pki/admin-bench.key" \
      "https://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  timeout $((tls_seconds + 120)) "${load[@]}" >/dev/null || true
  callgrind_control -z "$server" >/dev/null 2>&1
  local done
  done=$(timeout $((tls_seconds + 120)) "${load[@]}" | awk '/^requests:/ {print $2}')
  callgrind_control -d "$server" >/dev/null 2>&1
  stop_server
  total=$(dumped_instructions)
  if [ "${done:-0}" -eq 0 ] || [ "$total" -eq 0 ]; then
    echo "-"
    return
  fi
  awk -v t="$total" -v n="$done" 'BEGIN {printf "%.0f\n", t / n}'
}

# Prints the instructions per request of binary $1 for path $2.
measure() {
  local bin=$1 path=$2 total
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
  total=$(dumped_instructions)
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

echo "instructions per request: $n requests after $n of warm-up (mutual TLS: ${tls_seconds} s after as many), $rounds round(s)"
printf '%-6s %-10s %-34s %14s\n' round binary request instructions
cases=()
case " $kinds " in *" plain "*) cases+=(/healthz "/api/hosts/$serial") ;; esac
case " $kinds " in *" h2 "*) cases+=(h2) ;; esac
case " $kinds " in *" h1 "*) cases+=(h1) ;; esac
for r in $(seq "$rounds"); do
  for path in "${cases[@]}"; do
    counts=()
    for i in "${!bins[@]}"; do
      case $path in
        h2)
          counts+=("$(measure_tls "${bins[$i]}" h2)")
          label="GET /api/hosts/{serial} h2 mTLS"
          ;;
        h1)
          counts+=("$(measure_tls "${bins[$i]}" h1)")
          label="GET /api/hosts/{serial} h1 mTLS"
          ;;
        *)
          counts+=("$(measure "${bins[$i]}" "$path")")
          label="GET $path"
          [ "$path" != /healthz ] && label="GET /api/hosts/{serial}"
          ;;
      esac
      printf '%-6s %-10s %-34s %14s\n' "$r" "${labels[$i]}" "$label" "${counts[-1]}"
    done
    if [ ${#counts[@]} -eq 2 ] && [ "${counts[0]}" != - ] && [ "${counts[1]}" != - ]; then
      awk -v a="${counts[1]}" -v b="${counts[0]}" 'BEGIN {printf "%-6s %-10s %-34s %13.2fx\n", "", "ratio", "", a / b}'
    fi
  done
done
