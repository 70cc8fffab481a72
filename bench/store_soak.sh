#!/bin/bash
# Whether a disk store keeps near its size under a load that fills it
# faster than one cleaning frees.
#
# Usage: bench/store_soak.sh [BUILD_DIR [DAEMON]]   (default: build, and
# BUILD_DIR/tallowfen)
# Environment: DURATION (seconds, default 600), CONNECTIONS (default 300),
# THREADS (wrk threads, default 4), STORE_SIZE (default 256M), STORE_FREE
# (bytes to free, default 16M), INTERVAL (cleaning interval in seconds,
# default 30 as in the sample).
#
# Starts bench_origin and the daemon (foreground, the bundled configuration
# with the store's size and bytes to free set as asked), then runs wrk with
# bench/store_soak.lua: keep-alive connections, one request in five a
# unique no-store answer, the others 2,000 cacheable objects of 1-100 KiB.
# Every 2 seconds it samples the store directory's bytes on disk (du -sb),
# its files and its journal's bytes, and the daemon's open descriptors. At
# the end it prints requests/s, the 99th percentile latency, the largest
# store and descriptor counts seen, the bound (store size, plus the most
# that arrived in one cleaning interval: the misses of the access log with
# their stored headers and the journal's growth, or the growth seen on the
# disk if larger, plus the directories' own bytes), the store's largest
# used bytes before a cleaning against the same bound, the most files and
# the fastest fall of their count (the deletions), the journal's largest
# size, the answers that were not 200 and the "underdimensioned" lines of
# the native log.
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DAEMON=${2:-$BUILD/tallowfen}
ORIGIN=$BUILD/bench/bench_origin
DURATION=${DURATION:-600}
CONNECTIONS=${CONNECTIONS:-300}
THREADS=${THREADS:-4}
STORE_SIZE=${STORE_SIZE:-256M}
STORE_FREE=${STORE_FREE:-16M}
INTERVAL=${INTERVAL:-30}
PY=/usr/bin/python3

for f in "$DAEMON" "$ORIGIN"; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tallowfen-soak-XXXXXX)
ORIGIN_PID=
DAEMON_PID=
SAMPLER_PID=
cleanup() {
    [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null
    [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    [ -n "$ORIGIN_PID" ] && kill "$ORIGIN_PID" 2>/dev/null && wait "$ORIGIN_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

"$ORIGIN" > "$WORK/origin.port" &
ORIGIN_PID=$!
for _ in $(seq 50); do [ -s "$WORK/origin.port" ] && break; sleep 0.1; done
OPORT=$(head -1 "$WORK/origin.port")
[ -n "$OPORT" ] || { echo "bench_origin did not start" >&2; exit 1; }

# The bundled configuration with the store's size, bytes to free and the
# cleaning interval asked for.
sed -e "s|<size>256M</size>|<size>$STORE_SIZE</size>|" \
    -e "s|<free>16M</free>|<free>$STORE_FREE</free>|" \
    -e "s|<cleaninterval>30</cleaninterval>|<cleaninterval>$INTERVAL</cleaninterval>|" \
    "$SRC/conf/tallowfen.xml" > "$WORK/tallowfen.xml"

DIR=$WORK/daemon
mkdir -p "$DIR/var/tmp" "$DIR/var/cache"
PPORT=$(free_port)
# -J 0: the logs are never rotated, so that the records of the whole run
# are read at the end (a rotated log is deleted).
(cd "$DIR" && exec "$DAEMON" -f -c "$WORK/tallowfen.xml" -s "$SRC/conf/section.xml" \
    -L "127.0.0.1:$PPORT" -b 0:0 -J 0 -a "$DIR/var/access.log" -l "$DIR/var/tallowfen.log" \
    > "$DIR/daemon.out" 2>&1) &
DAEMON_PID=$!
for _ in $(seq 100); do
    grep -q "listening on 127.0.0.1:$PPORT" "$DIR/var/tallowfen.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "listening on 127.0.0.1:$PPORT" "$DIR/var/tallowfen.log" 2>/dev/null ||
    { echo "the daemon did not start:" >&2; cat "$DIR/daemon.out" >&2; exit 1; }

journal_start=$(stat -c %s "$DIR/var/cache/journal" 2>/dev/null || echo 0)
# A stored object is its answer's header as received, then its body: the
# longest header the origin sends for the soak's paths (the largest size).
header=0
for path in /c/0/102400 /s/0-0/102400; do
    n=$(curl -s -D - -o /dev/null "http://127.0.0.1:$OPORT$path" | wc -c)
    [ "$n" -gt "$header" ] && header=$n
done

# Samples: seconds since the start, bytes on disk, open descriptors, files
# in the store, bytes of its journal, bytes of its directories (du counts
# them: a directory grows with its entries and does not shrink), the time
# of the sample.
(
    start=$(date +%s)
    while :; do
        bytes=$(du -sb "$DIR/var/cache" 2>/dev/null | cut -f1)
        fds=$(ls "/proc/$DAEMON_PID/fd" 2>/dev/null | wc -l)
        files=$(find "$DIR/var/cache" -type f 2>/dev/null | wc -l)
        journal=$(stat -c %s "$DIR/var/cache/journal" 2>/dev/null)
        dirs=$(find "$DIR/var/cache" -type d -printf '%s\n' 2>/dev/null |
            awk '{ s += $1 } END { print s + 0 }')
        now=$(date +%s)
        echo "$(( now - start )) ${bytes:-0} $fds $files ${journal:-0} $dirs $now"
        sleep 2
    done
) > "$WORK/samples" &
SAMPLER_PID=$!

TARGET_HOST=127.0.0.1:$OPORT wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --timeout 30s \
    --latency -s "$SRC/bench/store_soak.lua" "http://127.0.0.1:$PPORT/" > "$WORK/wrk.out" 2>&1
kill "$SAMPLER_PID" 2>/dev/null
SAMPLER_PID=

size=$(numfmt --from=iec "$STORE_SIZE")
# What arrived in the store within one interval, from the access log: the
# most bytes answered as misses (every miss is stored, no-store answers as
# violations), each with its stored header, that ended within any window
# of an interval (a record gives its start and elapsed time), and the
# journal's growth. The daemon counts the interval in whole seconds, so one
# lasts up to a second longer. Neither this nor the growth seen on the disk
# between two samples is exact (a miss is logged when it ends, while its
# file is sized when it starts; the growth is net of the deletions
# meanwhile), so the bound takes the larger.
arrived=$(awk -v header="$header" \
        '$4 ~ /MISS/ && $5 ~ /^[0-9]+$/ { printf "%.3f %s\n", $1 + $2 / 1000, $5 + header }' \
        "$DIR/var/access.log" | sort -n | awk -v interval="$((INTERVAL + 1))" '
    { t[NR] = $1; b[NR] = $2 }
    END {
        most = 0; sum = 0; first = 1
        for (i = 1; i <= NR; i++) {
            sum += b[i]
            while (t[i] - t[first] > interval) sum -= b[first++]
            if (sum > most) most = sum
        }
        printf "%.0f", most
    }')
echo "== $DAEMON, ${DURATION} s, $CONNECTIONS connections, store $STORE_SIZE, free $STORE_FREE, interval $INTERVAL s"
awk '/^Requests\/sec:/ {print "requests/s: " $2} / 99%/ {print "p99: " $2}' "$WORK/wrk.out"
grep -E "Non-2xx|Socket errors" "$WORK/wrk.out"
journal_growth=$(awk -v start="$journal_start" '$5 - start > most { most = $5 - start }
    END { printf "%.0f", most }' "$WORK/samples")
arrived=$((arrived + journal_growth))
# The store's used bytes as the daemon counts them, at their largest: just
# before a cleaning.
used=$(sed -n 's/.*before cleaning: disk store: .* bytes: \([0-9]*\),.*/\1/p' \
        "$DIR/var/tallowfen.log" | sort -n | tail -1)
# The end of every miss (each made a file), for the deletions a second.
awk '$4 ~ /MISS/ { printf "%.3f\n", $1 + $2 / 1000 }' "$DIR/var/access.log" > "$WORK/misses"
awk -v size="$size" -v interval="$INTERVAL" -v arrived="$arrived" \
    -v used="${used:-0}" '
    FILENAME == ARGV[1] { miss[++misses] = $1; next }
    { ns++; t[ns] = $1; b[ns] = $2; n[ns] = $4; e[ns] = $7
      if ($5 > maxj) maxj = $5; if ($3 > maxf) maxf = $3
      if ($2 > maxb) { maxb = $2; maxd = $6 }
      if ($2 - $6 > over) over = $2 - $6 }
    END {
        # The largest net growth between two samples at most an interval
        # apart, beside the bytes that arrived.
        grow = 0
        for (i = 1; i <= ns; i++)
            for (j = i + 1; j <= ns && t[j] - t[i] <= interval; j++)
                if (b[j] - b[i] > grow) grow = b[j] - b[i]
        most = arrived > grow ? arrived : grow
        # The bound is on the bytes other than the directories.
        printf "store bytes on disk: max %.0f (directories %.0f), less the directories: max %.0f, size %.0f, arrived in one interval: %.0f (net growth on disk %.0f), bound %.0f: %s\n",
               maxb, maxd, over, size, arrived, grow, size + most, over <= size + most ? "held" : "EXCEEDED"
        printf "store used bytes before a cleaning: max %.0f, bound %.0f: %s\n",
               used, size + arrived, used <= size + arrived ? "held" : "EXCEEDED"
        printf "descriptors: max %d\n", maxf
        # Files the deleter removes, seen as the fastest fall of the files
        # on disk between two samples (less the files made meanwhile: the
        # misses that ended between the two give the deletions a second).
        fall = 0; maxn = 0; made = 0
        for (i = 1; i <= ns; i++) {
            if (n[i] > maxn) maxn = n[i]
            if (i > 1 && t[i] > t[i - 1] && (n[i - 1] - n[i]) / (t[i] - t[i - 1]) > fall) {
                fall = (n[i - 1] - n[i]) / (t[i] - t[i - 1])
                made = 0
                for (k = 1; k <= misses; k++)
                    if (miss[k] > e[i - 1] && miss[k] <= e[i]) made++
                made /= t[i] - t[i - 1]
            }
        }
        printf "files in the store: max %d, fastest fall %.0f files/s (misses meanwhile %.0f/s: deletions %.0f/s); journal: max %d bytes\n", maxn, fall, made, fall + made, maxj
    }' "$WORK/misses" "$WORK/samples"
echo "answers not 200: $(awk '$4 !~ /\/200$/' "$DIR/var/access.log" | wc -l)"
echo "underdimensioned lines: $(grep -c underdimensioned "$DIR/var/tallowfen.log")"
grep -E "after cleaning: disk store" "$DIR/var/tallowfen.log" | tail -3
