#!/usr/bin/env bash
# Loads the daemon's HTTP server (GET /api/health with the key header) and a bare Beast server
# (GET /hello) with wrk, the same threads and connections for both, in interleaved rounds, and
# prints requests per second, p50 and p99 of each and the daemon's share of the bare rate (the
# goal is at least 0.7). Both servers run with the same io threads and are stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NALVO_BUILD_DIR:-$root/build}"
io_threads="${IO_THREADS:-2}"
wrk_threads="${WRK_THREADS:-2}"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-3}"
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }
cmake --build "$build" --target hello_server daemon_server >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/hello_server" "$io_threads" >"$work/hello.out" &
pids+=($!)
"$build/bench/daemon_server" "$io_threads" >"$work/daemon.out" &
pids+=($!)
for f in hello daemon; do
  for _ in $(seq 100); do [ -s "$work/$f.out" ] && break; sleep 0.05; done
done
hello_port="$(cut -d' ' -f1 "$work/hello.out")"
read -r daemon_port daemon_key <"$work/daemon.out"

run() {  # name, url, extra wrk arguments
  local name="$1" url="$2"; shift 2
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "$url" >>"$work/$name.wrk"
}
for _ in $(seq "$rounds"); do
  run hello "http://127.0.0.1:$hello_port/hello"
  run daemon "http://127.0.0.1:$daemon_port/api/health" -H "x-vqn-key: $daemon_key"
done

python3 - "$work/hello.wrk" "$work/daemon.wrk" <<'PY'
import re, sys
def unit(v, u):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[u]
def summary(path):
    text = open(path).read()
    rates = [float(x) for x in re.findall(r"Requests/sec:\s+([\d.]+)", text)]
    p50 = [unit(v, u) for v, u in re.findall(r"^\s+50%\s+([\d.]+)(us|ms|s)$", text, re.M)]
    p99 = [unit(v, u) for v, u in re.findall(r"^\s+99%\s+([\d.]+)(us|ms|s)$", text, re.M)]
    errors = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", text))
    mid = lambda xs: sorted(xs)[len(xs) // 2]
    return mid(rates), mid(p50), mid(p99), errors
hello, daemon = summary(sys.argv[1]), summary(sys.argv[2])
for name, (rate, p50, p99, errors) in (("bare /hello", hello), ("daemon /api/health", daemon)):
    print(f"{name:20} {rate:10.0f} req/s  p50 {p50:7.3f} ms  p99 {p99:7.3f} ms  non-2xx {errors}")
print(f"daemon / bare: {daemon[0] / hello[0]:.2f} (goal >= 0.70)")
PY
