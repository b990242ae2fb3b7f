#!/bin/bash
# Stops what swift_up.sh started (each server was started with setsid: signal its process group, then wait).
B=${1:?basedir}; pids=()
for n in proxy object container account memcached; do
  [ -f "$B/$n.pid" ] || continue; p=$(cat "$B/$n.pid"); pids+=($p); kill -- -"$p" 2>/dev/null
done
for i in $(seq 1 100); do alive=0; for p in "${pids[@]}"; do kill -0 -- -"$p" 2>/dev/null && alive=1; done; [ $alive = 0 ] && exit 0; sleep 0.2; done
echo "still alive after 20s:"; for p in "${pids[@]}"; do ps -o pid,args -g "$p" | tail -n +2; done; exit 1
