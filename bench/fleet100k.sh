#!/usr/bin/env bash
# The service at fleet scale, against the real binary: a generated inventory
# of HOSTS fully populated hosts (default 100,000), plaintext lab mode on
# loopback, the change history on as it is by default. Each start:
#   start-up: from starting the process to the first connection the port
#             accepts;
#   peak:     the process's peak resident memory (VmHWM) across start-up,
#             one whole GET /api/hosts and 100 PUTs of desired states,
#             against the inventory file's size.
# When BASELINE_KORVANE names another korvane binary (an earlier build), its
# starts alternate with this build's, each on a fresh copy of the same file.
# ROUNDS starts of each (default 5); every figure is printed, then the
# medians.
#
#   bash bench/fleet100k.sh
# Environment: HOSTS, ROUNDS, BASELINE_KORVANE, KORVANE_BUILD_DIR (default
# build-bench), PORT (default 19640, on 127.0.0.1).
#
# Every process it starts is stopped by its pid at exit, and the temporary
# directory removed; each request and the wait for the port have time
# limits.
set -euo pipefail
cd "$(dirname "$0")/.."
hosts=${HOSTS:-100000}
rounds=${ROUNDS:-5}
build=${KORVANE_BUILD_DIR:-build-bench}
port=${PORT:-19640}
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --parallel 4 --target korvane gen_inventory_tool

work=$(mktemp -d /tmp/korvane-fleet100k.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "fleet100k.sh: port $port is in use; set PORT" >&2
  exit 1
fi
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
"$build/gen_inventory_tool" "$work/fleet.json" "$hosts" 2026-06-01T12:00:00Z >/dev/null
size=$(stat -c %s "$work/fleet.json")
printf 'inventory: %d hosts, %.1f MB\n' "$hosts" "$(div "$size" 1048576)"

ms_now() { echo $(($(date +%s%N) / 1000000)); }

# One start of binary $1: sets `startup` (ms) and `peak` (KB).
one() {
  local bin=$1 dir="$work/run"
  rm -rf "$dir" && mkdir "$dir" && cp "$work/fleet.json" "$dir/inventory.json"
  local t0 t1
  t0=$(ms_now)
  KORVANE_ADMIN_INSECURE=true KORVANE_ADMIN_ADDR="127.0.0.1:$port" KORVANE_INVENTORY="$dir/inventory.json" \
    "$bin" >"$dir/log" 2>&1 &
  pid=$!
  local deadline=$((t0 + 20000))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if (($(ms_now) > deadline)) || ! kill -0 "$pid" 2>/dev/null; then
      echo "fleet100k.sh: $bin did not start; its log:" >&2
      cat "$dir/log" >&2
      exit 1
    fi
  done
  t1=$(ms_now)
  local k="http://127.0.0.1:$port"
  curl -sf -m 60 -o /dev/null "$k/api/hosts"
  local i serial
  for ((i = 0; i < 100; i++)); do
    printf -v serial 'bench%011d' $((i * 997 % hosts))
    curl -sf -m 30 -o /dev/null -X PUT --data "{\"target_version\": \"0.9.$i\"}" "$k/api/hosts/$serial/desired"
  done
  startup=$((t1 - t0))
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

bins=("$build/korvane")
[[ -n ${BASELINE_KORVANE:-} ]] && bins+=("$BASELINE_KORVANE")
startup=0 peak=0
declare -A startups peaks
for ((r = 1; r <= rounds; r++)); do
  for b in "${bins[@]}"; do
    one "$b"
    s=$startup p=$peak
    startups[$b]+="$s "
    peaks[$b]+="$p "
    printf 'round %d %s: start-up %d ms, peak %.1f MB (%.2fx the file)\n' "$r" "$b" "$s" \
      "$(div "$p" 1024)" "$(div $((p * 1024)) "$size")"
  done
done
for b in "${bins[@]}"; do
  s=$(tr ' ' '\n' <<<"${startups[$b]}" | grep . | median)
  p=$(tr ' ' '\n' <<<"${peaks[$b]}" | grep . | median)
  printf 'median %s: start-up %s ms (goal <= 500 ms), peak %.1f MB = %.2fx the file (goal <= 2.5x)\n' "$b" "$s" \
    "$(div "$p" 1024)" "$(div $((p * 1024)) "$size")"
done
