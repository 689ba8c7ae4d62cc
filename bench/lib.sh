# Shared helpers of the benchmark scripts: start the registry and an nginx peer on loopback.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${KIVO_BINARY:-$ROOT/build/kivo-registry}
WORK=$(mktemp -d /tmp/kivo-bench.XXXXXX)
# nginx workers do not run as root: they must be able to enter the work directory.
chmod 0755 "$WORK"
PIDS=()
# An HTTPS script sets SCHEME=https and the curl options that trust its certificate (CURL_TLS),
# and NGINX_LISTEN to the options of nginx's listen directive ("ssl http2").
SCHEME=http
CURL_TLS=()
NGINX_LISTEN=
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_http() {  # url
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "${CURL_TLS[@]}" "$1" && return 0
    sleep 0.1
  done
  echo "not answering: $1" >&2
  return 1
}

# start_registry port [extra flags...]: the registry REGISTRY_BIN (default $BIN) over
# REGISTRY_DATA (default $WORK/data).
start_registry() {
  local port=$1 data=${REGISTRY_DATA:-$WORK/data}
  shift
  mkdir -p "$data/logs"
  "${REGISTRY_BIN:-$BIN}" -listen_addr=127.0.0.1:"$port" -base-path="$data" -log_dir="$data/logs" \
    -alsologtostderr=false -stderrthreshold=3 "$@" >>"$WORK/registry.out" 2>&1 &
  REGISTRY_PID=$!
  PIDS+=("$REGISTRY_PID")
  wait_http "$SCHEME://127.0.0.1:$port/readyz"
}

# start_nginx port root [extra server directives] [extra http directives] [extra main directives]:
# serves root with sendfile.
start_nginx() {
  local port=$1 root=$2 extra=${3:-} http_extra=${4:-} main_extra=${5:-}
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<CONF
$main_extra
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/json;
  $http_extra
  server {
    listen 127.0.0.1:$port $NGINX_LISTEN;
    root $root;
    $extra
  }
}
CONF
  nginx -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  wait_port "$port"
}

wait_port() {  # port: until something listens on it
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# must_size file bytes: the file holds exactly that many bytes, else the run stops.
must_size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo missing)
  [[ $got == "$2" ]] || { echo "$1: $got bytes, want $2" >&2; exit 1; }
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
