#!/bin/bash
# Two measurements of upstream paths, each against a baseline taken in the
# same run:
#  1. CONNECT relay: ncat receives BYTES (default 1 GiB) from a local sender
#     through a tunnel of the daemon (ncat --proxy ... --proxy-type http),
#     against the same transfer straight from the sender; the throughput
#     ratio is printed.
#  2. ICP round trip: p50 and p99 of the latency of plain GET requests
#     forwarded to an HTTP peer (tinyproxy) whose two rules name answering
#     ICP parents (tests/peers/icp_peer.py), against the same peer without
#     ICP.
#
# Usage: bench/connect_relay.sh [BUILD_DIR] [BYTES] [REQUESTS]
# Needs the daemon of BUILD_DIR (default build-dbg; a Release build gives
# the meaningful numbers), ncat, tinyproxy and /usr/bin/python3. Everything
# listens on 127.0.0.1 at free ports and is stopped by its pid at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-dbg}
BYTES=${2:-1073741824}
REQUESTS=${3:-300}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DAEMON="$BUILD/tallowfen"
PY=/usr/bin/python3

[ -x "$DAEMON" ] || { echo "connect_relay: no daemon at $DAEMON" >&2; exit 1; }
command -v ncat >/dev/null || { echo "connect_relay: ncat is missing" >&2; exit 1; }
command -v tinyproxy >/dev/null || { echo "connect_relay: tinyproxy is missing" >&2; exit 1; }

TMP=$(mktemp -d /tmp/tallowfen-relay.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts on the TCP port.
wait_port() {
    for _ in $(seq 100); do
        if "$PY" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
            "$1" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "connect_relay: nothing listens on port $1" >&2
    exit 1
}

now() {
    date +%s.%N
}

# The sample configuration with the forward section replaced by $1.
config() {
    "$PY" - "$ROOT/conf/tallowfen.xml" "$1" <<'EOF'
import sys
text = open(sys.argv[1]).read()
start = text.index("<forward>")
end = text.index("</forward>") + len("</forward>")
sys.stdout.write(text[:start] + sys.argv[2] + text[end:])
EOF
}

# forward_rule HOST PORT ICPMODE ICPPORT
forward_rule() {
    echo "<rule><enabled>true</enabled><comment/><groups/><profiles/><host>$1</host>" \
         "<user/><password/><domain/><port>$2</port><icpmode>$3</icpmode>" \
         "<icpport>$4</icpport><type>http</type><protocols>http,ftp</protocols></rule>"
}

# start_daemon NAME CONFIG -> sets DAEMON_PORT
start_daemon() {
    DAEMON_PORT=$(free_port)
    # Run from the temporary directory: files the daemon makes beside its
    # working directory stay there.
    (cd "$TMP" && exec "$DAEMON" -f -L "127.0.0.1:$DAEMON_PORT" -s "$ROOT/conf/section.xml" \
        -c "$2" -l "$TMP/$1.log" -a "$TMP/$1.access" -m "$TMP/" >"$TMP/$1.out" 2>&1) &
    PIDS+=($!)
    wait_port "$DAEMON_PORT"
}

# ---------------------------------------------------------------- relay ---

SENDER_PORT=$(free_port)
"$PY" - "$SENDER_PORT" "$BYTES" <<'EOF' &
import socket, sys
port, total = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4)
block = b"\0" * (1 << 20)
while True:
    conn, _ = listener.accept()
    left = total
    try:
        while left > 0:
            n = conn.send(block[:min(left, len(block))])
            left -= n
    except OSError:
        pass
    conn.close()
EOF
PIDS+=($!)
wait_port "$SENDER_PORT"

config "<forward><enabled>false</enabled><carpmode>icp</carpmode><carpmodulus>0</carpmodulus></forward>" \
    >"$TMP/direct.xml"
start_daemon relay "$TMP/direct.xml"

t0=$(now)
ncat --recv-only 127.0.0.1 "$SENDER_PORT" >/dev/null
t1=$(now)
ncat --recv-only --proxy "127.0.0.1:$DAEMON_PORT" --proxy-type http 127.0.0.1 "$SENDER_PORT" \
    >/dev/null
t2=$(now)

"$PY" - "$BYTES" "$t0" "$t1" "$t2" <<'EOF'
import sys
size = int(sys.argv[1])
t0, t1, t2 = map(float, sys.argv[2:])
direct = size / (t1 - t0) / 1e6
tunnel = size / (t2 - t1) / 1e6
print("CONNECT relay of %d bytes: direct %.0f MB/s, through the tunnel %.0f MB/s" %
      (size, direct, tunnel))
print("relay throughput: ratio %.2f against direct" % (tunnel / direct))
EOF
tail -n 1 "$TMP/relay.access"
echo

# ---------------------------------------------------------- ICP latency ---

ORIGIN_PORT=$(free_port)
mkdir -p "$TMP/www"
echo "origin page" >"$TMP/www/page.txt"
(cd "$TMP/www" && exec "$PY" -m http.server "$ORIGIN_PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
PIDS+=($!)
wait_port "$ORIGIN_PORT"

PEER_PORT=$(free_port)
cat >"$TMP/tinyproxy.conf" <<EOF
Port $PEER_PORT
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
MaxClients 100
LogLevel Critical
PidFile "$TMP/tinyproxy.pid"
EOF
tinyproxy -d -c "$TMP/tinyproxy.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$PEER_PORT"

ICP_PORTS=()
for _ in 1 2; do
    exec {fd}< <(exec "$PY" "$ROOT/tests/peers/icp_peer.py" miss)
    PIDS+=($!)
    read -r port <&"$fd"
    ICP_PORTS+=("$port")
    # The peer prints a line per query: drain them so it never blocks.
    cat <&"$fd" >/dev/null &
    PIDS+=($!)
done

config "<forward><enabled>true</enabled><carpmode>icp</carpmode><carpmodulus>0</carpmodulus>$(
    forward_rule 127.0.0.1 "$PEER_PORT" none 3130)</forward>" >"$TMP/plain.xml"
config "<forward><enabled>true</enabled><carpmode>icp</carpmode><carpmodulus>0</carpmodulus>$(
    forward_rule 127.0.0.1 "$PEER_PORT" parent "${ICP_PORTS[0]}")$(
    forward_rule 127.0.0.1 "$PEER_PORT" parent "${ICP_PORTS[1]}")</forward>" >"$TMP/icp.xml"

# latency NAME: p50 and p99 of REQUESTS GETs through the daemon, one new
# connection each.
latency() {
    "$PY" - "$DAEMON_PORT" "$ORIGIN_PORT" "$REQUESTS" "$1" <<'EOF'
import socket, sys, time
proxy, origin, count, name = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = ("GET http://127.0.0.1:%d/page.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
           "Connection: close\r\n\r\n" % (origin, origin)).encode()
times = []
for _ in range(count):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(request)
    reply = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        reply += data
    s.close()
    times.append(time.perf_counter() - start)
    if b" 200 " not in reply.split(b"\r\n", 1)[0]:
        sys.exit("connect_relay: %s: %r" % (name, reply[:80]))
times.sort()
p50 = times[len(times) // 2] * 1000
p99 = times[min(len(times) - 1, len(times) * 99 // 100)] * 1000
print("%s %.3f %.3f" % (name, p50, p99))
EOF
}

start_daemon plain "$TMP/plain.xml"
read -r _ plain50 plain99 < <(latency plain)
start_daemon icp "$TMP/icp.xml"
read -r _ icp50 icp99 < <(latency icp)

"$PY" - "$plain50" "$plain99" "$icp50" "$icp99" "$REQUESTS" <<'EOF'
import sys
p50, p99, i50, i99 = map(float, sys.argv[1:5])
print("request latency over %s GETs: no ICP p50 %.2f ms p99 %.2f ms; "
      "two ICP parents p50 %.2f ms p99 %.2f ms" % (sys.argv[5], p50, p99, i50, i99))
print("ICP round trip: p50 ratio %.2f, p99 ratio %.2f against no ICP" % (i50 / p50, i99 / p99))
EOF
grep -c "response opcode from" "$TMP/icp.log" | sed 's/^/ICP replies logged: /'
