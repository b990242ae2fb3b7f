#!/bin/bash
# Starts Swift (proxy, account, container and object servers, one replica) with its S3 API and real
# SigV4 checks, and the memcached it keeps tokens in, on 127.0.0.1 with ports the kernel hands out,
# for the s3-labelled tests; then creates bucket "test". Writes BASEDIR/s3.env with the proxy's port
# and the S3 credentials (a fresh secret each run).
# Usage: swift_up.sh BASEDIR   (stop with swift_down.sh BASEDIR; scripts/setup installs python3-swift and memcached)
set -euo pipefail
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
B=${1:?basedir}; PY=/usr/bin/python3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v memcached >/dev/null || { echo "memcached is missing: run scripts/setup"; exit 1; }
$PY -c 'import swift' 2>/dev/null || { echo "python3-swift is missing: run scripts/setup"; exit 1; }
# A run that was cut short may have left its servers behind: stop them before starting anew.
[ -d "$B" ] && "$HERE/swift_down.sh" "$B" >/dev/null 2>&1 || true
rm -rf "$B"; mkdir -p "$B/etc" "$B/srv/d1"; chmod 700 "$B"; cd "$B"
trap 'echo "start failed; stopping what was started"; "$HERE/swift_down.sh" "$B"' ERR
start(){ local n=$1; shift; setsid "$@" > "$B/$n.out" 2>&1 < /dev/null & echo $! > "$B/$n.pid"; }
read PROXY_PORT ACC_PORT CON_PORT OBJ_PORT MC_PORT LOG_PORT < <($PY - <<'PYEOF'
import socket
socks = [socket.socket() for _ in range(6)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PYEOF
)
ACCESS_KEY=test:tester
SECRET=$($PY -c 'import secrets;print(secrets.token_hex(16))')
REGION=us-east-1

printf '[swift-hash]\nswift_hash_path_suffix = nalvo-suffix\nswift_hash_path_prefix = nalvo-prefix\n[storage-policy:0]\nname = gold\ndefault = yes\n' > etc/swift.conf
$PY - "$B/etc" "$ACC_PORT" "$CON_PORT" "$OBJ_PORT" <<'PYEOF'
import sys
from swift.common.ring import RingBuilder
for name, port in (("account", sys.argv[2]), ("container", sys.argv[3]), ("object", sys.argv[4])):
    b = RingBuilder(8, 1, 1)
    b.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port), "device": "d1", "weight": 100})
    b.rebalance(); b.get_ring().save(f"{sys.argv[1]}/{name}.ring.gz")
PYEOF
# Log lines go to a UDP port on loopback that nobody reads (no syslog socket is needed).
COMMON="swift_dir = $B/etc
workers = 0
bind_ip = 127.0.0.1
log_udp_host = 127.0.0.1
log_udp_port = $LOG_PORT"
for s in account:$ACC_PORT container:$CON_PORT object:$OBJ_PORT; do n=${s%%:*}
  printf '[DEFAULT]\n%s\nbind_port = %s\ndevices = %s/srv\nmount_check = false\n[pipeline:main]\npipeline = %s-server\n[app:%s-server]\nuse = egg:swift#%s\n' "$COMMON" ${s##*:} "$B" $n $n $n > etc/$n-server.conf
done
cat > etc/proxy-server.conf <<CONF
[DEFAULT]
$COMMON
bind_port = $PROXY_PORT
[pipeline:main]
pipeline = catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:s3api]
use = egg:swift#s3api
location = $REGION
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = $SECRET .admin
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$MC_PORT
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
CONF
chmod 600 etc/proxy-server.conf
MC_USER=(); [ "$(id -u)" = 0 ] && MC_USER=(-u root)
start memcached memcached -l 127.0.0.1 -p "$MC_PORT" -U 0 "${MC_USER[@]}" -m 32
for n in account container object proxy; do
  start $n $PY -c "import sys; from swift.common import utils; utils.set_swift_dir('$B/etc'); from swift.common.wsgi import run_wsgi; sys.exit(run_wsgi('$B/etc/$n-server.conf', '$n-server', verbose=True))"
done
for i in $(seq 1 300); do [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$PROXY_PORT/healthcheck)" != 000 ] && break; sleep 0.1; done
# The proxy answers before the account, container and object servers do: wait for those too.
for port in $ACC_PORT $CON_PORT $OBJ_PORT; do
  up=0; for i in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && { up=1; break; }; sleep 0.1; done
  [ $up = 1 ] || { echo "port $port never opened"; false; }
done
# Bucket "test", made with a presigned (query-string SigV4) PUT on the bucket's path.
$PY - "$ACCESS_KEY" "$SECRET" "127.0.0.1:$PROXY_PORT" "$REGION" <<'PYEOF'
import hmac, hashlib, datetime, sys, time, urllib.parse, urllib.request, urllib.error
ak, sk, host, region = sys.argv[1:5]
now = datetime.datetime.now(datetime.timezone.utc); d, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
scope = f"{day}/{region}/s3/aws4_request"
q = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": f"{ak}/{scope}", "X-Amz-Date": d, "X-Amz-Expires": "60", "X-Amz-SignedHeaders": "host"}
cq = "&".join(f"{urllib.parse.quote(k, safe='-_.~')}={urllib.parse.quote(v, safe='-_.~')}" for k, v in sorted(q.items()))
creq = "\n".join(["PUT", "/test", cq, f"host:{host}\n", "host", "UNSIGNED-PAYLOAD"])
sts = "\n".join(["AWS4-HMAC-SHA256", d, scope, hashlib.sha256(creq.encode()).hexdigest()])
k = ("AWS4" + sk).encode()
for p in (day, region, "s3", "aws4_request"): k = hmac.new(k, p.encode(), hashlib.sha256).digest()
url = f"http://{host}/test?{cq}&X-Amz-Signature=" + hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
for attempt in range(50):  # a 503 right after start means a backend server is not ready yet
    try:
        print("create bucket:", urllib.request.urlopen(urllib.request.Request(url, method="PUT", data=b"")).status); break
    except urllib.error.HTTPError as e:
        if e.code != 503 or attempt == 49: raise
        time.sleep(0.2)
PYEOF
umask 077
printf 'S3_PORT=%s\nS3_ACCESS_KEY=%s\nS3_SECRET_KEY=%s\nS3_REGION=%s\nS3_BUCKET=test\n' "$PROXY_PORT" "$ACCESS_KEY" "$SECRET" "$REGION" > "$B/s3.env"
echo "swift up on 127.0.0.1:$PROXY_PORT"
