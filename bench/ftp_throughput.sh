#!/bin/sh
# FTP gateway throughput: a 1 GiB file from pyftpdlib fetched with curl
# through the proxy and straight from the server in the same run, and the
# time of a 10 000-entry listing page through the proxy. Prints both
# rates, their ratio and the page time.
#
# Usage: bench/ftp_throughput.sh [BUILD_DIR]   (default: build)
set -eu

TREE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TREE/build}" && pwd)
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/tallowfen-ftpbench.XXXXXX)
FTP_PID=
DAEMON_PID=

cleanup() {
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
    [ -n "$FTP_PID" ] && kill "$FTP_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/anon/pub/many" "$WORK/alice" "$WORK/daemon/var/tmp"
head -c 1073741824 /dev/urandom > "$WORK/anon/pub/big.bin"
i=0
while [ $i -lt 10000 ]; do
    : > "$WORK/anon/pub/many/entry-$i.txt"
    i=$((i + 1))
done

$PY "$TREE/tests/peers/ftp_server.py" "$WORK/anon" "$WORK/alice" "$WORK/ftp.log" > "$WORK/ftp.port" &
FTP_PID=$!
while [ ! -s "$WORK/ftp.port" ]; do sleep 0.1; done
FPORT=$(head -n 1 "$WORK/ftp.port")

PPORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e 's|<timeout>120</timeout>|<timeout>30</timeout>|' \
    "$TREE/conf/tallowfen.xml" > "$WORK/daemon/tallowfen.xml"
( cd "$WORK/daemon" && exec "$BUILD/tallowfen" -f -s "$TREE/conf/section.xml" \
    -c "$WORK/daemon/tallowfen.xml" -L "127.0.0.1:$PPORT" -a access.log -l tallowfen.log \
    -e extended.log -r performance.log -m "$BUILD/modules/" ) > /dev/null 2>&1 &
DAEMON_PID=$!
$PY - "$PPORT" <<'EOF'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        break
    except OSError:
        time.sleep(0.1)
EOF

URL="ftp://127.0.0.1:$FPORT/pub/big.bin"
direct=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' "$URL")
proxied=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' -x "127.0.0.1:$PPORT" "$URL")
page=$(curl -s --max-time 300 -o /dev/null -w '%{time_total}' -x "127.0.0.1:$PPORT" "ftp://127.0.0.1:$FPORT/pub/many/")

$PY - "$direct" "$proxied" "$page" <<'EOF'
import sys
direct, proxied, page = (float(v) for v in sys.argv[1:4])
print("1 GiB straight from the server: %.1f MB/s" % (direct / 1e6))
print("1 GiB through the proxy:        %.1f MB/s" % (proxied / 1e6))
print("ratio proxy/straight:           %.2f" % (proxied / direct if direct else 0))
print("10000-entry listing page:       %.3f s" % page)
EOF
