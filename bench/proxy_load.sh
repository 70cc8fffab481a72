#!/bin/bash
# Load through the proxy against load straight at the origin, in one run.
#
# Usage: bench/proxy_load.sh [BUILD_DIR]   (default: build)
# Environment: DURATION (wrk seconds per run, default 10), THREADS (default
# 2), CONNECTIONS (default 16).
#
# Starts bench_origin (a small C++ origin: fixed bodies with Content-Length,
# keep-alive, thread per connection) and the daemon with the bundled
# configuration, each on a free loopback port, then runs wrk for 1 KiB and
# 1 MiB bodies, with and without keep-alive, once through the proxy
# (bench/proxy.lua sends the absolute URI) and once straight at the origin.
# Prints requests/s and MB/s of every run and the ratio proxied/direct of
# requests/s for the four combinations. Nothing fails on speed; make test
# does not run this.
set -u

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd) || exit 1
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
DAEMON=$BUILD/tallowfen
ORIGIN=$BUILD/bench/bench_origin

for f in "$DAEMON" "$ORIGIN"; do
    [ -x "$f" ] || { echo "missing $f (build the tallowfen and bench_origin targets)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tallowfen-bench-XXXXXX)
ORIGIN_PID=
DAEMON_PID=
cleanup() {
    [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    [ -n "$ORIGIN_PID" ] && kill "$ORIGIN_PID" 2>/dev/null && wait "$ORIGIN_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The origin.
"$ORIGIN" > "$WORK/origin.port" &
ORIGIN_PID=$!
for _ in $(seq 50); do [ -s "$WORK/origin.port" ] && break; sleep 0.1; done
OPORT=$(head -1 "$WORK/origin.port")
[ -n "$OPORT" ] || { echo "bench_origin did not start" >&2; exit 1; }

# The daemon, with its var/ files in the work directory.
PPORT=$(free_port)
mkdir -p "$WORK/var/tmp" "$WORK/var/cache"
(cd "$WORK" && exec "$DAEMON" -f -c "$SRC/conf/tallowfen.xml" -s "$SRC/conf/section.xml" \
    -L "127.0.0.1:$PPORT" -a "$WORK/var/access.log" -e "$WORK/var/extended.log" \
    -l "$WORK/var/tallowfen.log" > "$WORK/daemon.out" 2>&1) &
DAEMON_PID=$!
for _ in $(seq 100); do
    grep -q "listening on 127.0.0.1:$PPORT" "$WORK/var/tallowfen.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "listening on 127.0.0.1:$PPORT" "$WORK/var/tallowfen.log" 2>/dev/null ||
    { echo "the daemon did not start; see its output:" >&2; cat "$WORK/daemon.out" >&2; exit 1; }

# Runs wrk; prints "requests/s MB/s errors".
run_wrk() {
    local out
    out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" "$@" 2>&1)
    echo "$out" > "$WORK/last.wrk"
    local rps mbs errors
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    mbs=$(echo "$out" | awk '/^Transfer\/sec:/ {
        v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v);
        f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1/1024 : 1/1048576;
        printf "%.2f", v * f }')
    errors=$(echo "$out" | grep -E 'Socket errors|Non-2xx' | tr -s ' ' | tr '\n' ';')
    echo "${rps:-0} ${mbs:-0} ${errors:-none}"
}

declare -A RPS
printf '%-10s %-11s %-8s %12s %10s  %s\n' body connection route "requests/s" "MB/s" errors
for size in 1024 1048576; do
    label=$([ "$size" = 1024 ] && echo 1KiB || echo 1MiB)
    for conn in keep-alive close; do
        url="http://127.0.0.1:$OPORT/$size"
        read -r rps mbs errors < <(TARGET_URL=$url CONNECTION=$conn \
            run_wrk -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
        RPS[$label-$conn-proxy]=$rps
        printf '%-10s %-11s %-8s %12s %10s  %s\n' "$label" "$conn" proxied "$rps" "$mbs" "$errors"
        read -r rps mbs errors < <(run_wrk -H "Connection: $conn" "$url")
        RPS[$label-$conn-direct]=$rps
        printf '%-10s %-11s %-8s %12s %10s  %s\n' "$label" "$conn" direct "$rps" "$mbs" "$errors"
    done
done

echo
echo "ratio proxied/direct (requests/s):"
for label in 1KiB 1MiB; do
    for conn in keep-alive close; do
        awk -v p="${RPS[$label-$conn-proxy]}" -v d="${RPS[$label-$conn-direct]}" \
            -v name="$label $conn" 'BEGIN { printf "  %-16s %.3f\n", name, (d > 0) ? p / d : 0 }'
    done
done
