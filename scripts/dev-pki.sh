#!/usr/bin/env bash
# Makes certificates for running the admin service over TLS on a developer's
# machine: an admin CA, a server certificate for localhost and 127.0.0.1
# signed by it, and an admin client certificate for one common name.
#
#   bash scripts/dev-pki.sh [--force] [CN] [DIR]
#
# CN defaults to "admin", DIR to run/pki in the checkout. Running it again
# reuses the CA, and every certificate that still verifies against it;
# --force makes a new CA (and so everything else) first.
set -euo pipefail

force=0
args=()
for a in "$@"; do
  case "$a" in
    --force) force=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$a") ;;
  esac
done
cn="${args[0]:-admin}"
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${args[1]:-$root/run/pki}"
if [ -z "$cn" ]; then
  echo "dev-pki: the common name must not be empty" >&2
  exit 2
fi

mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
umask 077

# File names from the common name: anything unusual becomes "_".
client="admin-$(printf '%s' "$cn" | tr -c 'A-Za-z0-9._-' '_')"

newkey() {  # path
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# Whether certificate $1 exists and verifies against the CA for purpose $2.
still_good() {
  [ -f "$1" ] && [ -f "${1%.crt}.key" ] &&
    openssl verify -CAfile ca.crt -purpose "$2" "$1" >/dev/null 2>&1
}

# Issues $1.crt for subject $2 with the extensions in $3, signed by the CA.
issue() {
  local name=$1 subject=$2 ext=$3
  newkey "$name.key"
  openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr"
  printf '%b' "$ext" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -sha256 -days 825 \
    -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

if [ $force -eq 1 ] || [ ! -f ca.crt ] || [ ! -f ca.key ]; then
  newkey ca.key
  openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/O=korvane dev/CN=korvane dev admin CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out ca.crt
  rm -f server.crt server.key ca.srl
  echo "dev-pki: new admin CA"
fi

if ! still_good server.crt sslserver; then
  issue server "/O=korvane dev/CN=localhost" \
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
  echo "dev-pki: new server certificate"
fi

if ! still_good "$client.crt" sslclient; then
  issue "$client" "/O=korvane dev/CN=$cn" \
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
  echo "dev-pki: new client certificate for \"$cn\""
fi
# For browsers: the certificate, its key and the CA in one file, no
# password; made again whenever the certificate is newer.
if [ ! -f "$client.p12" ] || [ "$client.p12" -ot "$client.crt" ]; then
  openssl pkcs12 -export -in "$client.crt" -inkey "$client.key" -certfile ca.crt -name "$cn" \
    -passout pass: -out "$client.p12"
fi

cat <<EOF
admin CA:           $dir/ca.crt  (key: $dir/ca.key)
server certificate: $dir/server.crt  (key: $dir/server.key)
client certificate: $dir/$client.crt  (key: $dir/$client.key, browsers: $dir/$client.p12)

  KORVANE_ADMIN_CERT=$dir/server.crt KORVANE_ADMIN_KEY=$dir/server.key \\
  KORVANE_ADMIN_CLIENT_CA=$dir/ca.crt ./build/korvane

  curl --cacert $dir/ca.crt --cert $dir/$client.crt --key $dir/$client.key https://127.0.0.1:9500/healthz
EOF
