#!/usr/bin/env bash
# A flood of slow PUTs against the service, as the flood figures of
# bench/README.md were made: CLIENTS clients (default 10,000) each PUT a
# desired state whose body trickles in over SECONDS seconds (default 10),
# first as HTTP/1.1 connections in plaintext lab mode, then as HTTP/2 streams
# (250 to a connection) in mutual-TLS mode, each against a service started
# afresh on a 1,000-host inventory with its default settings. For each run
# bench/slowput_tool.cpp prints the answers by status, the latency of a
# health check made every 20 ms meanwhile, the server's thread count and
# resident memory before, at most and after, and a check of the inventory
# file: every host answered 200 holds one of its 200 versions, and none holds
# a version that was shed.
#
#   bash bench/slowput.sh [CLIENTS] [SECONDS]
# Environment: KORVANE_BUILD_DIR (default build-bench), KORVANE_PORT (default
# 19700, on 127.0.0.1), KORVANE_HANDLER_THREADS and KORVANE_HANDLER_QUEUE
# (passed on to the service when set).
#
# Every process it starts is stopped by its pid at exit, and the temporary
# directory removed.
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-10000}
seconds=${2:-10}
build=${KORVANE_BUILD_DIR:-build-bench}
port=${KORVANE_PORT:-19700}
bash scripts/install-deps.sh --bench
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --target korvane gen_inventory_tool slowput_tool

work=$(mktemp -d /tmp/korvane-slowput.XXXXXX)
pid=
stop_service() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "slowput.sh: port $port is in use; set KORVANE_PORT" >&2
  exit 1
fi
# One descriptor a client on each side, and some; as far as the hard limit
# allows.
want=$(( clients + 4096 ))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$want" -gt "$hard" ]; then want=$hard; fi
ulimit -n "$want"

bash scripts/dev-pki.sh bench "$work/pki" >/dev/null
pki=$work/pki
tuning=()
[ -n "${KORVANE_HANDLER_THREADS:-}" ] && tuning+=("KORVANE_HANDLER_THREADS=$KORVANE_HANDLER_THREADS")
[ -n "${KORVANE_HANDLER_QUEUE:-}" ] && tuning+=("KORVANE_HANDLER_QUEUE=$KORVANE_HANDLER_QUEUE")

# run LABEL TOOL_FLAGS... -- SERVICE_ENV...
run() {
  local label=$1; shift
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  "$build/gen_inventory_tool" "$work/inventory.json" 1000 >/dev/null
  rm -f "$work/inventory.json.tmp"
  env KORVANE_ADMIN_ADDR="127.0.0.1:$port" KORVANE_INVENTORY="$work/inventory.json" "${tuning[@]}" "$@" \
    "$build/korvane" 2>"$work/korvane.log" &
  pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  sleep 0.5  # every thread started
  echo "== $label"
  timeout $(( seconds + 120 )) "$build/slowput_tool" --port "$port" --pid "$pid" -n "$clients" -d "$seconds" \
    --inventory "$work/inventory.json" "${flags[@]}" || echo "slowput_tool failed (status $?)"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the service is gone; its log:"
    tail -20 "$work/korvane.log"
  fi
  echo "service log lines: $(wc -l <"$work/korvane.log")"
  stop_service
}

echo "cores: $(nproc); clients: $clients; bodies over ${seconds}s"
run "HTTP/1.1, plaintext" -- KORVANE_ADMIN_INSECURE=true
run "HTTP/2, mutual TLS" --h2 --cert "$pki/admin-bench.crt" --key "$pki/admin-bench.key" --cacert "$pki/ca.crt" -- \
  KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt"
