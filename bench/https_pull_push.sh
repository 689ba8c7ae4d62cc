#!/usr/bin/env bash
# Pull and push of one large image over HTTPS, with HTTP/1.1 and with h2, side by side with nginx
# over HTTPS (the same certificate, HTTP/1.1 and h2) on the same machine:
#   pull: GET /download/images_dir/IMAGE against nginx serving the same file;
#   push: the multipart upload against an nginx WebDAV PUT of the same bytes;
#   memory: the registry's peak resident set (VmHWM) after the HTTP/1.1 pushes, after the h2
#           pushes and after the pulls.
# Every transfer must answer the expected status over the expected protocol and move the whole
# image, else the run stops. A registry that does not negotiate h2 gets only the HTTP/1.1 rows.
# Each figure is the best of RUNS runs. SIZE_MB sets the image size (default 1024).
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
BYTES=$((SIZE_MB * 1024 * 1024))
REG=https://127.0.0.1:18095
NGX=https://127.0.0.1:18096

# A throw-away CA and a certificate for 127.0.0.1 that both servers present; curl verifies it.
PKI=$WORK/pki
mkdir -p "$PKI" "$WORK/src"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$PKI/ca.key" -out "$PKI/ca.pem" -days 1 \
  -subj "/CN=bench root" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$PKI/server.key" -out "$PKI/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in "$PKI/server.csr" -CA "$PKI/ca.pem" -CAkey "$PKI/ca.key" -CAcreateserial \
  -days 1 -out "$PKI/server.pem" 2>/dev/null \
  -extfile <(printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n')
SCHEME=https
CURL_TLS=(--cacert "$PKI/ca.pem")
NGINX_LISTEN="ssl http2"

head -c "$BYTES" /dev/urandom >"$WORK/src/big.img"
printf 'name: bench\ndescription: bench\n' >"$WORK/src/bench.yaml"

start_registry 18095 -use-https -server-cert="$PKI/server.pem" -server-key="$PKI/server.key"
start_nginx 18096 "$WORK/data/images_dir" \
  "ssl_certificate $PKI/server.pem; ssl_certificate_key $PKI/server.key;
   location /put/ { dav_methods PUT; create_full_put_path on; client_body_buffer_size 1m; }"

mibs() { awk -v s="$1" -v n="$BYTES" 'BEGIN { printf "%.0f", n / 1048576 / s }'; }
best() { printf '%s\n' "$@" | sort -n | head -n1; }
hwm_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"; }
# The protocol each label asks curl for, and the version curl must report back.
declare -A FLAG=([h1]=--http1.1 [h2]=--http2) VERSION=([h1]=1.1 [h2]=2)
negotiated() { curl -sS -o /dev/null "${CURL_TLS[@]}" --http2 -w '%{http_version}' "$1" || true; }

# xfer LABEL CODES download|upload CURL_ARGS...: seconds of one transfer over LABEL's protocol,
# which must answer one of CODES and send or receive at least the whole image (exactly it, when
# downloading).
xfer() {
  local label=$1 codes=$2 way=$3 out code version bytes secs
  shift 3
  out=$(curl -sS -o /dev/null "${CURL_TLS[@]}" "${FLAG[$label]}" \
    -w "%{http_code} %{http_version} %{size_$way} %{time_total}" "$@") || true
  read -r code version bytes secs <<<"$out"
  if [[ " $codes " != *" $code "* || $version != "${VERSION[$label]}" || $bytes -lt $BYTES ||
    ($way == download && $bytes -ne $BYTES) ]]; then
    echo "${*: -1} ($label $way): status $code over HTTP/$version, $bytes bytes;" \
      "want $codes over HTTP/${VERSION[$label]} and $BYTES bytes" >&2
    exit 1
  fi
  echo "$secs"
}

[[ $(negotiated "$NGX/") == 2 ]] || { echo "nginx did not negotiate h2; is http_v2 built in?" >&2; exit 1; }
labels=(h1)
answer=$(negotiated "$REG/livez")
if [[ $answer == 2 ]]; then
  labels+=(h2)
else
  echo "registry did not negotiate h2 (it answered HTTP/$answer); skipping the h2 rows" >&2
fi

# --- push: the writers take turns, each starting with no dirty pages left behind ---
# A directory the nginx workers may write, on the same file system.
mkdir -p "$WORK/data/images_dir/put"
chmod 0777 "$WORK/data/images_dir/put"
declare -A times hwm
# HTTP/1.1 first, so that the peak resident set after its pushes is its own.
for l in "${labels[@]}"; do
  for i in $(seq 1 "$RUNS"); do
    sync
    times[push_reg_$l]+=" $(xfer "$l" 200 upload \
      -F "vm_files=@$WORK/src/bench.yaml;filename=bench.yaml" \
      -F "image_files=@$WORK/src/big.img;filename=$l-$i.img" "$REG/registry/vm?id=$l-$i&tag=v1")"
    must_size "$WORK/data/images_dir/$l-$i.img" "$BYTES"
    # The first HTTP/1.1 push stays for the pulls.
    [[ $l-$i == h1-1 ]] || curl -fsS -o /dev/null "${CURL_TLS[@]}" -X DELETE "$REG/registry/vm?id=$l-$i"
    sync
    times[push_ngx_$l]+=" $(xfer "$l" "201 204" upload -T "$WORK/src/big.img" "$NGX/put/$l-$i.img")"
    must_size "$WORK/data/images_dir/put/$l-$i.img" "$BYTES"
    rm -f "$WORK/data/images_dir/put/$l-$i.img"
  done
  hwm[$l]=$(hwm_mib)
done

# --- pull ---
for _ in $(seq 1 "$RUNS"); do
  for l in "${labels[@]}"; do
    times[pull_reg_$l]+=" $(xfer "$l" 200 download "$REG/download/images_dir/h1-1.img")"
    times[pull_ngx_$l]+=" $(xfer "$l" 200 download "$NGX/h1-1.img")"
  done
done
pull_hwm=$(hwm_mib)

echo "image: $SIZE_MB MiB over HTTPS, best of $RUNS (medians in brackets), ratio = registry / nginx"
for op in pull push; do
  for l in "${labels[@]}"; do
    read -ra reg <<<"${times[${op}_reg_$l]}"
    read -ra ngx <<<"${times[${op}_ngx_$l]}"
    printf '%s %s  registry %6s [%s] MiB/s  nginx %6s [%s] MiB/s  ratio %s\n' "$op" "$l" \
      "$(mibs "$(best "${reg[@]}")")" "$(mibs "$(median "${reg[@]}")")" \
      "$(mibs "$(best "${ngx[@]}")")" "$(mibs "$(median "${ngx[@]}")")" \
      "$(ratio "$(best "${ngx[@]}")" "$(best "${reg[@]}")")"
  done
done
printf 'memory registry peak RSS after h1 pushes %s MiB, after h2 pushes %s MiB, after pulls %s MiB\n' \
  "${hwm[h1]}" "${hwm[h2]:-n/a}" "$pull_hwm"
