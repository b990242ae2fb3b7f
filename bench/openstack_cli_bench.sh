#!/usr/bin/env bash
# Starts the loopback OpenStack services, installs the OpenStack command-line client if it is
# missing (only this benchmark needs it), runs build/bench/openstack_cli_bench and prints the ratio
# of the two whole-process times. The services are stopped again however the run ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NALVO_BUILD_DIR:-$root/build}"
peer="$root/vqn-openstack/tests/openstack/peer"
if ! dpkg-query -W -f='${Status}' python3-openstackclient 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends python3-openstackclient
fi
base="$(mktemp -d)"
trap '"$peer/services_down.sh" "$base/services" >/dev/null; rm -rf "$base"' EXIT
"$peer/services_up.sh" "$base/services"
# One network of the project, made with the command-line client, so both listings have something
# to print and a failed run shows.
( set -a; . "$base/services/openstack.env"; set +a
  OS_USER_DOMAIN_NAME=Default OS_PROJECT_DOMAIN_NAME=Default OS_IDENTITY_API_VERSION=3 \
    openstack network create bench-net >/dev/null )
NALVO_OPENSTACK_ENV="$base/services/openstack.env" "$build/bench/openstack_cli_bench" \
  --benchmark_out="$base/result.json" --benchmark_out_format=json
python3 - "$base/result.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
ours, cli = runs.get("BM_NalvoClient"), runs.get("BM_OpenStackCli")
if ours and cli:
    print(f"sign in + networks + servers: ours {ours:.0f} ms, openstack CLI {cli:.0f} ms, ratio {cli / ours:.1f}x")
PY
