#!/usr/bin/env bash
# Builds korvane and runs it for local development on 127.0.0.1:9500 with two
# demo hosts and the inventory kept in ./run/inventory.json inside the
# checkout. Ctrl-C stops it.
#
#   bash scripts/dev-run.sh              mutual TLS (HTTP/2 and HTTP/1.1), with
#                                        certificates from scripts/dev-pki.sh
#                                        in ./run/pki
#   bash scripts/dev-run.sh --insecure   lab mode: plaintext HTTP/1.1, no
#                                        client certificates
#
# Never use the lab mode outside a lab: anyone who reaches the port can change
# hosts, and every change is recorded as made by "dev-insecure".
set -euo pipefail
cd "$(dirname "$0")/.."

insecure=0
case "${1:-}" in
  --insecure) insecure=1 ;;
  "") ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target korvane

mkdir -p run
addr=127.0.0.1:9500
serial=a1b2c3d4e5f60001
body='{"target_version":"0.5.1","drain":true}'
export KORVANE_ADMIN_ADDR=$addr
export KORVANE_SEED=true
export KORVANE_INVENTORY="$PWD/run/inventory.json"

if [ $insecure -eq 1 ]; then
  cat <<EOT
korvane is starting on http://$addr (lab mode: no TLS, no client check). Try:

  curl -s http://$addr/healthz
  curl -s http://$addr/api/hosts
  curl -s http://$addr/api/hosts/$serial
  curl -s -X PUT http://$addr/api/hosts/$serial/desired -d '$body'

The fleet view: http://$addr/ui/

EOT
  export KORVANE_ADMIN_INSECURE=true
  exec ./build/korvane
fi

pki="$PWD/run/pki"
bash scripts/dev-pki.sh admin "$pki" >/dev/null
tls="--cacert $pki/ca.crt --cert $pki/admin-admin.crt --key $pki/admin-admin.key"
cat <<EOT
korvane is starting on https://$addr (mutual TLS; client certificate for
"admin" in $pki). Try:

  curl -s --http2 $tls https://$addr/healthz
  curl -s --http2 $tls https://$addr/api/hosts
  curl -s --http2 $tls https://$addr/api/hosts/$serial
  curl -s --http2 $tls -X PUT https://$addr/api/hosts/$serial/desired -d '$body'

The fleet view: https://$addr/ui/ in a browser that holds
$pki/admin-admin.p12 and trusts $pki/ca.crt (README: "Installing
the admin certificate in a browser").

Other admins: bash scripts/dev-pki.sh NAME makes run/pki/admin-NAME.crt, .key and .p12.
Lab mode without TLS: bash scripts/dev-run.sh --insecure

EOT
export KORVANE_ADMIN_CERT="$pki/server.crt"
export KORVANE_ADMIN_KEY="$pki/server.key"
export KORVANE_ADMIN_CLIENT_CA="$pki/ca.crt"
exec ./build/korvane
