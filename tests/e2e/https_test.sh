#!/usr/bin/env bash
# HTTPS against the binary with certificates made here: client certificates verified when given,
# a revoked leaf and a leaf under a revoked intermediate refused at the handshake, protocol
# versions and cipher suites as configured, an unknown suite name refused at start-up, and a
# template pushed and pulled over TLS byte for byte.
source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

PKI="$WORK/pki"
mkdir -p "$PKI"
cd "$PKI"
# A small CA with openssl's own bookkeeping, so that it can sign and revoke.
cat >ca.cnf <<'CNF'
[ca]
default_ca = ca_default
[ca_default]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 2
default_crl_days = 2
policy = policy_any
copy_extensions = copy
[policy_any]
commonName = supplied
[intermediate]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
CNF
: >index.txt
echo 1000 >serial
echo 1000 >crlnumber
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=e2e root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
# issue NAME ISSUER EXTENSIONS: NAME.key and NAME.pem signed by ISSUER (ca or another NAME).
issue() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$3" \
    -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
}
issue server ca server
issue alice ca client
issue mallory ca client
issue sub ca intermediate
issue bob sub client
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke mallory.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke sub.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
cat bob.pem sub.pem >bob-chain.pem
cd - >/dev/null

TOKEN=e2e-root-token-0123456789
TLS_FLAGS=(-use-https -server-cert="$PKI/server.pem" -server-key="$PKI/server.key")
SCHEME=https
READY_CURL_ARGS=(--cacert "$PKI/ca.pem")
tls() { curl -s --cacert "$PKI/ca.pem" "$@"; }
status_of() { tls -o /dev/null -w '%{http_code}' "$@" || true; }

start_registry "${TLS_FLAGS[@]}" -enable-auth -root-token="$TOKEN" -ca-cert="$PKI/ca.pem" \
  -crl="$PKI/crl.pem"
check "root over TLS" "$(status_of -u "root:$TOKEN" "$URL/registry/status")" 200
check "no credentials" "$(status_of "$URL/registry/status")" 401
check "a client certificate authenticates" \
  "$(status_of --cert "$PKI/alice.pem" --key "$PKI/alice.key" "$URL/registry/status")" 200
check "a revoked leaf is refused at the handshake" \
  "$(status_of --cert "$PKI/mallory.pem" --key "$PKI/mallory.key" "$URL/registry/status")" 000
check "a leaf under a revoked intermediate is refused at the handshake" \
  "$(status_of --cert "$PKI/bob-chain.pem" --key "$PKI/bob.key" "$URL/registry/status")" 000
check "the public branch is open" "$(status_of "$URL/livez")" 200

# A template pushed and pulled over TLS, byte for byte, in HTTP/1.1 and in HTTP/2.
SRC="$WORK/src"
mkdir -p "$SRC"
write_config tls "tls" "over TLS" "$SRC/t.yaml"
make_file "$SRC/nvram" 1000
make_file "$SRC/mem.state" 10000
for proto in 1.1 2; do
  AS=(--cacert "$PKI/ca.pem" -u "root:$TOKEN" "--http$proto")
  make_file "$SRC/disk$proto.img" 30000000
  push_upload "id=tls-vm$proto&tag=v1&arch=amd64" "vm_files=$SRC/t.yaml;filename=t.yaml" \
    "vm_files=$SRC/nvram;filename=nvram" "image_files=$SRC/disk$proto.img;filename=disk$proto.img" \
    "state_files=$SRC/mem.state;filename=mem.state"
  check_status "push over HTTP/$proto" 200
  seen=$(tls "${AS[@]}" -o "$WORK/pulled.img" -w '%{http_version}' \
    "$URL/download/images_dir/disk$proto.img")
  check "the pull spoke HTTP/$proto" "$seen" "$proto"
  check "pull over HTTP/$proto gives the same bytes" \
    "$(cmp -s "$WORK/pulled.img" "$SRC/disk$proto.img" && echo same)" same
  tls "${AS[@]}" -r 1000-1999 -o "$WORK/range" "$URL/download/images_dir/disk$proto.img"
  check "a range over HTTP/$proto" \
    "$(cmp -s "$WORK/range" <(tail -c +1001 "$SRC/disk$proto.img" | head -c 1000) && echo same)" same
done

# Several HTTP/2 streams at once on one connection: both images and a listing, twice each.
args=()
for i in 1 2; do
  for f in disk1.1.img disk2.img; do
    args+=(-o "$WORK/par-$i-$f" "$URL/download/images_dir/$f")
  done
  args+=(-o "$WORK/par-$i-list" "$URL/registry/vm")
done
tls "${AS[@]}" --parallel --parallel-max 6 -w '%{http_version} %{http_code} %{num_connects}\n' \
  "${args[@]}" >"$WORK/par.out"
check "six streams answered 200 over HTTP/2" "$(grep -c '^2 200 ' "$WORK/par.out")" 6
check "on one connection" "$(awk '{ s += $3 } END { print s }' "$WORK/par.out")" 1
same=0
for i in 1 2; do
  for f in disk1.1.img disk2.img; do
    cmp -s "$WORK/par-$i-$f" "$SRC/${f}" && same=$((same + 1))
  done
  grep -q tls-vm2 "$WORK/par-$i-list" && same=$((same + 1))
done
check "each stream has its own answer, whole" "$same" 6
stop_registry

# Versions and suites as configured.
start_registry "${TLS_FLAGS[@]}" -min-tls-version=tls_1.3
check "TLS 1.2 refused when the minimum is 1.3" "$(status_of --tls-max 1.2 "$URL/livez")" 000
check "TLS 1.3 served" "$(status_of --tlsv1.3 "$URL/livez")" 200
stop_registry
start_registry "${TLS_FLAGS[@]}" -max-tls-version=TLS_1.2 \
  -cipher-suites=tls_ecdhe_rsa_with_aes_256_gcm_sha384
check "the configured suite is served" \
  "$(status_of --ciphers ECDHE-RSA-AES256-GCM-SHA384 "$URL/livez")" 200
check "another suite is refused" "$(status_of --ciphers ECDHE-RSA-AES128-GCM-SHA256 "$URL/livez")" 000
stop_registry

# An unknown suite name stops start-up with the message.
set +e
"$KIVO_BINARY" -listen_addr=127.0.0.1:0 -base-path="$DATA" -log_dir="$LOGS" "${TLS_FLAGS[@]}" \
  -cipher-suites=tls_made_up >"$WORK/refused.out" 2>&1
rc=$?
set -e
check "an unknown cipher suite ends start-up" "$([[ $rc -ne 0 ]] && echo failed)" failed
check "and says why" "$(grep -c 'no such cipher suite tls_made_up' "$WORK/refused.out" "$LOGS"/* 2>/dev/null | awk -F: '{s+=$NF} END {print (s>0)}')" 1

finish
