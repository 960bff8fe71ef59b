#!/usr/bin/env bash
# Runs the h2spec HTTP/2 conformance suite, in strict mode, against a korvane
# started here with mutual TLS: certificates made afresh in a temporary
# directory, the demo hosts seeded, the service on 127.0.0.1.
#
#   bash scripts/h2spec.sh [h2spec args...]     e.g. http2/5.1.1, or -v
#
# h2spec is not packaged for Debian and is not fetched by this script: it runs
# the h2spec named by H2SPEC (default: the one on PATH) and, when there is
# none, says so and stops with status 0, having tested nothing. The stream
# identifier and stream state cases are also covered, frame by frame, by
# tests/unit/h2_streams_test.cpp, which runs everywhere.
#
# The service accepts only clients with a certificate from its admin CA, so
# h2spec has to present one; the options it takes for that are found in its
# --help (--cert/--key or --client-cert/--client-key), or given outright in
# H2SPEC_CERT_ARGS, where {cert} and {key} stand for the files made here.
#
# Environment: H2SPEC, H2SPEC_CERT_ARGS, H2SPEC_PATH (the path h2spec asks
# for; default /healthz, which answers 200 with a body), KORVANE_BUILD_DIR
# (default build), KORVANE_PORT (default 19610). The service is stopped by its
# pid at exit, and the temporary directory removed.
set -euo pipefail
cd "$(dirname "$0")/.."

h2spec=${H2SPEC:-$(command -v h2spec || true)}
if [ -z "$h2spec" ] || [ ! -x "$h2spec" ]; then
  echo "h2spec.sh: SKIPPED: no h2spec binary (none on PATH; set H2SPEC=/path/to/h2spec). Nothing was tested."
  exit 0
fi

help=$("$h2spec" --help 2>&1 || true)
cert_args_template=${H2SPEC_CERT_ARGS:-}
if [ -z "$cert_args_template" ]; then
  if grep -q -- '--client-cert' <<<"$help"; then
    cert_args_template='--client-cert {cert} --client-key {key}'
  elif grep -q -- '--cert' <<<"$help"; then
    cert_args_template='--cert {cert} --key {key}'
  else
    echo "h2spec.sh: SKIPPED: $h2spec has no option for a client certificate, which the service requires" \
      "(give its options in H2SPEC_CERT_ARGS, with {cert} and {key}). Nothing was tested."
    exit 0
  fi
fi

build=${KORVANE_BUILD_DIR:-build}
port=${KORVANE_PORT:-19610}
path=${H2SPEC_PATH:-/healthz}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "h2spec.sh: port $port is in use; set KORVANE_PORT" >&2
  exit 1
fi

bash scripts/install-deps.sh
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
quiet cmake -S . -B "$build" -G Ninja -DKORVANE_WERROR=ON
quiet cmake --build "$build" --target korvane

work=$(mktemp -d /tmp/korvane-h2spec.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/dev-pki.sh h2spec "$work/pki" >/dev/null
pki=$work/pki
cert=$pki/admin-h2spec.crt
key=$pki/admin-h2spec.key

KORVANE_ADMIN_ADDR=127.0.0.1:$port KORVANE_INVENTORY="$work/inventory.json" KORVANE_SEED=true \
  KORVANE_ADMIN_CERT="$pki/server.crt" KORVANE_ADMIN_KEY="$pki/server.key" KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt" \
  "$build/korvane" 2>"$work/korvane.log" &
pid=$!

fetch() { curl -sf --max-time 2 --cacert "$pki/ca.crt" --cert "$cert" --key "$key" "$@"; }
for _ in $(seq 50); do fetch "https://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
fetch "https://127.0.0.1:$port/healthz" >/dev/null ||
  { echo "h2spec.sh: korvane did not answer; its log:" >&2; cat "$work/korvane.log" >&2; exit 1; }

cert_args=()
for word in $cert_args_template; do
  word=${word//\{cert\}/$cert}
  cert_args+=("${word//\{key\}/$key}")
done

echo "h2spec.sh: $h2spec --strict against https://127.0.0.1:$port$path"
status=0
timeout 600 "$h2spec" --strict --tls --insecure -h 127.0.0.1 -p "$port" -P "$path" \
  --junit-report "$work/h2spec.xml" "${cert_args[@]}" "$@" || status=$?
if [ -f "$work/h2spec.xml" ]; then
  count() { { grep -o -E "$1" "$work/h2spec.xml" || true; } | wc -l; }
  cases=$(count '<testcase[ >]')
  failed=$(count '<(failure|error)[ />]')
  skipped=$(count '<skipped[ />]')
  echo "h2spec.sh: $((cases - failed - skipped)) passed, $failed failed, $skipped skipped"
fi
exit "$status"
