#!/usr/bin/env bash
# The deployment files under deploy/: systemd accepts the unit, the Kubernetes manifest holds
# together, and the registry starts with the flags and the secret each of them gives it and
# answers its probes, its metrics and (with authentication on) only with the root token.
source "$(dirname "$0")/lib.sh"
DEPLOY="$KIVO_SOURCE_DIR/deploy"
TOKEN=deploy-test-token

# serve_as NAME ARGS...: starts the registry with the deployment's flags but the test's port,
# directories and metrics port, and checks what an operator relies on.
serve_as() {
  local name=$1 arg own=()
  shift
  for arg in "$@"; do
    case "$arg" in
      -listen_addr=* | -base-path=* | -log_dir=* | -metrics-port=*) ;;
      *) own+=("$arg") ;;
    esac
  done
  local metrics_port
  metrics_port=$(free_port)
  KIVO_ROOT_TOKEN=$TOKEN start_registry "-metrics-port=$metrics_port" "${own[@]}"
  for probe in "${PROBES[@]}"; do
    req GET "$probe"
    check_status "$name: $probe" 200
  done
  check "$name: metrics" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/metrics")" 200
  req GET /registry/vm
  check_status "$name: a request without the root token" 401
  req GET /registry/vm -u "root:$TOKEN"
  check_status "$name: a request with the root token from the environment" 200
  stop_registry
  # The registry tolerates flags it does not know, with a warning: a misspelt one would be lost.
  if grep "Unknown arguments used" "$WORK/registry.out"; then
    fail "$name: flags the registry does not know"
  else
    pass "$name: every flag is known"
  fi
  : >"$WORK/registry.out"
}

# systemd: the unit as systemd-analyze checks it, with the binary where the unit expects it.
unit="$WORK/kivo-registry.service"
sed "s|^ExecStart=/usr/local/bin/kivo-registry|ExecStart=$KIVO_BINARY|" "$DEPLOY/kivo-registry.service" >"$unit"
if out=$(systemd-analyze verify "$unit" 2>&1) && [[ -z "$out" ]]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify: $out"
fi
read -r -a unit_args <<<"$(sed -n 's|^ExecStart=[^ ]* ||p' "$unit")"
PROBES=(/livez /readyz)
serve_as systemd "${unit_args[@]}"

# Kubernetes: the manifest's own consistency, then its container's arguments and probes.
manifest=$(/usr/bin/python3 "$KIVO_SOURCE_DIR/tests/e2e/tools/k8s_manifest.py" "$DEPLOY/kubernetes.yaml") ||
  { fail "kubernetes.yaml: $manifest"; finish; }
pass "kubernetes.yaml holds together"
mapfile -t k8s_args < <(grep '^-' <<<"$manifest")
mapfile -t PROBES < <(sed -n 's/^probe //p' <<<"$manifest")
check "kubernetes: the root token comes from a Secret" "$(sed -n 's/^secret-env //p' <<<"$manifest")" KIVO_ROOT_TOKEN
serve_as kubernetes "${k8s_args[@]}"

finish
