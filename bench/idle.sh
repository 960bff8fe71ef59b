#!/usr/bin/env bash
# Resident memory per idle connection: N connections (default 5000) of each
# kind (plain HTTP/1.1 in the lab mode, HTTP/1.1 over mutual TLS, HTTP/2
# over mutual TLS) to a fresh korvane process each, every connection having
# made one request first; bench/idle_tool.cpp opens them and reads the
# server's VmRSS and RssAnon from /proc before and after.
#
#   bash bench/idle.sh [N]
#
# Environment: KORVANE_BUILD_DIR (default build-bench), BASELINE_BIN (another
# korvane binary, measured in the same rounds, alternating with this one),
# ROUNDS (default 2), KORVANE_PORT (default 19700, on 127.0.0.1), KINDS
# (default "plain h1 h2"), REQUESTS (default 1: how many requests each
# connection makes, one after the other, before it is left idle).
#
# Every process it starts is stopped by its pid at exit, and the temporary
# directory removed. The open-file limit is raised for the run: the client
# and the server each hold N descriptors.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-5000}
build=${KORVANE_BUILD_DIR:-build-bench}
rounds=${ROUNDS:-2}
port=${KORVANE_PORT:-19700}
kinds=${KINDS:-plain h1 h2}
bash scripts/install-deps.sh --bench >/dev/null
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --target korvane idle_tool

want=$((n + 500))
if [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if [ "$(ulimit -n)" -lt "$want" ]; then
  echo "idle.sh: the open-file limit is $(ulimit -n); $want are needed (ulimit -Hn is $(ulimit -Hn))" >&2
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "idle.sh: port $port is in use; set KORVANE_PORT" >&2
  exit 1
fi

work=$(mktemp -d /tmp/korvane-idle-bench.XXXXXX)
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

bash scripts/dev-pki.sh bench "$work/pki" >/dev/null
pki=$work/pki

# Starts binary $1 for kind $2 and waits until it answers.
start_server() {
  local bin=$1 kind=$2
  rm -f "$work/inventory.json"
  if [ "$kind" = plain ]; then
    KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/inventory.json" KORVANE_ADMIN_INSECURE=true \
      "$bin" 2>"$work/korvane.log" &
  else
    KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/inventory.json" \
      KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" \
      KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt" "$bin" 2>"$work/korvane.log" &
  fi
  server=$!
  local scheme=https
  [ "$kind" = plain ] && scheme=http
  for _ in $(seq 100); do
    curl -sf --cacert "$pki/ca.crt" --cert "$pki/admin-bench.crt" --key "$pki/admin-bench.key" \
      "$scheme://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "idle.sh: $bin did not answer; its log:" >&2
  cat "$work/korvane.log" >&2
  exit 1
}

# Prints "per_connection_kb anon_per_connection_kb failed" for one run.
measure() {  # binary kind
  start_server "$1" "$2"
  local out
  out=$(timeout 120 "$build/idle_tool" --pid "$server" --port "$port" --kind "$2" -n "$n" -r "${REQUESTS:-1}" \
    --cert "$pki/admin-bench.crt" --key "$pki/admin-bench.key" 2>&1) || true
  stop_server
  awk '/^per_connection_kb/ {r=$2} /^anon_per_connection_kb/ {a=$2}
       /^connections/ {f=$4; gsub(/[^0-9]/, "", f)}
       END {if (r == "") print "- - all"; else print r, a, f}' <<<"$out"
}

bins=("$build/korvane")
labels=("korvane")
if [ -n "${BASELINE_BIN:-}" ]; then
  bins=("$BASELINE_BIN" "$build/korvane")
  labels=("baseline" "korvane")
fi

echo "idle connections: $n per run, ${REQUESTS:-1} request(s) each, $rounds round(s); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-10s %-6s %14s %14s %8s\n' round binary kind "KB/conn (RSS)" "KB/conn (anon)" failed
for r in $(seq "$rounds"); do
  for kind in $kinds; do
    for i in "${!bins[@]}"; do
      read -r rss anon failed < <(measure "${bins[$i]}" "$kind")
      printf '%-8s %-10s %-6s %14s %14s %8s\n' "$r" "${labels[$i]}" "$kind" "$rss" "$anon" "$failed"
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
