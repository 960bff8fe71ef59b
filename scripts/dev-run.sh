#!/usr/bin/env bash
# Builds korvane and runs it for local development: plaintext HTTP on
# 127.0.0.1:9500, no client-certificate check, two demo hosts, and the
# inventory kept in ./run/inventory.json inside the checkout. Ctrl-C stops it.
#
#   bash scripts/dev-run.sh
#
# Never use this mode outside a lab: anyone who reaches the port can change
# hosts.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target korvane

mkdir -p run
addr=127.0.0.1:9500
cat <<EOT
korvane is starting on http://$addr (insecure dev mode). Try:

  curl -s http://$addr/healthz
  curl -s http://$addr/api/hosts
  curl -s http://$addr/api/hosts/a1b2c3d4e5f60001
  curl -s -X PUT http://$addr/api/hosts/a1b2c3d4e5f60001/desired -d '{"target_version":"0.5.1","drain":true}'

EOT
export KORVANE_ADMIN_INSECURE=true
export KORVANE_ADMIN_ADDR=$addr
export KORVANE_SEED=true
export KORVANE_INVENTORY="$PWD/run/inventory.json"
exec ./build/korvane
