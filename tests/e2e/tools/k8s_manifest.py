"""Checks the Kubernetes manifest of the registry for what no schema tells: that the objects
refer to each other correctly and that the container's ports, probes and volume agree with the
registry's own flags. Prints the container's arguments, one per line, then one line
"probe PATH" per probe and "secret-env NAME" per variable taken from a Secret."""
import sys

import yaml


def fail(msg):
    sys.exit(f"{sys.argv[1]}: {msg}")


def flag(args, name):
    """The value of -name=VALUE among args, or None."""
    for a in args:
        if a.startswith(f"-{name}="):
            return a.split("=", 1)[1]
    return None


docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d is not None]
for d in docs:
    for key in ("apiVersion", "kind", "metadata"):
        if key not in d:
            fail(f"an object without {key}")
    if not d["metadata"].get("name"):
        fail(f"a {d['kind']} without a name")
by_kind = {}
for d in docs:
    by_kind.setdefault(d["kind"], []).append(d)
if sorted(by_kind) != ["Deployment", "PersistentVolumeClaim", "Service"]:
    fail(f"unexpected kinds {sorted(by_kind)}")

deploy = by_kind["Deployment"][0]
spec = deploy["spec"]
pod_labels = spec["template"]["metadata"]["labels"]
if spec["selector"]["matchLabels"].items() - pod_labels.items():
    fail("the Deployment's selector does not match its pods")
pod = spec["template"]["spec"]
(container,) = pod["containers"]
args = container["args"]
ports = {p["name"]: p["containerPort"] for p in container["ports"]}

listen = flag(args, "listen_addr")
if listen is None or int(listen.rsplit(":", 1)[1]) != ports["http"]:
    fail("-listen_addr does not listen on the container port named http")
if int(flag(args, "metrics-port") or 2112) != ports["metrics"]:
    fail("-metrics-port is not the container port named metrics")
mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
volumes = {v["name"]: v for v in pod["volumes"]}
claims = {c["metadata"]["name"] for c in by_kind["PersistentVolumeClaim"]}
base = flag(args, "base-path")
data_mount = [n for n, path in mounts.items() if path == base]
if not data_mount:
    fail("-base-path is not a mounted volume")
if volumes[data_mount[0]]["persistentVolumeClaim"]["claimName"] not in claims:
    fail("the data volume names no claim of the manifest")

probes = []
for kind in ("livenessProbe", "readinessProbe"):
    get = container[kind]["httpGet"]
    if get["port"] not in ports and get["port"] not in ports.values():
        fail(f"the {kind} asks a port the container does not have")
    if ports.get(get["port"], get["port"]) != ports["http"]:
        fail(f"the {kind} does not ask the registry's port")
    probes.append(get["path"])

for svc in by_kind["Service"]:
    if svc["spec"]["selector"].items() - pod_labels.items():
        fail(f"Service {svc['metadata']['name']} selects no pod of the Deployment")
    for p in svc["spec"]["ports"]:
        if p["targetPort"] not in ports and p["targetPort"] not in ports.values():
            fail(f"Service port {p['name']} targets a port the container does not have")

secret_env = [e["name"] for e in container.get("env", []) if "secretKeyRef" in e.get("valueFrom", {})]
print("\n".join(args))
for p in probes:
    print("probe", p)
for name in secret_env:
    print("secret-env", name)
