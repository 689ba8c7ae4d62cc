#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the registry need.
# Idempotent and quiet when everything is present; never prompts.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git ccache lld
  libboost1.81-dev libboost-context1.81-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev zlib1g-dev libarchive-dev libcrypt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libgoogle-perftools-dev
  curl jq procps openssl
)
# Further packages only when asked for: the peers of the benchmarks (--bench), the clang
# with libFuzzer and the sanitizer runtimes that builds the fuzz targets, and llvm-symbolizer for
# their reports (--fuzz), the one-node Ceph cluster whose RADOS Gateway is the S3 engine of
# the tests (--s3, started by scripts/s3-server.sh), the headless browser of the log viewer's
# test with the HTTP/2 client of the tests written in Python (--browser), and what checks the
# deployment files under deploy/ (--deploy), and the etcd server that coordinates the replicas of
# the replica tests (--etcd, started by scripts/etcd-server.sh).
for option in "$@"; do
  case "$option" in
    --s3) packages+=(ceph-mon ceph-osd radosgw ceph-common) ;;
    --bench) packages+=(wrk nginx-light libnginx-mod-http-dav-ext linux-perf socat) ;;
    --fuzz) packages+=(clang-16 libclang-rt-16-dev llvm) ;;
    --browser) packages+=(chromium python3 python3-h2) ;;
    --deploy) packages+=(systemd python3-yaml) ;;
    --etcd) packages+=(etcd-server) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
