#!/usr/bin/env bash
# The four request kinds of GET /api/hosts/{serial} on a 1,000-host
# inventory against nginx serving the same bytes, each server on the same 4
# CPUs, 64 connections, the load on the other CPUs:
#   - HTTP/1.1 plaintext (wrk, bench/http.sh);
#   - HTTP/1.1 over mutual TLS, one request at a time per connection;
#   - HTTP/2 over mutual TLS, one stream at a time per connection;
#   - HTTP/2 over mutual TLS, 10 streams per connection
# (load_tool with a client certificate made for the run, bench/tls.sh).
# Each in ROUNDS alternating rounds (default 3) of ROUND seconds, then a
# summary of the ratios (korvane / nginx) of the medians and of each round.
#
#   bash bench/kinds.sh [ROUND_SECONDS]     (default 10)
# Environment: as bench/http.sh and bench/tls.sh (BASELINE_KORVANE runs an
# earlier build beside them).
set -euo pipefail
cd "$(dirname "$0")/.."
round=${1:-10}
out=$(mktemp /tmp/korvane-kinds.XXXXXX)
trap 'rm -f "$out"' EXIT
CASES=host bash bench/http.sh "$round" | tee -a "$out"
CASES="http1 h2x1 h2x10" bash bench/tls.sh "$round" | tee -a "$out"
echo
echo "summary (korvane / nginx, median of the rounds, then each round):"
awk '/^GET|^full/ {label=$0; sub(/^GET \/api\/hosts\/\{serial\} ?/, "", label)
                    label = label == "" ? "http/1.1 plaintext" : label " over mTLS"}
     /ratio/ {r=""; for (i = 1; i <= NF; i++) if ($i == "ratio") r=$(i+1)
              rounds=$0; sub(/.*\(rounds /, "", rounds); sub(/\).*/, "", rounds)
              printf "  %-24s %-9s %s  (%s)\n", label, $1, r, rounds}' "$out"
