#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it
# the way an operator first meets it: its control data and contents, the
# program installed into a scratch root (dpkg -x) answering --version, the
# maintainer scripts run against stand-in commands, and the systemd unit
# through systemd-analyze where that is available.
#
#   bash scripts/package-check.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

out="$build/package"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/korvane_*.deb)
echo "--- $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
dpkg -x "$deb" "$root"
dpkg-deb --control "$deb" "$scratch/control"

fail() { echo "package check: $*" >&2; exit 1; }

for path in usr/sbin/korvane lib/systemd/system/korvane.service etc/default/korvane \
            usr/share/man/man8/korvane.8.gz usr/share/doc/korvane/README.md usr/share/doc/korvane/operations.md; do
  [ -e "$root/$path" ] || fail "missing /$path"
done
grep -qx /etc/default/korvane "$scratch/control/conffiles" || fail "/etc/default/korvane is not a conffile"

want="korvane $(dpkg-deb --field "$deb" Version)"
got=$("$root/usr/sbin/korvane" --version)
[ "$got" = "$want" ] || fail "installed korvane --version says '$got', the package '$want'"
echo "--- installed binary: $got"

# The maintainer scripts against stand-ins that record each command: a
# first install makes the group and the user; a system that has them gets
# neither; nothing runs against the state folder.
stubs="$scratch/stubs"
mkdir -p "$stubs"
for cmd in adduser addgroup systemctl deb-systemd-helper chown chmod rm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$scratch" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
for known in no yes; do
  rc=2; [ $known = yes ] && rc=0
  printf '#!/bin/sh\nexit %s\n' "$rc" >"$stubs/getent"
  chmod +x "$stubs/getent"
  : >"$scratch/calls"
  for script in postinst prerm postrm; do sh -n "$scratch/control/$script" || fail "$script: syntax"; done
  PATH="$stubs:$PATH" sh -e "$scratch/control/postinst" configure ""
  PATH="$stubs:$PATH" sh -e "$scratch/control/prerm" remove
  PATH="$stubs:$PATH" sh -e "$scratch/control/postrm" purge
  if [ $known = no ]; then
    grep -q '^addgroup --system --quiet korvane$' "$scratch/calls" || fail "postinst made no korvane group"
    grep -q '^adduser --system .* korvane$' "$scratch/calls" || fail "postinst made no korvane user"
  else
    ! grep -q '^add' "$scratch/calls" || fail "postinst made a user that exists"
  fi
  ! grep -q '^\(chown\|chmod\|rm\) ' "$scratch/calls" || fail "a maintainer script changed files: $(cat "$scratch/calls")"
done
echo "--- maintainer scripts: ok"

if command -v systemd-analyze >/dev/null; then
  # Verified as installed, its program in the scratch root.
  unit="$scratch/korvane.service"
  sed "s#^ExecStart=/usr/sbin/korvane#ExecStart=$root/usr/sbin/korvane#" \
    "$root/lib/systemd/system/korvane.service" >"$unit"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$unit"
  systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" | tail -1
  echo "--- systemd-analyze verify: ok"
else
  echo "--- systemd-analyze not available: unit not verified"
fi
