#!/usr/bin/env bash
# Runs browser tests: installs the pinned npm packages first when
# package-lock.json changed since the last install, then runs the given test
# files (all of them when none is given) with node's test runner.
#
#   bash tests/browser/run.sh [--install-only] [FILE.test.mjs ...]
#
# KORVANE_BIN names the binary under test (default build/korvane),
# KORVANE_BROWSER_OUT the folder for screenshots (default build/browser),
# CHROMIUM the browser (default: chromium on PATH); KORVANE_BROWSER_KEEP=1
# keeps the folders the tests make (inventories, profiles, certificates).
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.korvane-installed-lock
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  # Two builds' tests may start at once: one installs, the other waits.
  exec 9>.install.lock
  flock 9
  if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
  flock -u 9
fi

if [ "${1:-}" = "--install-only" ]; then exit 0; fi
if [ $# -eq 0 ]; then set -- *.test.mjs; fi
exec node --test "$@"
