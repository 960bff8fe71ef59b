#!/usr/bin/env bash
# The host list at fleet scale: GET /api/hosts of a generated inventory of
# HOSTS fully populated hosts (default 100,000: a 137 MB file, a 145 MB
# list), whole answers, plain and gzip, over HTTP/1.1 plaintext, HTTP/1.1
# over mutual TLS and HTTP/2 over mutual TLS. curl fetches each answer and
# reports the time to its last byte and the bytes on the wire; every gzip
# answer is checked against the plain one.
#
# Beside korvane, in the same rounds: nginx serving the very list bytes from
# a file (sendfile, the file in the page cache; gzip made on the fly at level
# 1 when asked, as korvane's), with the same TLS settings; and, when
# BASELINE_KORVANE names another korvane binary (an earlier build), that one
# on a copy of the same inventory. The servers run on SERVER_CPUS and curl
# on CLIENT_CPUS (see bench/nginx_conf.sh). ROUNDS alternating rounds
# (default 5); the median of each figure is printed, with the spread.
#
# Memory: korvane's resident set once the inventory is open and a first list
# has been made (its snapshot texts are then kept), and its peak (VmHWM,
# reset at that point) over every list of the run; the difference is what
# answering costs. The same for the baseline build, when there is one.
#
#   bash bench/list.sh
# Environment: HOSTS, ROUNDS, BASELINE_KORVANE, KORVANE_BUILD_DIR (default
# build-bench), SERVER_CPUS and CLIENT_CPUS, PORT_BASE (default 19620: it
# and the next five ports on 127.0.0.1).
#
# Every process it starts is stopped by its pid at exit, and the temporary
# directory removed; each fetch has a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_conf.sh
hosts=${HOSTS:-100000}
rounds=${ROUNDS:-5}
build=${KORVANE_BUILD_DIR:-build-bench}
base=${PORT_BASE:-19620}
bash scripts/install-deps.sh --bench
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF
quiet cmake --build "$build" --parallel 4 --target korvane gen_inventory_tool

work=$(mktemp -d /tmp/korvane-list-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

place_cpus
threads=${NGINX_WORKERS:-$(korvane_io_threads)}
for port in $(seq "$base" $((base + 5))); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "list.sh: port $port is in use; set PORT_BASE" >&2
    exit 1
  fi
done

bash scripts/dev-pki.sh bench "$work/pki" >/dev/null
pki=$work/pki
"$build/gen_inventory_tool" "$work/inventory.json" "$hosts" >/dev/null

# start_korvane NAME BINARY PORT [tls]: a service on its own copy of the
# inventory (each instance locks its file).
start_korvane() {
  local name=$1 bin=$2 port=$3 mode=${4:-plain}
  cp "$work/inventory.json" "$work/$name.json"
  local env=(KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/$name.json")
  if [ "$mode" = tls ]; then
    env+=(KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt")
  else
    env+=(KORVANE_ADMIN_INSECURE=true)
  fi
  env "${env[@]}" "${on_server[@]}" "$bin" 2>"$work/$name.log" &
  pids+=($!)
  eval "pid_$name=$!"
}
fetch() {  # curl options...
  timeout 120 "${on_client[@]}" curl -sf --cacert "$pki/ca.crt" --cert "$pki/admin-bench.crt" \
    --key "$pki/admin-bench.key" "$@"
}
wait_up() {  # url
  for _ in $(seq 600); do fetch -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "list.sh: $1 did not answer" >&2
  return 1
}

targets=(korvane)
start_korvane korvane "$build/korvane" "$base"
start_korvane korvane_tls "$build/korvane" $((base + 1)) tls
if [ -n "${BASELINE_KORVANE:-}" ]; then
  targets+=(baseline)
  start_korvane baseline "$BASELINE_KORVANE" $((base + 2))
  start_korvane baseline_tls "$BASELINE_KORVANE" $((base + 3)) tls
fi
for t in "${targets[@]}"; do
  p=$(( base + $([ "$t" = korvane ] && echo 0 || echo 2) ))
  wait_up "http://127.0.0.1:$p/healthz"
  wait_up "https://127.0.0.1:$((p + 1))/healthz"
done

# nginx serves the very bytes of the list.
mkdir -p "$work/www/api" "$work/nginx"
fetch -o "$work/www/api/hosts" "http://127.0.0.1:$base/api/hosts"
list_bytes=$(stat -c %s "$work/www/api/hosts")
fetch -o /dev/null "https://127.0.0.1:$((base + 1))/api/hosts"
# From here on the peak counts only what answering adds: each instance has
# made a list (so its snapshot and texts are in memory), and its peak is
# reset to what it holds now.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# shellcheck disable=SC2154
watched=("$pid_korvane" "$pid_korvane_tls")
if [ -n "${BASELINE_KORVANE:-}" ]; then
  fetch -o /dev/null "http://127.0.0.1:$((base + 2))/api/hosts"
  fetch -o /dev/null "https://127.0.0.1:$((base + 3))/api/hosts"
  # shellcheck disable=SC2154
  watched+=("$pid_baseline" "$pid_baseline_tls")
fi
for p in "${watched[@]}"; do echo 5 >"/proc/$p/clear_refs"; done
rss_before=$(( $(rss "$pid_korvane") + $(rss "$pid_korvane_tls") ))
[ -n "${BASELINE_KORVANE:-}" ] && base_before=$(( $(rss "$pid_baseline") + $(rss "$pid_baseline_tls") ))
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
user root;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  gzip on;
  gzip_comp_level 1;
  gzip_min_length 4097;
  gzip_types application/json;
  gzip_vary on;
  root $work/www;
  server {
    listen 127.0.0.1:$((base + 4));
    location = /api/hosts { default_type application/json; add_header Cache-Control no-store; }
  }
  server {
    listen 127.0.0.1:$((base + 5)) ssl http2;
    ssl_certificate $pki/server.crt;
    ssl_certificate_key $pki/server.key;
    ssl_client_certificate $pki/ca.crt;
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/hosts { default_type application/json; add_header Cache-Control no-store; }
  }
}
CONF
"${on_server[@]}" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
targets+=(nginx)
wait_up "http://127.0.0.1:$((base + 4))/api/hosts"

port_of() {  # target tls?
  case "$1" in
    korvane) echo $((base + $2)) ;;
    baseline) echo $((base + 2 + $2)) ;;
    nginx) echo $((base + 4 + $2)) ;;
  esac
}

# Every answer's bytes once, before timing: each target's plain list is the
# file, and its gzip list inflates to it.
for t in "${targets[@]}"; do
  for shape in "http1" "tls-http1" "h2"; do
    tls=$([ "$shape" = http1 ] && echo 0 || echo 1)
    scheme=$([ "$tls" = 1 ] && echo https || echo http)
    opts=$([ "$shape" = h2 ] && echo --http2 || echo --http1.1)
    url="$scheme://127.0.0.1:$(port_of "$t" "$tls")/api/hosts"
    cmp -s <(fetch "$opts" "$url") "$work/www/api/hosts" || { echo "list.sh: $t $shape plain differs" >&2; exit 1; }
    if [ "$t" != baseline ]; then
      cmp -s <(fetch "$opts" -H 'Accept-Encoding: gzip' "$url" | gzip -dc) "$work/www/api/hosts" ||
        { echo "list.sh: $t $shape gzip does not inflate to the list" >&2; exit 1; }
    fi
  done
done

# One timed fetch: "seconds bytes".
timed() {  # target shape coding
  local t=$1 shape=$2 coding=$3 tls scheme opts=()
  tls=$([ "$shape" = http1 ] && echo 0 || echo 1)
  scheme=$([ "$tls" = 1 ] && echo https || echo http)
  [ "$shape" = h2 ] && opts+=(--http2) || opts+=(--http1.1)
  [ "$coding" = gzip ] && opts+=(-H 'Accept-Encoding: gzip')
  fetch "${opts[@]}" -o /dev/null -w '%{time_total} %{size_download}\n' "$scheme://127.0.0.1:$(port_of "$t" "$tls")/api/hosts"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times sizes
shapes=(http1 tls-http1 h2)
for _ in $(seq "$rounds"); do
  for shape in "${shapes[@]}"; do
    for coding in plain gzip; do
      for t in "${targets[@]}"; do
        [ "$t" = baseline ] && [ "$coding" = gzip ] && continue
        read -r s b < <(timed "$t" "$shape" "$coding")
        times[$t,$shape,$coding]+="$s "
        sizes[$t,$shape,$coding]=$b
      done
    done
  done
done
rss_peak=$(( $(hwm "$pid_korvane") + $(hwm "$pid_korvane_tls") ))
[ -n "${BASELINE_KORVANE:-}" ] && base_peak=$(( $(hwm "$pid_baseline") + $(hwm "$pid_baseline_tls") ))

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%.3f-%.3f", lo, hi}'; }

echo "$hosts hosts, list $list_bytes bytes; CPUs: servers $SERVER_CPUS, clients $CLIENT_CPUS; nginx workers $threads; $rounds rounds"
echo "load average before: $load_before"
printf '%-10s %-5s | %-30s | %-30s' shape body "korvane s (range), bytes" "nginx s (range), bytes"
[ -n "${BASELINE_KORVANE:-}" ] && printf ' | %-22s' "baseline s (range)"
printf ' | nginx/korvane\n'
for shape in "${shapes[@]}"; do
  for coding in plain gzip; do
    km=$(median <<<"${times[korvane,$shape,$coding]}")
    nm=$(median <<<"${times[nginx,$shape,$coding]}")
    printf '%-10s %-5s | %6.3f (%s) %10s | %6.3f (%s) %10s' "$shape" "$coding" \
      "$km" "$(spread <<<"${times[korvane,$shape,$coding]}")" "${sizes[korvane,$shape,$coding]}" \
      "$nm" "$(spread <<<"${times[nginx,$shape,$coding]}")" "${sizes[nginx,$shape,$coding]}"
    if [ -n "${BASELINE_KORVANE:-}" ]; then
      if [ "$coding" = plain ]; then
        printf ' | %6.3f (%s)' "$(median <<<"${times[baseline,$shape,$coding]}")" "$(spread <<<"${times[baseline,$shape,$coding]}")"
      else
        printf ' | %-22s' "(no gzip)"
      fi
    fi
    printf ' | %.2fx\n' "$(awk -v a="$nm" -v b="$km" 'BEGIN {print a/b}')"
  done
done
echo "korvane resident memory (both instances): $((rss_before / 1024)) MB with the inventory open and a list made;" \
  "peak over every list $((rss_peak / 1024)) MB (+$(((rss_peak - rss_before) / 1024)) MB)"
if [ -n "${BASELINE_KORVANE:-}" ]; then
  echo "baseline resident memory (both instances): $((base_before / 1024)) MB, peak over its lists" \
    "$((base_peak / 1024)) MB (+$(((base_peak - base_before) / 1024)) MB)"
fi
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
