# Sourced by the load comparisons: writes $work/nginx/nginx.conf for an nginx
# that serves $work/www (the service's own answer bytes, /healthz and
# /api/hosts/{serial}) with the same headers, $threads workers, no access log
# and unlimited keep-alive requests.
#
#   write_nginx_conf LISTEN_LINE [EXTRA_SERVER_LINES]
#
# Where the servers and the clients run. The servers under test (korvane,
# then nginx) get the CPUs of SERVER_CPUS to themselves, and the load tools
# the rest (CLIENT_CPUS), so that each server is measured on the same cores
# without its clients competing for them, as on a host that serves remote
# clients. The defaults split the machine in two, the clients taking the
# larger half; SERVER_CPUS=all runs everything anywhere (the clients then
# share the servers' cores). Lists are taskset's ("0-6", "0,2,4").
# place_cpus sets both, and the command prefixes on_server and on_client
# (arrays: taskset, or nothing for "all"), which exec the command so that
# its pid stays the one to stop.
#
#   place_cpus [COUNT]
#
# With COUNT, the default gives the servers the first COUNT CPUs (as long
# as that leaves the clients at least as many), and the clients the rest.
place_cpus() {
  local n servers
  n=$(nproc)
  if [ "${SERVER_CPUS:-}" = all ] || { [ -z "${SERVER_CPUS:-}" ] && [ "$n" -lt 2 ]; }; then
    SERVER_CPUS=all CLIENT_CPUS=all
    on_server=() on_client=()
    return
  fi
  servers=$((n / 2))
  if [ -n "${1:-}" ] && [ "$1" -le $((n / 2)) ]; then servers=$1; fi
  SERVER_CPUS=${SERVER_CPUS:-0-$((servers - 1))}
  CLIENT_CPUS=${CLIENT_CPUS:-$servers-$((n - 1))}
  on_server=(taskset -c "$SERVER_CPUS")
  on_client=(taskset -c "$CLIENT_CPUS")
}

# cpu_count LIST prints how many CPUs a taskset list names ("all": nproc).
cpu_count() {
  [ "$1" = all ] && { nproc; return; }
  local n=0 part parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# korvane_io_threads prints how many I/O threads the service runs by
# default on SERVER_CPUS (one for every core it may use), which is the
# number of nginx workers to compare it with.
korvane_io_threads() {
  cpu_count "$SERVER_CPUS"
}

# server_ticks PID prints the CPU time (user and system, in clock ticks) the
# process and its children have used so far: korvane's threads, or nginx's
# master and workers.
server_ticks() {
  local p t=0 f
  for p in "$1" $(pgrep -P "$1" 2>/dev/null); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }  # the fields after the command name
    t=$((t + $(awk '{print $12 + $13}' <<<"$f")))
  done
  echo "$t"
}

# cpu_per MICRO TICKS RATE SECONDS prints the CPU time per unit of work in
# microseconds: TICKS clock ticks over RATE a second for SECONDS.
cpu_per() {
  awk -v t="$1" -v r="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {print (r > 0 ? t * 1e6 / hz / (r * s) : 0)}'
}

write_nginx_conf() {
  local listen=$1 extra=${2:-}
  mkdir -p "$work/nginx"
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
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    $listen
$extra
    root $work/www;
    location = /healthz { default_type text/plain; }
    location /api/hosts/ { default_type application/json; add_header Cache-Control no-store; }
  }
}
CONF
}

# Figures of the rounds, shared by the load comparisons. They need the
# arrays names, targets and server_pid, and rounds and round, of the script.
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
sum() { awk '{s+=$1} END {print s+0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0 ? a/b : 0)}'; }
# The ratios of each round's pair, "1.12 1.08 1.15".
pairs() {  # "a1 a2 ..." "b1 b2 ..."
  awk -v a="$1" -v b="$2" 'BEGIN {n = split(a, x, " "); split(b, y, " ");
    for (i = 1; i <= n; i++) printf "%s%.2f", (i > 1 ? " " : ""), (y[i] > 0 ? x[i] / y[i] : 0)}'
}

# run_case LABEL UNIT COMMAND...: ROUNDS rounds of COMMAND PORT for each
# target in turn; COMMAND prints "rate [p99] errors". Prints each server's
# median rate (and p99), and its ratio to nginx: of the medians, and of each
# round's pair; and the CPU time the server used per request (or handshake)
# while it was measured, in microseconds.
run_case() {
  local label=$1 unit=$2; shift 2
  local -A rates=() p99s=() errs=() cpus=()
  local r i line rate p99 err t0 t1
  for r in $(seq "$rounds"); do
    for i in "${!targets[@]}"; do
      t0=$(server_ticks "${server_pid[${targets[$i]}]}")
      line=$("$@" "${targets[$i]}")
      t1=$(server_ticks "${server_pid[${targets[$i]}]}")
      read -r rate p99 err <<<"$line"
      if [ -z "$err" ]; then err=$p99; p99=""; fi
      rates[$i]+="$rate "; p99s[$i]+="${p99:-0} "; errs[$i]+="$err "
      cpus[$i]+="$(cpu_per $((t1 - t0)) "$rate" "$round") "
    done
  done
  local nm
  nm=$(printf '%s\n' ${rates[1]} | median)
  echo "$label"
  for i in "${!targets[@]}"; do
    local m l e c
    m=$(printf '%s\n' ${rates[$i]} | median)
    l=$(printf '%s\n' ${p99s[$i]} | median)
    e=$(printf '%s\n' ${errs[$i]} | sum)
    c=$(printf '%s\n' ${cpus[$i]} | median)
    if [ "$unit" = "req/s" ]; then
      printf '  %-9s %9.0f %s p99 %6.2f ms  cpu %6.1f us  errors %-4s' "${names[$i]}" "$m" "$unit" "$l" "$c" "$e"
    else
      printf '  %-9s %9.0f %s               cpu %6.1f us  errors %-4s' "${names[$i]}" "$m" "$unit" "$c" "$e"
    fi
    if [ "$i" -ne 1 ]; then
      printf '  ratio %.2fx  (rounds %s)' "$(ratio "$m" "$nm")" "$(pairs "${rates[$i]}" "${rates[1]}")"
    fi
    printf '  [%s]\n' "$(echo ${rates[$i]} | awk '{for (i = 1; i <= NF; i++) printf "%s%.0f", (i > 1 ? " " : ""), $i}')"
  done
}
