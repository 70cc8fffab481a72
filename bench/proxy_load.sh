#!/bin/bash
# Load through the proxy against load straight at the origin, in one run.
#
# Usage: bench/proxy_load.sh [BUILD_DIR]   (default: build)
# Environment: DURATION (wrk seconds per run, default 10), THREADS (default
# 2), CONNECTIONS (default 16), STRACE (1 = count system calls, the
# default when strace is installed), HITS (hits of the counted run,
# default 1000), CACHE_BUFFERS (the daemon's -b in the cache runs, default
# 0:0 as make run has it; the 10 MiB hit is also measured on the default
# -b), CACHE (1 = the cache runs, default), RELAY (1 =
# the relay runs too, default 0), FTP (1 = the FTP download of the relay
# runs, default), FTP_MB (size of the FTP file in MB, default 200), SIZES
# (body sizes of the cache runs, default "1024 1048576 10485760"),
# PREFETCH (1 = the prefetch runs too, default 0), LOGIN (1 = the login run
# too, default 0), LDAP (1 = the directory login runs too, default 0), NTLM
# (1 = the NTLM handshake runs too, default 0), FILTERS (1 = the filter runs too, default 0), LIMITS (1 =
# the limits runs too, default 0), SCANLET (1 = the scanner plug-in runs
# too, default 0), CLAMAV (1 = the ClamAV runs too, default 0), EDIT (1 =
# the web-interface edit runs too, default 0), PAGES (1 = the status page
# runs too, default 0), SYNC (1 = the master and slave runs too, default
# 0), FLOOD (1 = the flood runs too, default 0), FLOOD_RATE (requests/s of
# each flood, default 5000; 0: as fast as CONNECTIONS connections go),
# LATENCY_CONNECTIONS (the connection counts of the cache runs' latency
# rows, default "10 50 200"; empty: none), WARM (seconds of unmeasured
# load before each latency run, default 1; 0: none, see below), IDLE (seconds the daemon idles
# after a cache set-up's runs before its resident memory is read, default
# 10), MEMORY_DETAIL (1 = what that resident memory is made of, default
# 0), DAEMON (the daemon's binary,
# default BUILD_DIR/tallowfen),
# BEFORE (an earlier build's daemon binary: each cache set-up runs with it
# first, as "memory-before" and "disk-before", so that one run gives a
# change's ratios before and after), ROUNDS (rounds of every cache run,
# default 1; see below), SETTLE (1 = each latency round waits for the
# machine to settle first, default; see below), SETTLE_LIMIT (the longest
# such wait in seconds, default 10), OLD_LOGS (the daemon's -j: what a
# rotation does with a full log; default 2, moved under a time-stamped
# name and left as it is; 1 also compresses it, once a minute; 0 deletes
# it, as the daemon does by default, and the log counts then miss what the
# rotations took).
#
# Starts bench_origin (a small C++ origin: fixed bodies with Content-Length,
# keep-alive, thread per connection; paths under /c/ carry "Cache-Control:
# max-age=3600" and a fixed Last-Modified) on a free loopback port, and the
# daemon with the bundled configuration, each set-up on a port of its own.
# Through the proxy wrk sends absolute URIs (bench/proxy.lua); with
# keep-alive every request carries "Proxy-Connection: keep-alive", as
# browsers send it.
#
# Cache runs (CACHE=1). Two cache set-ups, each a daemon of its own with
# -b CACHE_BUFFERS: "memory" (the bundled configuration with its store's
# size 0: objects in memory only) and "disk" (one store at var/cache of the
# daemon's work directory). For each body size (1 KiB, 1 MiB, 10 MiB) and
# set-up, with keep-alive:
#   - one curl through the proxy stores /c/SIZE and a second must be logged
#     TCP_HIT (a line says so when it is not);
#   - wrk through the proxy: hits, with the daemon's processor time per
#     hit (user and system, from /proc);
#   - wrk straight at the origin: direct, with the origin's processor time
#     per request;
#   - wrk through the proxy for http://xx--fresh.HOST/c/SIZE: the "fresh"
#     URL command (the bundled rule for 127.0.0.1 permits it) passes the
#     cache by, so every request is relayed from the origin: uncached;
#   - for 1 KiB, wrk through the proxy with a URL of its own per request
#     (UNIQUE=1 of bench/proxy.lua), every one a miss that is stored: for
#     /s/1024 (no-store, kept as a violation) and for /c/1024 (cacheable);
#   - with STRACE=1, HITS hits on one keep-alive connection (one curl)
#     under strace -c -f -p DAEMON_PID: system calls per hit and the most
#     frequent calls.
# Then, for each of LATENCY_CONNECTIONS, wrk --latency with that many
# connections gives the p50 and p99 of 1 KiB hits and of direct requests;
# after IDLE seconds without load the daemon's resident memory (VmRSS) is
# read, as it was right after its start (with MEMORY_DETAIL=1 also how
# much of it is anonymous and file-backed, and its largest mappings).
# Every set-up's daemon starts once the files the set-ups before it left
# are on the disk (sync), and every run of a set-up once its daemon is
# quiet (at most QUIET_LIMIT seconds, default 10; 0: no wait): the row
# says "quiet after N s" when that took more than half a second.
# Each proxied run also prints how the access log coded its requests, and
# how many cleanings the daemon's log started during it when any did (the
# latency table has them as a column): a cleaning holds the cache lock a
# while, so a run it falls into is slower and has a longer tail. At these
# rates the logs rotate by size within a run: the counts read the rotated
# files too (kept by OLD_LOGS, through gzip when compressed), and the
# rotated access logs, once counted, are emptied, so that they do not go to
# disk. At
# the end a table gives, per size and set-up, hits/s / direct requests/s
# (the goals: at least 0.9 for 1 KiB, at least 1 for 10 MiB),
# hits/s / uncached requests/s, the processor time per hit over the
# origin's per request (steadier than the rates on a loaded machine) and
# the system calls per hit.
#
# Rounds (ROUNDS=N, N > 1). The direct rate moves 15-20 % between two
# set-ups of one run on a shared machine, and every ratio against it with
# it. With rounds, each body size's runs (hits, direct, uncached, misses)
# are made N times in turn, and so are each latency row's hit and direct
# runs, so that direct and proxied runs alternate; every ratio of the
# table is then the median of the N per-round ratios (each round's proxied
# runs over that round's own direct run), with their spread (min-max) in
# columns of their own; rates and percentiles are medians too, and the 10
# MiB hits at the default -b get a direct run of their own per round. A
# cache set-up's runs take N times as long. The misses of round R use
# UNIQUE_TAG=R, so that no round asks for another's URLs. In the latency
# rows odd rounds run the hits first and even rounds the direct requests,
# so that neither always takes what the other left; the latency table
# adds, per row, the spread of the direct p99 and the rounds whose direct
# p99 was over 3 times the row's median (a stalled direct run, whose
# round's p99 ratio is then near 0; it stays in the median and spread).
#
# Settling (SETTLE=1). Right after a run of unique misses through the
# proxy the machine itself is unsettled for seconds: straight at the
# origin the 10-connection p99 is two to five times its settled value, and
# a latency run in that window measures the machine more than the daemon.
# So each cache set-up with latency rows starts with a reference: the
# better p99 of two 1-s wrk --latency probes straight at the origin (10
# connections), before any of its runs. Before each latency round, probes
# are repeated until one's p99 is at most 1.5 times the reference (and at
# least 0.1 ms above it) or SETTLE_LIMIT seconds have passed; a line says
# which ("settled" or "unsettled"), after how long, the probes' p99 and
# the kernel's Dirty+Writeback (MB) before and after the wait, and the
# latency table has the longest wait of each row ("settle s"). Each round
# costs one probe (1 s) at least.
#
# Warming (WARM). Each latency run, through the proxy and straight at the
# origin alike, follows WARM seconds of the same load, unmeasured: the
# daemon's workers end after a second without a connection (-T), as the
# origin's threads end with their connections, so a run started cold
# measures first the start of a thread per connection (at 200 connections
# a quarter of a second at a fraction of the rate, which makes its p99)
# rather than the answer to a request on a kept-alive connection. WARM=0
# measures that cold start.
#
# Relay runs (RELAY=1), as before the cache: every request carries an
# Authorization line (bench_origin ignores it), so that the proxy's cache
# passes it by: every proxied request is a miss relayed from the origin,
# with and without keep-alive. The daemon runs twice: with the default
# socket buffer sizes (-b 8192:8192 pins the client socket's send buffer
# and the origin socket's receive buffer) and with -b 0:0 (both left to
# the kernel's automatic sizing). Prints requests/s and MB/s of every run
# and the ratio proxied/direct of requests/s for every combination.
#
# System calls of the relay runs: for the 1 KiB keep-alive miss and the
# 10 MiB relay, in both set-ups, one more wrk run through the proxy under
#   strace -c -f -p DAEMON_PID
# prints the daemon's system calls per request and per MB (2^20 bytes) with
# the most frequent calls. To profile instead (a hit run, for example):
#   perf record --call-graph dwarf -p DAEMON_PID -- sleep 10
#   perf report --no-children
# (RelWithDebInfo keeps no frame pointers, hence dwarf.)
#
# FTP: a FTP_MB file served by tests/peers/ftp_server.py (pyftpdlib) is
# fetched with curl straight from the server and through the proxy's FTP
# gateway, in both relay set-ups; prints both rates and proxied/direct.
#
# Prefetch runs (PREFETCH=1). bench_origin's "/links.html" is a cached
# HTML page with 200 <img src> links to cacheable 1 KiB objects of its own.
# Two daemons with -b CACHE_BUFFERS and the memory-only store of the cache
# runs, one after the other: "on" (the bundled configuration with its
# prefetch section and its img/src rule enabled) and "off" (as bundled).
# For each, one curl stores the page and a second must be a hit; "on" then
# waits (up to 30 s) until the access log holds the 200 prefetched links.
# Then wrk through the proxy requests the page (hits, keep-alive): with
# prefetching on, every hit is fed through the HTML stream, whose 200 links
# are each looked up in the cache and found there. Prints requests/s of
# both and the ratio on/off.
#
# Login run (LOGIN=1, needs root to write /etc/pam.d). A pam_pwdfile
# service /etc/pam.d/tallowfen-bench-PID (removed at the end) knows
# bench/bench. Two daemons of the memory-only cache set-up with -b
# CACHE_BUFFERS, one after the other: "login" (the bundled access rule for
# 127.0.0.1 made a PAM login rule, -x naming the service) and "plain" (as
# bundled). For each, cache_warm stores /c/1024 (with the login for
# "login", which also puts the login into the password cache); then wrk
# sends 1 KiB keep-alive hits, with "Proxy-Authorization: Basic
# <bench:bench>" on every request for "login". Prints both rates, hits/s
# with the login over hits/s without it (the goal: at least 0.9) and the
# daemon's processor time per hit of both. Without root one line says the
# run was skipped.
#
# LDAP runs (LDAP=1). A private slapd (tests/peers/slapd_fixture.py) with
# 1,000 more persons benchN (password pwN, group web) and three daemons of
# the memory-only cache set-up with -b CACHE_BUFFERS, one after the other,
# each storing /c/1024 first: "warm" (the login rule of the login run, the
# "ldap" section on with one item for that slapd; every request carries
# bench1's Basic login, whose DN and password the proxy holds), "fresh"
# (the same with -P 0:0, the password cache off, and the 1,000 logins in
# turn through bench/proxy.lua's AUTHORIZATION_FILE: a bind per request)
# and "plain" (as bundled, no login). Prints the three rates and warm/plain
# (the goal: at least 0.9) and fresh/plain. Then, with root, a PAM user
# (bench, unknown to the directory, the login run's PAM service) through
# two daemons: "pam-ldap" (the "ldap" section on, a slapd of 1,000 more
# persons) and "pam" (LDAP off), each with bench's cached login on every
# request; prints both rates, the slapd's searches for bench and on/off
# (the goal: at least 0.8). Then the kept refresh: a slapd
# with 10,000 more persons, one daemon with LDAP on and one with it off,
# both -P 8111:1; the start-up time of the first minus the second is the
# time of one all-persons refresh, which then runs on every 10-second tick
# (counted over 21 s) while the timer thread holds the timer lock.
#
# NTLM runs (NTLM=1, needs root for a network namespace). The script runs
# itself again under unshare -mn, where the outside authentication service
# (tests/peers/authsvc.py) can take its fixed port 8080 and a private
# /etc/hosts names the service's host (the build's
# TALLOWFEN_AUTHSERVICE_HOST) 127.0.0.1. Two daemons of the memory-only
# set-up, one after the other: "ntlm" (the login rule of the login run with
# the NTLM switch on) and "plain" (as bundled). A Python client on
# CONNECTIONS threads makes, for DURATION seconds, NTLM handshakes as bob
# (type 1, the relayed challenge, type 3, the 1 KiB hit) or plain 1 KiB
# hits, a new connection each. Prints both rates and handshakes/plain.
#
# Filter runs (FILTERS=1). Two daemons with -b CACHE_BUFFERS and the
# memory-only store of the cache runs, one after the other, both with a
# general rule whose maxdbuffer is "1M": "on" (the bundled configuration
# with url-filtering on, 20 deny rules with host and path patterns that do
# not match, and keywords-filtering on, 10 rules with the MIME pattern
# "^text/" and keywords absent from the body) and "off" (the same rules,
# both switches off). For each, one curl stores /c/1024 and a second must
# be a hit; then wrk through the proxy requests it (hits, keep-alive).
# bench_origin sends /c/ paths as "text/plain", so with the filters on
# every hit passes the URL filter's rules and is held and scored. Prints
# requests/s of both, hits/direct of both and the ratio on/off.
#
# Limits runs (LIMITS=1). Two daemons with -b CACHE_BUFFERS and the
# memory-only store of the cache runs, one after the other, whose limits
# section holds 10 counting rules that match every request (download and
# upload quotas of 4000M and 4000000000 requests, far above the run's
# traffic; rate 0): "on" with the section switched on, "off" with it off.
# For 1 KiB and 10 MiB, one curl stores the body and a second must be a
# hit; then wrk through the proxy at 64 connections (keep-alive) measures
# hits/s and the daemon's processor time per hit. Prints the ratios on/off
# (goals: at least 0.9 for 1 KiB, at least 0.95 for 10 MiB, where every
# connection's socket carries a rate group of rate 0, which throttles
# nothing).
#
# Scanlet runs (SCANLET=1; needs the scanlet target built). The bundled
# configuration with its general rule enabled and maxdbuffer 10M, started
# with -m BUILD/modules/, three times: (a) scanlet off, (b) scanlet on with
# its rule enabled and tests/peers/fprotd.py (the stand-in scanning daemon)
# on 127.0.0.1:10200, (c) the stand-in on 10204 only, so that every scan
# is first refused by four ports. wrk (keep-alive) requests a 64 KiB body
# on an uncached path ("/65536"), so every request is fetched, held and
# scanned. Prints requests/s of each, the stand-in's own requests/s (the
# requests it recorded over the run's length: being Python, it bounds (b)
# and (c)) and the ratios b/a and c/b. The ports 10200-10204 must be free.
#
# ClamAV runs (CLAMAV=1; needs clamd and sigtool, the packages
# clamav-daemon and clamav). A real clamd started as the end-to-end test
# starts it (tests/e2e/e2e_support.py Clamd: a database of one signature,
# TCP on a free port of 127.0.0.1), then two daemons one after the other,
# both with the bundled configuration's general rule enabled and its
# maxdbuffer "1M": "on" (the clamav section and its rule on, pointed at
# that clamd) and "off" (as bundled). wrk (keep-alive) requests a 100 KiB
# body on an uncached path ("/102400"), so every request is fetched, held
# and scanned. Prints requests/s of both, clamd's own scans over the "on"
# run (the lines its log holds for them) and the ratio on/off.
#
# Edit runs (EDIT=1). One daemon with -b CACHE_BUFFERS and the memory-only
# store of the cache runs, url-filtering on with 1,000 deny rules that do
# not match, and the bundled local rule (interface permission, no web
# login). After one curl stores /c/1024 and a second must be a hit, wrk
# (keep-alive, --latency) measures 1 KiB hits twice: alone, and while a
# loop posts a "/config" edit of one url-filtering item every 100 ms
# (with the interface's Referer), each edit rebuilding the section under
# its write lock. Prints hits/s and p99 of both, the ratios with the
# loop / without (the goal: hits/s at least 0.9) and the time of one edit.
#
# Page runs (PAGES=1). One daemon with -b CACHE_BUFFERS and the bundled
# local rule (interface permission, no web login); its store is the
# bundled one at var/cache, 1024M: the memory-only set-up keeps at most
# 2,000 objects, too few to fill. wrk (UNIQUE=1 and LIMIT of
# bench/proxy.lua) stores 10,000 objects of 1 KiB under /c/ through the
# proxy; "/cache?show=yes&pattern=nomatch" with explicit bounds (ten
# minutes either side of now) is timed five times (the fastest counts: it
# walks the whole table under the cache lock and lists nothing); the fill
# goes on to 100,000 and the page is timed again. Then, after /c/1024 is
# stored and a second request is a hit, wrk (keep-alive, --latency)
# measures 1 KiB hits three times: alone, while a loop fetches that
# "/cache" page every 200 ms, and while a loop fetches "/connections"
# every 200 ms. Prints the page times and their ratio 100,000/10,000 (the
# goal: at most 12), hits/s and p99 of each run and the ratios with each
# loop / without (goals: at least 0.75 with "/cache", at least 0.95 with
# "/connections").
#
# Sync runs (SYNC=1). A second daemon as master: the configuration of the
# edit runs (url-filtering on with 1,000 deny rules, the bundled local rule
# granting 127.0.0.1 the interface permission). The measured daemon is the
# memory-only set-up of the cache runs with -b CACHE_BUFFERS, started twice
# on a copy of its own: once with -M 127.0.0.1:MASTER -I 1 (a slave), once
# without -M. During each wrk run of 1 KiB keep-alive hits (--latency) a
# loop changes one master item every second through "/config", so every
# slave run applies the master's whole configuration. Prints hits/s and
# p99 of both, the ratio with syncs / without (the goal: at least 0.9) and
# the slave's "synchronized local configuration file" lines counted during
# its run.
#
# Flood runs (FLOOD=1). For each cache set-up (memory, disk: the
# configurations and -b of the cache runs, a daemon of its own started
# empty), after /c/1024 is stored and a second request is a hit, ROUNDS
# rounds of two pairs, one per flood: wrk (keep-alive, --latency,
# CONNECTIONS connections, DURATION seconds) measures 1 KiB hits of
# /c/1024 alone, then again while a second wrk floods the proxy with
# unique cacheable 1 KiB misses, each stored: /c/1024 with a query of its
# own (bench/proxy.lua QUERY), at about FLOOD_RATE requests/s (each
# connection waits FLOOD_DELAY_MS before each request, so its connections
# are FLOOD_RATE * FLOOD_DELAY_MS / 1000; each answer's time adds to the
# wait, so the rate the row prints is somewhat lower, about 4,500 for
# 5000), from FLOOD_MARGIN seconds before the
# hit run to as long after it. The "counter" flood's queries are ordinary
# counter URLs ("u=" and a number); the "permuted" flood's are
# permutations of one another's bytes, so every key has the same length
# and the same byte sum (the same hash_key, so in the disk set-up the same
# subdirectory of the store), and only a table hash that weighs each
# byte's place keeps them on chains of their own. Odd rounds flood with
# counters first, even rounds with permutations first; every round's
# queries are new. Each pair waits for the machine to settle first (as a
# latency round, SETTLE). Prints each run's hits/s and p99 and the flood's
# own rate and log codes; the table gives per set-up and flood: hits/s
# alone and during the flood, during/alone, both p99, the flood's rate;
# then permuted over counter of the hits' rate during the flood, of
# during/alone and of the flood's rate (a table whose chains permutations
# share makes them low; by the spread of the rounds).
#
# A 1 KiB HTTP/1.0 run with ab (a new connection per request) follows in
# both relay set-ups when ab is installed.
#
# Nothing fails on speed; make test does not run this.
set -u

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd) || exit 1
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
FTP=${FTP:-1}
HITS=${HITS:-1000}
CACHE_BUFFERS=${CACHE_BUFFERS:-0:0}
CACHE=${CACHE:-1}
RELAY=${RELAY:-0}
FTP_MB=${FTP_MB:-200}
PREFETCH=${PREFETCH:-0}
LOGIN=${LOGIN:-0}
LDAP=${LDAP:-0}
NTLM=${NTLM:-0}
FILTERS=${FILTERS:-0}
LIMITS=${LIMITS:-0}
SCANLET=${SCANLET:-0}
CLAMAV=${CLAMAV:-0}
EDIT=${EDIT:-0}
PAGES=${PAGES:-0}
SYNC=${SYNC:-0}
FLOOD=${FLOOD:-0}
FLOOD_RATE=${FLOOD_RATE:-5000}
LATENCY_CONNECTIONS=${LATENCY_CONNECTIONS-10 50 200}
IDLE=${IDLE:-10}
MEMORY_DETAIL=${MEMORY_DETAIL:-0}
DAEMON=${DAEMON:-$BUILD/tallowfen}
BEFORE=${BEFORE:-}
ROUNDS=${ROUNDS:-1}
OLD_LOGS=${OLD_LOGS:-2}
SETTLE=${SETTLE:-1}
SETTLE_LIMIT=${SETTLE_LIMIT:-10}
QUIET_LIMIT=${QUIET_LIMIT:-10}
QUIET_TICKS=2
WARM=${WARM:-1}
ORIGIN=$BUILD/bench/bench_origin
PY=/usr/bin/python3
if [ -z "${STRACE:-}" ]; then
    command -v strace >/dev/null && STRACE=1 || STRACE=0
fi

for f in "$DAEMON" "$ORIGIN"; do
    [ -x "$f" ] || { echo "missing $f (build the tallowfen and bench_origin targets)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tallowfen-bench-XXXXXX)
ORIGIN_PID=
DAEMON_PID=
FTP_PID=
PAM_SERVICE=
SCANLET_PID=
CLAMD_PID=
FLOOD_PID=
EDIT_PID=
PAGES_PID=
MASTER_PID=
stop_daemon() {
    [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    DAEMON_PID=
}
cleanup() {
    stop_daemon
    [ -n "$ORIGIN_PID" ] && kill "$ORIGIN_PID" 2>/dev/null && wait "$ORIGIN_PID" 2>/dev/null
    [ -n "$FTP_PID" ] && kill "$FTP_PID" 2>/dev/null && wait "$FTP_PID" 2>/dev/null
    [ -n "$PAM_SERVICE" ] && rm -f "$PAM_SERVICE"
    [ -n "$SCANLET_PID" ] && kill "$SCANLET_PID" 2>/dev/null && wait "$SCANLET_PID" 2>/dev/null
    [ -n "$CLAMD_PID" ] && kill "$CLAMD_PID" 2>/dev/null
    [ -n "$EDIT_PID" ] && kill "$EDIT_PID" 2>/dev/null && wait "$EDIT_PID" 2>/dev/null
    [ -n "$PAGES_PID" ] && kill "$PAGES_PID" 2>/dev/null && wait "$PAGES_PID" 2>/dev/null
    [ -n "$FLOOD_PID" ] && kill "$FLOOD_PID" 2>/dev/null && wait "$FLOOD_PID" 2>/dev/null
    [ -n "${SLAPD_PID:-}" ] && kill -TERM "$SLAPD_PID" 2>/dev/null && wait "$SLAPD_PID" 2>/dev/null
    [ -n "${AUTHSVC_PID:-}" ] && kill "$AUTHSVC_PID" 2>/dev/null && wait "$AUTHSVC_PID" 2>/dev/null
    [ -n "$MASTER_PID" ] && kill -TERM "$MASTER_PID" 2>/dev/null && wait "$MASTER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The origin.
"$ORIGIN" > "$WORK/origin.port" &
ORIGIN_PID=$!
for _ in $(seq 50); do [ -s "$WORK/origin.port" ] && break; sleep 0.1; done
OPORT=$(head -1 "$WORK/origin.port")
[ -n "$OPORT" ] || { echo "bench_origin did not start" >&2; exit 1; }

# Starts the daemon with its var/ files in a work directory of its own
# (DAEMON_DIR), with the configuration CONF (default the bundled one); the
# arguments after the set-up's name are added to its command line. Sets
# DAEMON_PID and PPORT.
start_daemon() {
    local dir=$WORK/daemon-$1
    shift
    DAEMON_DIR=$dir
    PPORT=$(free_port)
    mkdir -p "$dir/var/tmp" "$dir/var/cache"
    (cd "$dir" && exec "$DAEMON" -f -c "${CONF:-$SRC/conf/tallowfen.xml}" -s "$SRC/conf/section.xml" \
        -L "127.0.0.1:$PPORT" -a "$dir/var/access.log" -e "$dir/var/extended.log" \
        -l "$dir/var/tallowfen.log" -j "$OLD_LOGS" "$@" > "$dir/daemon.out" 2>&1) &
    DAEMON_PID=$!
    for _ in $(seq 100); do
        grep -q "listening on 127.0.0.1:$PPORT" "$dir/var/tallowfen.log" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "listening on 127.0.0.1:$PPORT" "$dir/var/tallowfen.log" 2>/dev/null ||
        { echo "the daemon did not start; see its output:" >&2; cat "$dir/daemon.out" >&2; exit 1; }
}

# Runs wrk; prints "requests/s MB/s requests errors". Its output is kept
# in WRK_OUT (default last.wrk; a run in the background names a file of
# its own, NAME.wrk), the bytes it read in last.bytes (NAME.bytes).
run_wrk() {
    local out keep=${WRK_OUT:-$WORK/last.wrk}
    out=$(wrk --timeout 60s "$@" 2>&1)
    echo "$out" > "$keep"
    local rps mbs count errors
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    mbs=$(echo "$out" | awk '/^Transfer\/sec:/ {
        v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v);
        f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1/1024 : 1/1048576;
        printf "%.2f", v * f }')
    count=$(echo "$out" | awk '/ requests in / {print $1}')
    # Bytes read, also of responses still under way at the end.
    echo "$out" | awk '/ requests in / { v = $(NF - 1); u = v; sub(/[0-9.]+/, "", u);
        sub(/[A-Za-z]+$/, "", v);
        f = (u == "GB") ? 1073741824 : (u == "MB") ? 1048576 : (u == "KB") ? 1024 : 1;
        printf "%.0f\n", v * f }' > "${keep%.wrk}.bytes"
    errors=$(echo "$out" | grep -E 'Socket errors|Non-2xx' | tr -s ' ' | tr '\n' ';' | tr ' ' '_')
    echo "${rps:-0} ${mbs:-0} ${count:-0} ${errors:-none}"
}

size_label() {
    case $1 in 1024) echo 1KiB;; 1048576) echo 1MiB;; 10485760) echo 10MiB;; *) echo "$1";; esac
}

declare -A RPS
# Sent by the relay runs only (bench/proxy.lua reads it from the
# environment).
AUTHORIZATION="Authorization: Basic YmVuY2g6YmVuY2g="
SIZES=${SIZES:-"1024 1048576 10485760"}

# One set-up: the daemon started with the given arguments, every size and
# connection mode through it and straight at the origin.
run_setup() {
    local setup=$1
    shift
    start_daemon "$setup" "$@"
    echo "== daemon $setup ($*)"
    printf '%-10s %-11s %-8s %12s %10s  %s\n' body connection route "requests/s" "MB/s" errors
    for size in $SIZES; do
        local label
        label=$(size_label "$size")
        for conn in keep-alive close; do
            local url="http://127.0.0.1:$OPORT/$size" rps mbs count errors
            read -r rps mbs count errors < <(TARGET_URL=$url CONNECTION=$conn \
                AUTHORIZATION=$AUTHORIZATION run_wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" \
                -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
            RPS[$setup-$label-$conn-proxy]=$rps
            printf '%-10s %-11s %-8s %12s %10s  %s\n' "$label" "$conn" proxied "$rps" "$mbs" "$errors"
            read -r rps mbs count errors < <(run_wrk -t "$THREADS" -c "$CONNECTIONS" \
                -d "${DURATION}s" -H "Connection: $conn" -H "$AUTHORIZATION" "$url")
            RPS[$setup-$label-$conn-direct]=$rps
            printf '%-10s %-11s %-8s %12s %10s  %s\n' "$label" "$conn" direct "$rps" "$mbs" "$errors"
        done
    done
}

# HTTP/1.0, a new connection per request, with ab (apache2-utils) when it
# is installed: prints requests/s through the proxy, straight, and the
# ratio.
ab_run() {
    command -v ab >/dev/null || { echo "1KiB HTTP/1.0: ab is not installed"; return; }
    local url="http://127.0.0.1:$OPORT/1024" proxied direct
    proxied=$(ab -q -c "$CONNECTIONS" -t "$DURATION" -n 10000000 -H "$AUTHORIZATION" \
        -X "127.0.0.1:$PPORT" "$url" 2>&1 | awk '/^Requests per second:/ {print $4}')
    direct=$(ab -q -c "$CONNECTIONS" -t "$DURATION" -n 10000000 -H "$AUTHORIZATION" "$url" 2>&1 |
        awk '/^Requests per second:/ {print $4}')
    awk -v p="${proxied:-0}" -v d="${direct:-0}" 'BEGIN {
        printf "1KiB HTTP/1.0 (ab, new connection per request): proxied %.0f/s, direct %.0f/s, proxied/direct %.3f\n",
            p, d, (d > 0) ? p / d : 0 }'
}

# The daemon's system calls during one wrk run through it: prints calls
# per request, per MB (2^20 bytes) and the six most frequent calls per
# request. Arguments: the body size, the connection mode, the number of
# connections and the seconds of the run.
strace_run() {
    local size=$1 conn=$2 connections=$3 seconds=$4 label
    label=$(size_label "$size")
    strace -c -f -q -o "$WORK/strace.out" -p "$DAEMON_PID" 2>/dev/null &
    local spid=$!
    sleep 1
    local rps mbs count errors
    read -r rps mbs count errors < <(TARGET_URL="http://127.0.0.1:$OPORT/$size" CONNECTION=$conn \
        AUTHORIZATION=$AUTHORIZATION run_wrk -t 1 -c "$connections" -d "${seconds}s" -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
    kill -INT "$spid" 2>/dev/null
    wait "$spid" 2>/dev/null
    awk -v n="$count" -v bytes="$(cat "$WORK/last.bytes")" -v name="$label $conn" '
        $NF == "total" { total = $4; next }
        $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] = $4 }
        END {
            if (n == 0) { printf "  %-16s no requests\n", name; exit }
            mb = bytes / 1048576
            printf "  %-16s %d requests: %.1f calls/request, %.0f calls/MB;", name, n,
                total / n, total / mb
            k = 0
            while (k < 6) {
                best = ""; bv = 0
                for (c in calls) if (calls[c] + 0 > bv) { bv = calls[c] + 0; best = c }
                if (best == "") break
                printf " %s %.1f", best, bv / n
                delete calls[best]; k++
            }
            printf " (per request)\n"
        }' "$WORK/strace.out"
}

# A FTP_MB file from pyftpdlib, straight and through the gateway.
ftp_run() {
    if [ -z "$FTP_PID" ]; then
        mkdir -p "$WORK/ftp/anon" "$WORK/ftp/alice"
        head -c $((FTP_MB * 1000000)) /dev/zero > "$WORK/ftp/anon/big.bin"
        $PY "$SRC/tests/peers/ftp_server.py" "$WORK/ftp/anon" "$WORK/ftp/alice" "$WORK/ftp/log" \
            > "$WORK/ftp.port" &
        FTP_PID=$!
        for _ in $(seq 100); do [ -s "$WORK/ftp.port" ] && break; sleep 0.1; done
    fi
    local fport direct proxied
    fport=$(head -1 "$WORK/ftp.port")
    direct=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' \
        "ftp://127.0.0.1:$fport/big.bin")
    proxied=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' \
        -x "127.0.0.1:$PPORT" "ftp://127.0.0.1:$fport/big.bin")
    awk -v d="$direct" -v p="$proxied" -v mb="$FTP_MB" 'BEGIN {
        printf "FTP %d MB download: direct %.1f MB/s, proxied %.1f MB/s, proxied/direct %.3f\n",
            mb, d / 1e6, p / 1e6, (d > 0) ? p / d : 0 }'
}

# The system calls and the FTP download of the daemon just measured.
extras() {
    echo
    ab_run
    if [ "$STRACE" = 1 ]; then
        echo
        echo "system calls of the daemon (strace -c -f):"
        strace_run 1024 keep-alive 4 5
        strace_run 10485760 keep-alive 1 10
    fi
    if [ "$FTP" = 1 ]; then
        echo
        ftp_run
    fi
}

# ---------------------------------------------------------------- cache runs

# The most frequent calls of an strace -c summary, per request: prints
# "total top..." where total is all calls per request and top lists the
# six most frequent calls with their count per request.
strace_summary() {
    local file=$1 n=$2
    awk -v n="$n" '
        $NF == "total" { total = $4; next }
        $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] = $4 }
        END {
            if (n == 0) { print "0 no requests"; exit }
            printf "%.1f", total / n
            k = 0
            while (k < 6) {
                best = ""; bv = 0
                for (c in calls) if (calls[c] + 0 > bv) { bv = calls[c] + 0; best = c }
                if (best == "") break
                printf " %s %.2f", best, bv / n
                delete calls[best]; k++
            }
            printf "\n"
        }' "$file"
}

# The daemon's logs rotate by size (its -J, 50 MB by default) within a
# run at these rates. With -j OLD_LOGS (1 or 2) a full log is moved to
# "<YYYYmmddHHMMSS>-<name>" beside it ("<...>-<name>.N" for a name already
# taken in that second), and with 1 compressed later to "<that>.gz", the
# original going once the copy is complete. The functions below read a log
# as the sequence of its moved files, oldest first, and the current file:
# a line number counts through all of them. A moved file's line count is
# kept in var/rotated.lines of the daemon's directory once read (a moved
# file never grows), so that it can then be emptied (log_fold): its pages
# never go to disk, as with -j 0, where the daemon deletes a full log.

# The moved files of log $1 (access.log, tallowfen.log), oldest first, each
# by its name without ".gz".
log_rotated() {
    local name=$1
    ls "$DAEMON_DIR/var" 2>/dev/null |
        awk -v name="$name" '{
            base = $0; sub(/\.gz$/, "", base)
            if (substr(base, 15, length(name) + 1) != "-" name) next
            if (substr(base, 1, 14) !~ /^[0-9]+$/) next
            rest = substr(base, 16 + length(name))
            if (rest != "" && rest !~ /^\.[0-9]+$/) next
            if (seen[base]++) next
            print substr(base, 1, 14), (rest == "") ? 0 : substr(rest, 2), base }' |
        sort -k1,1 -k2,2n | awk '{ print $3 }'
}

# The text of moved file $1 (a name from log_rotated): the file, or its
# ".gz" through gzip when the file is gone (compressed meanwhile).
log_rotated_text() {
    local path=$DAEMON_DIR/var/$1
    cat "$path" 2>/dev/null || gzip -dc "$path.gz" 2>/dev/null
}

# Lines of moved file $1, from var/rotated.lines, counted (and kept there)
# when it is not there yet.
log_rotated_lines() {
    local known=$DAEMON_DIR/var/rotated.lines n
    n=$(awk -v base="$1" '$1 == base { print $2; exit }' "$known" 2>/dev/null)
    if [ -z "$n" ]; then
        n=$(log_rotated_text "$1" | wc -l)
        echo "$1 $n" >> "$known"
    fi
    echo "$n"
}

# Lines of log $1 so far, its moved files' and the current file's.
log_total() {
    local name=$1 base total=0
    for base in $(log_rotated "$name"); do
        total=$((total + $(log_rotated_lines "$base")))
    done
    echo $((total + $(wc -l < "$DAEMON_DIR/var/$name" 2>/dev/null || echo 0)))
}

# The lines of log $1 after line $2 (a number from log_total), through its
# moved files and the current file.
log_after() {
    local name=$1 skip=$2 base n
    for base in $(log_rotated "$name"); do
        n=$(log_rotated_lines "$base")
        if [ "$skip" -ge "$n" ]; then
            skip=$((skip - n))
            continue
        fi
        log_rotated_text "$base" | tail -n +"$((skip + 1))"
        skip=0
    done
    tail -n +"$((skip + 1))" "$DAEMON_DIR/var/$name" 2>/dev/null
}

# Empties the moved files of the logs named as arguments, their line
# counts kept first; only when no line number taken before will be read
# again after the lines it left behind. The extended log, never read, is
# emptied with any of them.
log_fold() {
    local name base
    [ "$OLD_LOGS" = 0 ] && return
    # mostly there is none: a glob costs no process
    compgen -G "$DAEMON_DIR/var/[0-9]*-*" > /dev/null || return 0
    for name in "$@" extended.log; do
        for base in $(log_rotated "$name"); do
            [ "$name" = extended.log ] || log_rotated_lines "$base" > /dev/null
            [ -s "$DAEMON_DIR/var/$base" ] && : > "$DAEMON_DIR/var/$base"
            [ -s "$DAEMON_DIR/var/$base.gz" ] && : > "$DAEMON_DIR/var/$base.gz"
        done
    done
    return 0
}

# Lines of the access log of the running daemon so far.
access_lines() {
    log_total access.log
}

# How the access log coded its lines after line $1: "TCP_HIT/200 1234
# ...". The access log's moved files are emptied after the count.
access_codes() {
    log_after access.log "$1" | grep -oE 'TCP_[A-Z_]+/[0-9]+' | sort | uniq -c | sort -rn |
        awk '{ printf "%s%s %s", (NR > 1) ? ", " : "", $2, $1 } END { if (NR == 0) printf "none" }'
    log_fold access.log
}

# Lines of the running daemon's own log so far.
log_lines() {
    log_total tallowfen.log
}

# Cleanings the daemon's log started after line $1 (each holds the cache
# lock a while: a run they fall into is slower and has a longer tail).
cleanings_since() {
    log_after tallowfen.log "$1" | grep -c 'cache: cleaning triggered'
}

# "; cleanings N" for the cleanings after line $1, empty when none.
cleanings_note() {
    local n
    n=$(cleanings_since "$1")
    [ "$n" -gt 0 ] && printf '; cleanings %s' "$n"
}

# Hits the access log counted after line $1.
access_hits() {
    log_after access.log "$1" | grep -c 'TCP_HIT/'
}

# The bundled configuration with the store's size set to $1 ("0": memory
# only), written to $2.
cache_conf() {
    sed "s|<size>256M</size>|<size>$1</size>|" "$SRC/conf/tallowfen.xml" > "$2"
    grep -q "<size>$1</size>" "$2" || { echo "the store's size line is not in the configuration" >&2; exit 1; }
}

# Stores /c/SIZE with one curl through the proxy; the next must be a hit.
# Arguments after the URL are curl options of both requests.
cache_warm() {
    local url=$1 before
    shift
    curl -s -o /dev/null -x "127.0.0.1:$PPORT" "$@" "$url"
    sleep 0.2
    before=$(access_lines)
    curl -s -o /dev/null -x "127.0.0.1:$PPORT" "$@" "$url"
    sleep 0.2
    if [ "$(access_hits "$before")" -lt 1 ]; then
        echo "  warning: the second request for $url was not a hit ($(access_codes "$before"))"
    fi
}

# The processor time a process used so far (user and system), in clock
# ticks.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Microseconds of processor time per request: ticks $1 over $2 requests.
cpu_per_request() {
    awk -v t="$1" -v n="$2" -v hz="$CLK_TCK" 'BEGIN {
        if (n > 0) printf "%.1f", t * 1000000 / hz / n; else printf "-" }'
}
CLK_TCK=$(getconf CLK_TCK)

# One wrk run through the proxy; prints its line with the daemon's
# processor time per request and the access log's codes, and stores its
# requests/s as RPS[$1] and that time as CPU[$1].
cache_wrk_proxied() {
    local key=$1 route=$2 url=$3 label=$4 before logged ticks rps mbs count errors
    daemon_quiet
    before=$(access_lines)
    logged=$(log_lines)
    ticks=$(cpu_ticks "$DAEMON_PID")
    read -r rps mbs count errors < <(TARGET_URL=$url CONNECTION=keep-alive \
        run_wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
    RPS[$key]=$rps
    CPU[$key]=$(cpu_per_request $(($(cpu_ticks "$DAEMON_PID") - ticks)) "$count")
    printf '%-7s %-9s %12s %10s %9s  %s; log: %s%s%s\n' "$label" "$route" "$rps" "$mbs" \
        "${CPU[$key]}" "$errors" "$(access_codes "$before")" "$(cleanings_note "$logged")" \
        "${QUIET_WAIT:+; quiet after $QUIET_WAIT s}"
}

# One wrk run straight at the origin, with the origin's processor time per
# request; stores RPS[$1] and CPU[$1].
cache_wrk_direct() {
    local key=$1 url=$2 label=$3 ticks rps mbs count errors
    daemon_quiet
    ticks=$(cpu_ticks "$ORIGIN_PID")
    read -r rps mbs count errors < <(run_wrk -t "$THREADS" -c "$CONNECTIONS" \
        -d "${DURATION}s" "$url")
    RPS[$key]=$rps
    CPU[$key]=$(cpu_per_request $(($(cpu_ticks "$ORIGIN_PID") - ticks)) "$count")
    printf '%-7s %-9s %12s %10s %9s  %s%s\n' "$label" direct "$rps" "$mbs" "${CPU[$key]}" "$errors" \
        "${QUIET_WAIT:+; quiet after $QUIET_WAIT s}"
}

# Before a cache run, proxied or direct: waits until the daemon is quiet
# (its processor time grows by at most QUIET_TICKS clock ticks in 0.2 s)
# or QUIET_LIMIT seconds passed, so that what the runs before left it to do
# in the background (the deleters' unlinks and the cleaning after unique
# misses, for a second or two) is not charged to the run after them.
# QUIET_WAIT is the wait in seconds when it was longer than half a second,
# else empty.
daemon_quiet() {
    local start ticks _
    QUIET_WAIT=
    [ "$QUIET_LIMIT" = 0 ] && return 0
    start=$(date +%s.%N)
    for _ in $(seq $((QUIET_LIMIT * 5))); do
        ticks=$(cpu_ticks "$DAEMON_PID")
        sleep 0.2
        [ $(($(cpu_ticks "$DAEMON_PID") - ticks)) -le "$QUIET_TICKS" ] && break
    done
    QUIET_WAIT=$(seconds_since "$start")
    awk -v w="$QUIET_WAIT" 'BEGIN { exit !(w > 0.5) }' || QUIET_WAIT=
}

# HITS hits on one keep-alive connection (one curl) under strace -c -f,
# once the daemon is quiet (the calls of the misses' aftermath are not the
# hits'); stores the summary as CALLS[$1].
cache_strace() {
    local key=$1 url=$2 before hits i
    [ "$STRACE" = 1 ] || { CALLS[$key]="not counted"; return; }
    daemon_quiet
    : > "$WORK/hits.curl"
    for i in $(seq "$HITS"); do
        printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$WORK/hits.curl"
    done
    before=$(access_lines)
    strace -c -f -q -o "$WORK/strace.out" -p "$DAEMON_PID" 2>/dev/null &
    local spid=$!
    sleep 1
    curl -s -x "127.0.0.1:$PPORT" -K "$WORK/hits.curl"
    sleep 0.5
    kill -INT "$spid" 2>/dev/null
    wait "$spid" 2>/dev/null
    hits=$(access_hits "$before")
    CALLS[$key]="$hits hits: $(strace_summary "$WORK/strace.out" "$hits")"
}

declare -A CALLS CPU P50 P99 RSS_START RSS_END CLEANINGS SETTLE_TARGET SETTLE_WAIT
SETUPS="memory disk"

# The 10 MiB hit of a cache set-up again with the daemon on its default -b
# (client send buffers pinned small), when CACHE_BUFFERS is not already the
# default and SIZES holds 10 MiB: $1 is the set-up's name, $2 the store
# size. Its ratio is taken against the direct run of the same set-up.
cache_default_buffers() {
    local setup=$1 conf=$WORK/$1.xml url="http://127.0.0.1:$OPORT/c/10485760"
    case " $SIZES " in *" 10485760 "*) ;; *) return;; esac
    [ "$CACHE_BUFFERS" = 8192:8192 ] && return
    cache_conf "$2" "$conf"
    cache_flush
    CONF=$conf start_daemon "cache-$setup-default-b"
    echo "== cache set-up $setup (store size $2, default -b), keep-alive"
    local r
    for r in $(seq "$ROUNDS"); do
        round_note "$r"
        [ "$ROUNDS" -gt 1 ] && cache_wrk_direct "$setup-10MiB-direct-default-b@$r" "$url" 10MiB
        cache_warm "$url"
        cache_wrk_proxied "$setup-10MiB-hit-default-b@$r" hits "$url" 10MiB
    done
    stop_daemon
    echo
}

# The daemon's resident memory in MB (VmRSS), or "-".
daemon_rss() {
    awk '/^VmRSS:/ { printf "%.1f", $2 / 1024; found = 1 } END { if (!found) printf "-" }' \
        "/proc/$DAEMON_PID/status" 2>/dev/null || echo -
}

# What the daemon's resident memory is made of (MEMORY_DETAIL=1): anonymous
# and file-backed pages, its threads, the mapped object files of its store
# (every object holds at least one page), and the five mappings holding
# most.
daemon_memory_detail() {
    local threads
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$DAEMON_PID/status" 2>/dev/null)
    awk -v threads="${threads:--}" '/^Rss:/ { rss = $2 } /^Anonymous:/ { anon = $2 }
        END { printf "  anonymous %.1f MB, file-backed %.1f MB, %s threads\n",
              anon / 1024, (rss - anon) / 1024, threads }' \
        "/proc/$DAEMON_PID/smaps_rollup" 2>/dev/null
    awk '/^[0-9a-f]+-[0-9a-f]+ / { object = $6 ~ /\/var\/cache\// }
         /^Rss:/ && object { n++; kb += $2 }
         END { printf "  mapped object files: %d, %.1f MB resident\n", n, kb / 1024 }' \
        "/proc/$DAEMON_PID/smaps" 2>/dev/null
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]" }
         /^Rss:/ { if ($2 > 0) printf "%10.1f MB  %s\n", $2 / 1024, name }' \
        "/proc/$DAEMON_PID/smaps" 2>/dev/null | sort -rn | head -5
}

# The p50 and p99 of a wrk --latency run just made (its output in
# last.wrk), in ms: "p50 p99".
wrk_percentiles() {
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                          if (v ~ /s$/) return v * 1000; return v }
         $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
         END { printf "%s %s\n", (p50 == "") ? "-" : p50, (p99 == "") ? "-" : p99 }' "$WORK/last.wrk"
}

# Connections and length of a settle probe: wrk --latency straight at the
# origin, whose p99 tells whether the machine has settled.
SETTLE_PROBE_CONNECTIONS=10
SETTLE_PROBE_SECONDS=1
# A probe's p99 counts as settled up to this many times the set-up's
# reference (in percent), and at least SETTLE_SLACK_MS above it.
SETTLE_FACTOR_PERCENT=150
SETTLE_SLACK_MS=0.1

# The p99 (ms) of one settle probe (wrk straight, not through run_wrk:
# each process started here lengthens every wait).
settle_probe() {
    local p50 p99
    wrk --timeout 60s --latency -t "$THREADS" -c "$SETTLE_PROBE_CONNECTIONS" \
        -d "${SETTLE_PROBE_SECONDS}s" "http://127.0.0.1:$OPORT/c/1024" > "$WORK/last.wrk" 2>&1
    read -r p50 p99 < <(wrk_percentiles)
    echo "$p99"
}

# The kernel's Dirty and Writeback together, in MB.
dirty_mb() {
    awk '/^(Dirty|Writeback):/ { kb += $2 } END { printf "%.0f", kb / 1024 }' /proc/meminfo
}

# Seconds since the time $1 (date +%s.%N).
seconds_since() {
    awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'
}

# The settle reference of set-up $1, before its first run: the best p99 of
# two probes; stores the p99 a probe must reach before a latency round as
# SETTLE_TARGET[$1].
settle_reference() {
    local setup=$1 best
    best=$(median_spread "$(settle_probe)" "$(settle_probe)" | awk '{ print $2 }')
    SETTLE_TARGET[$setup]=$(awk -v b="$best" -v f="$SETTLE_FACTOR_PERCENT" -v s="$SETTLE_SLACK_MS" \
        'BEGIN { if (b == "-") { print "-"; exit }
                 t = b * f / 100; if (t < b + s) t = b + s; printf "%.3f", t }')
    echo "settle reference: direct p99 $best ms (the better of two probes of" \
        "${SETTLE_PROBE_SECONDS} s at $SETTLE_PROBE_CONNECTIONS connections); a latency round waits" \
        "for a probe at most ${SETTLE_TARGET[$setup]} ms, up to $SETTLE_LIMIT s"
}

# Before a latency round of set-up $1 ($2 its key): probes until one's p99
# is at most SETTLE_TARGET[$1] or SETTLE_LIMIT seconds have passed, so that
# the round does not take what the runs before it left unsettled (right
# after unique misses the direct p99 is two to five times its settled
# value for seconds). Prints the wait, the probes' p99 and the kernel's
# Dirty+Writeback before and after; stores the wait as SETTLE_WAIT[$2].
cache_settle() {
    local setup=$1 key=$2 start dirty p99 probes="" waited outcome
    [ "$SETTLE" = 1 ] || return 0
    start=$(date +%s.%N)
    dirty=$(dirty_mb)
    log_fold access.log tallowfen.log
    for (( ; ; )); do
        p99=$(settle_probe)
        probes+=" $p99"
        waited=$(seconds_since "$start")
        outcome=$(awk -v p="$p99" -v t="${SETTLE_TARGET[$setup]:--}" -v w="$waited" \
            -v limit="$SETTLE_LIMIT" 'BEGIN {
                if (t == "-" || (p != "-" && p <= t)) print "settled";
                else if (w >= limit) print "unsettled" }')
        [ -n "$outcome" ] && break
    done
    SETTLE_WAIT[$key]=$waited
    echo "  $outcome after $waited s: probe p99$probes ms (target ${SETTLE_TARGET[$setup]:--});" \
        "dirty+writeback $dirty -> $(dirty_mb) MB"
}

# 1 KiB hits and direct requests at each LATENCY_CONNECTIONS count, with
# wrk --latency, ROUNDS times in turn, each round after cache_settle: stores
# P50/P99 (ms) and RPS of "$1-hit-N@R" and "$1-direct-N@R" for round R, and
# the cleanings of all rounds' hit runs as CLEANINGS["$1-hit-N"]. Odd rounds
# run the hits first, even rounds the direct requests, so that neither
# always follows what the other left.
cache_latency() {
    local setup=$1 n r
    for n in $LATENCY_CONNECTIONS; do
        CLEANINGS[$setup-hit-$n]=0
        for r in $(seq "$ROUNDS"); do
            round_note "$r"
            cache_settle "$setup" "$setup-$n@$r"
            if [ $((r % 2)) = 1 ]; then
                cache_latency_hits "$setup" "$n" "$r"
                cache_latency_direct "$setup" "$n" "$r"
            else
                cache_latency_direct "$setup" "$n" "$r"
                cache_latency_hits "$setup" "$n" "$r"
            fi
        done
    done
}

# WARM seconds of wrk with the arguments given, unmeasured (not through
# run_wrk, as settle_probe).
latency_warm() {
    [ "$WARM" -gt 0 ] || return 0
    wrk --timeout 60s -d "${WARM}s" "$@" > /dev/null 2>&1
    return 0
}

# The hit run of round $3 of the latency rows of set-up $1 at $2
# connections.
cache_latency_hits() {
    local setup=$1 n=$2 r=$3 url="http://127.0.0.1:$OPORT/c/1024" rps mbs count errors p50 p99 logged
    TARGET_URL=$url CONNECTION=keep-alive latency_warm -t "$THREADS" -c "$n" \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/"
    logged=$(log_lines)
    read -r rps mbs count errors < <(TARGET_URL=$url CONNECTION=keep-alive \
        run_wrk --latency -t "$THREADS" -c "$n" -d "${DURATION}s" \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
    read -r p50 p99 < <(wrk_percentiles)
    P50[$setup-hit-$n@$r]=$p50
    P99[$setup-hit-$n@$r]=$p99
    RPS[$setup-hit-$n@$r]=$rps
    CLEANINGS[$setup-hit-$n]=$((CLEANINGS[$setup-hit-$n] + $(cleanings_since "$logged")))
    printf '%-7s %-9s %12s %10s %9s  %s; p50 %s ms, p99 %s ms%s\n' 1KiB "hits/$n" "$rps" \
        "$mbs" - "$errors" "$p50" "$p99" "$(cleanings_note "$logged")"
}

# The direct run of round $3 of the latency rows of set-up $1 at $2
# connections.
cache_latency_direct() {
    local setup=$1 n=$2 r=$3 url="http://127.0.0.1:$OPORT/c/1024" rps mbs count errors p50 p99
    latency_warm -t "$THREADS" -c "$n" "$url"
    read -r rps mbs count errors < <(run_wrk --latency -t "$THREADS" -c "$n" \
        -d "${DURATION}s" "$url")
    read -r p50 p99 < <(wrk_percentiles)
    P50[$setup-direct-$n@$r]=$p50
    P99[$setup-direct-$n@$r]=$p99
    RPS[$setup-direct-$n@$r]=$rps
    printf '%-7s %-9s %12s %10s %9s  %s; p50 %s ms, p99 %s ms\n' 1KiB "direct/$n" "$rps" \
        "$mbs" - "$errors" "$p50" "$p99"
}

# "-- round R of ROUNDS" before round $1's runs, when there are rounds.
round_note() {
    [ "$ROUNDS" -gt 1 ] && echo "-- round $1 of $ROUNDS"
    return 0
}

# One round ($3) of the runs of body size $2 in set-up $1: their RPS and
# CPU keys end in "@$3". With rounds the misses' URLs carry the round.
cache_size_round() {
    local setup=$1 size=$2 r=$3 label url tag=
    label=$(size_label "$size")
    url="http://127.0.0.1:$OPORT/c/$size"
    [ "$ROUNDS" -gt 1 ] && tag=$r
    cache_warm "$url"
    # The hits and the direct run swap places every other round, so that a
    # drift of the machine's speed within a round favours neither.
    if [ $((r % 2)) = 1 ]; then
        cache_wrk_proxied "$setup-$label-hit@$r" hits "$url" "$label"
        cache_wrk_direct "$setup-$label-direct@$r" "$url" "$label"
    else
        cache_wrk_direct "$setup-$label-direct@$r" "$url" "$label"
        cache_wrk_proxied "$setup-$label-hit@$r" hits "$url" "$label"
    fi
    cache_wrk_proxied "$setup-$label-fresh@$r" uncached \
        "http://xx--fresh.127.0.0.1:$OPORT/c/$size" "$label"
    [ "$size" = 1024 ] || return 0
    UNIQUE=1 UNIQUE_TAG=$tag cache_wrk_proxied "$setup-$label-miss-nostore@$r" miss-nost \
        "http://127.0.0.1:$OPORT/s/$size" "$label"
    UNIQUE=1 UNIQUE_TAG=$tag cache_wrk_proxied "$setup-$label-miss-cache@$r" miss-cach \
        "http://127.0.0.1:$OPORT/c/$size" "$label"
}

# Before a cache set-up's daemon starts: what the set-ups before it left
# to write (their store files, their logs) reaches the disk first, so that
# the kernel's write-back is not charged to the next set-up's first runs.
cache_flush() {
    sync
}

# One cache set-up: $1 is its name, $2 the store size.
cache_setup() {
    local setup=$1 conf=$WORK/$1.xml
    cache_conf "$2" "$conf"
    cache_flush
    CONF=$conf start_daemon "cache-$setup" -b "$CACHE_BUFFERS"
    RSS_START[$setup]=$(daemon_rss)
    echo "== cache set-up $setup (store size $2, -b $CACHE_BUFFERS), keep-alive"
    if [ "$SETTLE" = 1 ] && [ -n "$LATENCY_CONNECTIONS" ]; then
        case " $SIZES " in *" 1024 "*) settle_reference "$setup";; esac
    fi
    printf '%-7s %-9s %12s %10s %9s  %s\n' body route "requests/s" "MB/s" "cpu us/r" errors
    for size in $SIZES; do
        local r
        for r in $(seq "$ROUNDS"); do
            round_note "$r"
            cache_size_round "$setup" "$size" "$r"
        done
        cache_strace "$setup-$(size_label "$size")" "http://127.0.0.1:$OPORT/c/$size"
    done
    case " $SIZES " in *" 1024 "*) cache_latency "$setup";; esac
    sleep "$IDLE"
    RSS_END[$setup]=$(daemon_rss)
    echo "resident memory: ${RSS_START[$setup]} MB at start, ${RSS_END[$setup]} MB after the runs" \
        "and $IDLE s idle"
    [ "$MEMORY_DETAIL" = 1 ] && daemon_memory_detail
    echo "memory maps that failed (log lines \"unable to create memory map\"):" \
        "$(grep -c 'unable to create memory map' "$DAEMON_DIR/var/tallowfen.log")"
    stop_daemon
    echo
}

# The ratio of $1 to $2 (numbers, "-" when either is missing), or "-".
ratio() {
    awk -v p="$1" -v d="$2" 'BEGIN {
        if (p != "-" && d != "-" && d > 0) printf "%.3f", p / d; else printf "-" }'
}

# The median of the numbers given as arguments ("-" and empty ones left
# out) and their least and greatest: "median min max", or "- - -". The
# median of an even count is the mean of the middle two.
median_spread() {
    printf '%s\n' "$@" | awk '$1 != "" && $1 != "-" { print $1 }' | sort -g |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "- - -"; exit }
            m = (NR % 2) ? v[(NR + 1) / 2] : sprintf("%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2)
            print m, v[1], v[NR] }'
}

# The median over the rounds of the array named $1 at key $2 ("$2@R").
round_median() {
    local -n round_array=$1
    local r values=() median rest
    for r in $(seq "$ROUNDS"); do values+=("${round_array[$2@$r]:--}"); done
    read -r median rest < <(median_spread "${values[@]}")
    echo "$median"
}

# The ratios of round R of the array named $1, "$2@R" over "$3@R", taken
# over the rounds: "median min-max" ("-" for what is missing).
round_ratios() {
    local -n round_array=$1
    local r values=() median low high
    for r in $(seq "$ROUNDS"); do
        values+=("$(ratio "${round_array[$2@$r]:--}" "${round_array[$3@$r]:--}")")
    done
    read -r median low high < <(median_spread "${values[@]}")
    [ "$median" = - ] && { echo "- -"; return; }
    echo "$median $low-$high"
}

# Rounds of a latency row whose direct p99 is more than this many times
# the row's median direct p99: a direct run that stalled, whose round's p99
# ratio says more about the stall than about the daemon.
STALLED_DIRECT_FACTOR=3

# The rounds of latency row "$1-direct-$2" whose direct p99 stalled
# (STALLED_DIRECT_FACTOR), as "r2,r3", or "-".
latency_stalled_rounds() {
    local r values=() median rest marked=
    for r in $(seq "$ROUNDS"); do values+=("${P99[$1-direct-$2@$r]:--}"); done
    read -r median rest < <(median_spread "${values[@]}")
    for r in $(seq "$ROUNDS"); do
        awk -v p="${P99[$1-direct-$2@$r]:--}" -v m="$median" -v f="$STALLED_DIRECT_FACTOR" \
            'BEGIN { exit !(p != "-" && m != "-" && p > f * m) }' && marked+="${marked:+,}r$r"
    done
    echo "${marked:--}"
}

# The longest settle wait before a round of latency row "$1-$2", or "-".
latency_settle_max() {
    local r values=() median low high
    for r in $(seq "$ROUNDS"); do values+=("${SETTLE_WAIT[$1-$2@$r]:--}"); done
    read -r median low high < <(median_spread "${values[@]}")
    echo "$high"
}

# The latency table of cache_report; $1 is set with rounds (spread
# columns).
cache_report_latency() {
    local spread=$1 setup n p99 p99_spread rate rest low high direct_spread stalled any_stalled=
    echo "1 KiB hits by connections, keep-alive: p50 and p99 in ms, through the proxy and"
    echo "direct (goal: hit p99 <= 3 x direct p99), hits/direct of the rates and the"
    echo "cleanings the daemon's log started during the hits; settle s: the longest settle"
    echo "wait before a round of the row${spread:+; stalled: the rounds whose direct p99 was over}"
    [ -n "$spread" ] && echo "$STALLED_DIRECT_FACTOR x the median of the row (the p99 ratio of such a round is low for the stall)"
    printf "  %-7s %-11s %9s %9s %10s %10s %10s %10s %9s${spread:+ %13s %17s %8s} %8s\n" set-up \
        connections "hit p50" "hit p99" "direct p50" "direct p99" "p99 ratio" hit/direct cleanings \
        ${spread:+"p99 min-max" "direct p99 min-max" stalled} "settle s"
    for setup in $SETUPS; do
        for n in $LATENCY_CONNECTIONS; do
            [ -n "${P99[$setup-hit-$n@1]:-}" ] || continue
            read -r p99 p99_spread < <(round_ratios P99 "$setup-hit-$n" "$setup-direct-$n")
            read -r rate rest < <(round_ratios RPS "$setup-hit-$n" "$setup-direct-$n")
            if [ -n "$spread" ]; then
                read -r rest low high < <(latency_p99_values "$setup-direct-$n")
                direct_spread="$low-$high"
                stalled=$(latency_stalled_rounds "$setup" "$n")
                [ "$stalled" != - ] && any_stalled=1
            fi
            printf "  %-7s %-11s %9s %9s %10s %10s %10s %10s %9s${spread:+ %13s %17s %8s} %8s\n" \
                "$setup" "$n" "$(round_median P50 "$setup-hit-$n")" \
                "$(round_median P99 "$setup-hit-$n")" "$(round_median P50 "$setup-direct-$n")" \
                "$(round_median P99 "$setup-direct-$n")" "$p99" "$rate" \
                "${CLEANINGS[$setup-hit-$n]:--}" ${spread:+"$p99_spread" "$direct_spread" "$stalled"} \
                "$(latency_settle_max "$setup" "$n")"
        done
    done
    [ -n "$any_stalled" ] && echo "  (a stalled round stays in the median and the spread of its row)"
    return 0
}

# "median min max" of the p99 of latency runs "$1@R" over the rounds.
latency_p99_values() {
    local r values=()
    for r in $(seq "$ROUNDS"); do values+=("${P99[$1@$r]:--}"); done
    median_spread "${values[@]}"
}

cache_report() {
    local suffix spread=
    [ "$ROUNDS" -gt 1 ] && spread=1
    [ -n "$spread" ] && echo "every ratio below: the median of $ROUNDS rounds' ratios, each round's" \
        "proxied runs over its own direct run; min-max: their spread (rates: medians)"
    echo "cache hits, keep-alive (goals: hits/direct >= 0.9 for 1KiB, >= 1 for 10MiB);"
    echo "cpu hit/direct: the daemon's processor time per hit over the origin's per request:"
    if [ -n "$spread" ]; then
        printf '  %-7s %-7s %10s %12s %14s %13s %13s %13s  %s\n' body set-up hit/direct \
            hit/uncached "cpu hit/direct" "direct min-max" "uncach min-max" "cpu min-max" \
            "system calls per hit"
    else
        printf '  %-7s %-7s %10s %12s %14s  %s\n' body set-up hit/direct hit/uncached \
            "cpu hit/direct" "system calls per hit"
    fi
    for size in $SIZES; do
        local label direct direct_spread uncached uncached_spread cpu cpu_spread
        label=$(size_label "$size")
        for setup in $SETUPS; do
            read -r direct direct_spread < <(round_ratios RPS "$setup-$label-hit" "$setup-$label-direct")
            read -r uncached uncached_spread < <(round_ratios RPS "$setup-$label-hit" \
                "$setup-$label-fresh")
            read -r cpu cpu_spread < <(round_ratios CPU "$setup-$label-hit" "$setup-$label-direct")
            if [ -n "$spread" ]; then
                printf '  %-7s %-7s %10s %12s %14s %13s %13s %13s  %s\n' "$label" "$setup" \
                    "$direct" "$uncached" "$cpu" "$direct_spread" "$uncached_spread" "$cpu_spread" \
                    "${CALLS[$setup-$label]:-not counted}"
            else
                printf '  %-7s %-7s %10s %12s %14s  %s\n' "$label" "$setup" "$direct" "$uncached" \
                    "$cpu" "${CALLS[$setup-$label]:-not counted}"
            fi
        done
    done
    echo "1 KiB unique misses, keep-alive (goal: miss/direct >= 0.3); disk/memory is the"
    echo "disk set-up's rate over the memory-only one's:"
    printf "  %-7s %-9s %-7s %11s %12s${spread:+ %11s}\n" body answer set-up miss/direct disk/memory \
        ${spread:+min-max}
    for kind in nostore cache; do
        for setup in $SETUPS; do
            local miss miss_spread
            [ -n "${RPS[$setup-1KiB-miss-$kind@1]:-}" ] || continue
            suffix=${setup#disk}
            suffix=${suffix#memory}
            read -r miss miss_spread < <(round_ratios RPS "$setup-1KiB-miss-$kind" \
                "$setup-1KiB-direct")
            printf "  %-7s %-9s %-7s %11s %12s${spread:+ %11s}\n" 1KiB "$kind" "$setup" "$miss" \
                "$(ratio "$(round_median RPS "disk$suffix-1KiB-miss-$kind")" \
                    "$(round_median RPS "memory$suffix-1KiB-miss-$kind")")" \
                ${spread:+"$miss_spread"}
        done
    done
    echo "1 KiB hits, disk over memory-only (goal >= 0.95): $(ratio \
        "$(round_median RPS disk-1KiB-hit)" "$(round_median RPS memory-1KiB-hit)")${BEFORE:+, before: \
$(ratio "$(round_median RPS disk-before-1KiB-hit)" "$(round_median RPS memory-before-1KiB-hit)")}"
    [ -n "$LATENCY_CONNECTIONS" ] && cache_report_latency "$spread"
    echo "resident memory of the daemon in MB (goal after the runs and $IDLE s idle: <= 80):"
    for setup in $SETUPS; do
        printf '  %-14s at start %8s   after %8s\n' "$setup" "${RSS_START[$setup]:--}" \
            "${RSS_END[$setup]:--}"
    done
    local headed=
    for setup in $SETUPS; do
        local hit=$setup-10MiB-hit-default-b direct=$setup-10MiB-direct default_spread
        [ -n "${RPS[$hit@1]:-}" ] || continue
        if [ -z "$headed" ]; then
            echo "10 MiB hits at the default -b (goal: hits/direct >= 0.15); hit/uncached is against"
            echo "the misses of the -b $CACHE_BUFFERS set-up${spread:+ (hit/direct against its own direct runs)}:"
            headed=1
        fi
        [ -n "$spread" ] && direct=$setup-10MiB-direct-default-b
        read -r direct default_spread < <(round_ratios RPS "$hit" "$direct")
        printf "  %-7s %-7s %10s %12s${spread:+ %11s}\n" 10MiB "$setup" "$direct" \
            "$(ratio "$(round_median RPS "$hit")" "$(round_median RPS "$setup-10MiB-fresh")")" \
            ${spread:+"$default_spread"}
    done
}

# ------------------------------------------------------------- prefetch runs

# The memory-only configuration of the cache runs in $2, with the prefetch
# section and its rule enabled when $1 is "on".
prefetch_conf() {
    cache_conf 0 "$2"
    [ "$1" = on ] || return
    sed -i '/<prefetch>/,/<\/prefetch>/s|<enabled>false</enabled>|<enabled>true</enabled>|' "$2"
    [ "$(sed -n '/<prefetch>/,/<\/prefetch>/p' "$2" | grep -c '<enabled>true</enabled>')" = 2 ] ||
        { echo "the prefetch section's switches are not in the configuration" >&2; exit 1; }
}

# Prefetched records of the access log so far.
prefetched_lines() {
    awk '$3 == "prefetch"' "$DAEMON_DIR/var/access.log" 2>/dev/null | wc -l
}

# One prefetch set-up: $1 is "on" or "off".
prefetch_setup() {
    local mode=$1 conf=$WORK/prefetch-$1.xml url="http://127.0.0.1:$OPORT/links.html"
    prefetch_conf "$mode" "$conf"
    CONF=$conf start_daemon "prefetch-$mode" -b "$CACHE_BUFFERS"
    cache_warm "$url"
    if [ "$mode" = on ]; then
        for _ in $(seq 300); do [ "$(prefetched_lines)" -ge 200 ] && break; sleep 0.1; done
        [ "$(prefetched_lines)" -ge 200 ] ||
            echo "  warning: only $(prefetched_lines) of the page's 200 links were prefetched"
    fi
    cache_wrk_proxied "prefetch-$mode" "$mode" "$url" page
    stop_daemon
}

prefetch_runs() {
    echo "== prefetch: /links.html (200 links) through the proxy, hits, keep-alive (-b $CACHE_BUFFERS)"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body prefetch "requests/s" "MB/s" "cpu us/r" errors
    prefetch_setup on
    prefetch_setup off
    echo "prefetch on/off (requests/s): $(ratio "${RPS[prefetch-on]:--}" "${RPS[prefetch-off]:--}")"
}

# ---------------------------------------------------------------- login run

# The memory-only configuration with the bundled access rule (the first
# authtype of the file) made a PAM login rule, written to $1.
login_conf() {
    cache_conf 0 "$1"
    sed -i '0,/<authtype>local<\/authtype>/s//<authtype>external<\/authtype>/' "$1"
    grep -q '<authtype>external</authtype>' "$1" ||
        { echo "the access rule's authtype is not in the configuration" >&2; exit 1; }
}

# The PAM service tallowfen-bench-PID (named in PAM_NAME) that knows the
# user bench (password bench); the clean-up removes it. Needs root.
pam_service() {
    PAM_NAME=tallowfen-bench-$$
    [ -n "$PAM_SERVICE" ] && return
    echo "bench:$(openssl passwd -6 bench)" > "$WORK/bench.passwd"
    PAM_SERVICE=/etc/pam.d/$PAM_NAME
    printf 'auth required pam_pwdfile.so pwdfile=%s nodelay\naccount required pam_permit.so\n' \
        "$WORK/bench.passwd" > "$PAM_SERVICE"
}

login_runs() {
    local url="http://127.0.0.1:$OPORT/c/1024"
    echo "== login: 1 KiB hits with a cached Basic login and without one, keep-alive (-b $CACHE_BUFFERS)"
    if [ "$(id -u)" != 0 ]; then
        echo "login run skipped: writing /etc/pam.d needs root"
        return
    fi
    pam_service
    printf '%-7s %-9s %12s %10s %9s  %s\n' body login "requests/s" "MB/s" "cpu us/r" errors

    login_conf "$WORK/login.xml"
    CONF=$WORK/login.xml start_daemon login -b "$CACHE_BUFFERS" -x "$PAM_NAME"
    cache_warm "$url" --proxy-user bench:bench
    AUTHORIZATION="Proxy-Authorization: Basic YmVuY2g6YmVuY2g=" \
        cache_wrk_proxied login-hit login "$url" 1KiB
    stop_daemon

    cache_conf 0 "$WORK/plain.xml"
    CONF=$WORK/plain.xml start_daemon plain -b "$CACHE_BUFFERS"
    cache_warm "$url"
    cache_wrk_proxied plain-hit none "$url" 1KiB
    stop_daemon

    echo "hits with login/without (requests/s): $(ratio "${RPS[login-hit]:--}" "${RPS[plain-hit]:--}") (goal: at least 0.9)"
    echo "processor time per hit: ${CPU[login-hit]:--} us with the login, ${CPU[plain-hit]:--} us without"
}

# ----------------------------------------------------------------- LDAP runs

# Starts a private slapd (tests/peers/slapd_fixture.py, the test seed) with
# size limit $2 under $1 and adds $3 persons benchN (password pwN, group
# web) to it; sets SLAPD_PORT and SLAPD_PID (the fixture's, which passes
# SIGTERM on).
ldap_slapd() {
    local dir=$1 sizelimit=$2 count=$3
    mkdir -p "$dir"
    "$PY" "$SRC/tests/peers/slapd_fixture.py" run "$dir" "$sizelimit" > "$dir/fixture.out" &
    SLAPD_PID=$!
    for _ in $(seq 200); do [ -s "$dir/fixture.out" ] && break; sleep 0.1; done
    SLAPD_PORT=$(awk '{ print $1 }' "$dir/fixture.out")
    [ -n "$SLAPD_PORT" ] || { echo "slapd did not start" >&2; exit 1; }
    "$PY" - "$count" > "$dir/persons.ldif" <<'PYEOF'
import sys
for i in range(1, int(sys.argv[1]) + 1):
    print("dn: uid=bench%d,ou=staff,dc=example\nobjectClass: inetOrgPerson\nuid: bench%d\n"
          "cn: Bench %d\nsn: bench\nuserPassword: pw%d\nbusinessCategory: web\n" % (i, i, i, i))
PYEOF
    ldapadd -x -H "ldap://127.0.0.1:$SLAPD_PORT/" -D cn=admin,dc=example -w adminpw \
        -f "$dir/persons.ldif" > /dev/null ||
        { echo "ldapadd of $count persons failed" >&2; exit 1; }
}

ldap_slapd_stop() {
    [ -n "$SLAPD_PID" ] && kill -TERM "$SLAPD_PID" 2>/dev/null && wait "$SLAPD_PID" 2>/dev/null
    SLAPD_PID=
}

# The login configuration of the login run with the "ldap" section and its
# item switched on for the slapd on port $1, written to $2.
ldap_conf() {
    login_conf "$2"
    $PY - "$2" "$1" <<'PYEOF' || { echo "the ldap section is not in the configuration" >&2; exit 1; }
import re, sys
path, port = sys.argv[1], sys.argv[2]
text = open(path).read()
block = re.search(r"<ldap>.*?</ldap>", text, re.S).group(0)
new = block.replace("<enabled>false</enabled>", "<enabled>true</enabled>")
new = new.replace("<port>389</port>", "<port>%s</port>" % port)
new = new.replace("<sizelimit>1024</sizelimit>", "<sizelimit>20000</sizelimit>")
new = new.replace("<basedn>dc=example,dc=com</basedn>", "<basedn>dc=example</basedn>")
new = new.replace("<groupattribute>memberOf</groupattribute>",
                  "<groupattribute>businessCategory</groupattribute>")
assert new.count("<enabled>true</enabled>") == 2 and "<port>%s</port>" % port in new
open(path, "w").write(text.replace(block, new))
PYEOF
}

# Seconds from the start of the daemon to its listening line, the start-up
# prefill included when LDAP is on: starts the daemon as start_daemon does.
ldap_timed_start() {
    local begin end
    begin=$(date +%s.%N)
    start_daemon "$@"
    end=$(date +%s.%N)
    STARTUP=$(awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.3f", e - b }')
}

ldap_runs() {
    local url="http://127.0.0.1:$OPORT/c/1024" i
    echo "== LDAP: 1 KiB hits with directory logins and without a login, keep-alive (-b $CACHE_BUFFERS)"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body login "requests/s" "MB/s" "cpu us/r" errors
    SLAPD_PID=
    ldap_slapd "$WORK/slapd" 20000 1000
    ldap_conf "$SLAPD_PORT" "$WORK/ldap.xml"
    : > "$WORK/logins"
    for i in $(seq 1000); do
        echo "Proxy-Authorization: Basic $(printf 'bench%d:pw%d' "$i" "$i" | base64 -w0)" >> "$WORK/logins"
    done

    # Warm: one user, whose DN and password the proxy holds.
    CONF=$WORK/ldap.xml start_daemon ldap-warm -b "$CACHE_BUFFERS"
    cache_warm "$url" --proxy-user bench1:pw1
    AUTHORIZATION=$(head -1 "$WORK/logins") cache_wrk_proxied ldap-warm warm "$url" 1KiB
    stop_daemon

    # Fresh: the 1,000 users in turn, no password cache, so every request
    # binds.
    CONF=$WORK/ldap.xml start_daemon ldap-fresh -b "$CACHE_BUFFERS" -P 0:0
    cache_warm "$url" --proxy-user bench1:pw1
    AUTHORIZATION_FILE=$WORK/logins cache_wrk_proxied ldap-fresh fresh "$url" 1KiB
    stop_daemon

    cache_conf 0 "$WORK/plain.xml"
    CONF=$WORK/plain.xml start_daemon ldap-plain -b "$CACHE_BUFFERS"
    cache_warm "$url"
    cache_wrk_proxied ldap-plain none "$url" 1KiB
    stop_daemon
    ldap_slapd_stop

    echo "hits with a warm directory login/without a login: $(ratio "${RPS[ldap-warm]:--}" "${RPS[ldap-plain]:--}") (goal: at least 0.9)"
    echo "hits with a fresh directory login (a bind each)/without a login: $(ratio "${RPS[ldap-fresh]:--}" "${RPS[ldap-plain]:--}")"
    echo "processor time per hit: ${CPU[ldap-warm]:--} us warm, ${CPU[ldap-fresh]:--} us fresh, ${CPU[ldap-plain]:--} us without a login"
    ldap_pam_runs
    ldap_refresh_cost
}

# A PAM user, whom the directory does not know, with the "ldap" section on
# and with it off: each request carries bench's cached Basic login.
ldap_pam_runs() {
    local url="http://127.0.0.1:$OPORT/c/1024" auth="Proxy-Authorization: Basic YmVuY2g6YmVuY2g="
    echo "== LDAP: 1 KiB hits of a PAM user with the ldap section on and off, keep-alive (-b $CACHE_BUFFERS)"
    if [ "$(id -u)" != 0 ]; then
        echo "PAM user run skipped: writing /etc/pam.d needs root"
        return
    fi
    pam_service
    printf '%-7s %-9s %12s %10s %9s  %s\n' body login "requests/s" "MB/s" "cpu us/r" errors
    SLAPD_PID=
    ldap_slapd "$WORK/slapd-pam" 20000 1000
    ldap_conf "$SLAPD_PORT" "$WORK/ldap-pam.xml"
    CONF=$WORK/ldap-pam.xml start_daemon ldap-pam -b "$CACHE_BUFFERS" -x "$PAM_NAME"
    cache_warm "$url" --proxy-user bench:bench
    AUTHORIZATION=$auth cache_wrk_proxied ldap-pam-on pam-ldap "$url" 1KiB
    echo "directory searches for the PAM user: $(grep -c 'SRCH .*(uid=bench))' "$WORK/slapd-pam/slapd.log")"
    stop_daemon
    ldap_slapd_stop

    login_conf "$WORK/login.xml"
    CONF=$WORK/login.xml start_daemon ldap-pam-off -b "$CACHE_BUFFERS" -x "$PAM_NAME"
    cache_warm "$url" --proxy-user bench:bench
    AUTHORIZATION=$auth cache_wrk_proxied ldap-pam-off pam "$url" 1KiB
    stop_daemon

    echo "hits of a PAM user with LDAP on/with LDAP off: $(ratio "${RPS[ldap-pam-on]:--}" "${RPS[ldap-pam-off]:--}") (goal: at least 0.8)"
    echo "processor time per hit: ${CPU[ldap-pam-on]:--} us with LDAP on, ${CPU[ldap-pam-off]:--} us with it off"
}

# The kept 10-second refresh against 10,000 persons: the start-up with the
# prefill against the same start-up with LDAP off gives the time of one
# refresh; with -P 8111:1 it is due again at every 10-second tick, while
# the timer thread holds the timer lock.
ldap_refresh_cost() {
    local on off refresh searches
    echo "== LDAP: the directory refresh over 10,000 persons (-P 8111:1)"
    SLAPD_PID=
    ldap_slapd "$WORK/slapd-10k" 20000 10000
    ldap_conf "$SLAPD_PORT" "$WORK/ldap-10k.xml"
    cache_conf 0 "$WORK/plain.xml"
    CONF=$WORK/plain.xml ldap_timed_start refresh-off -b "$CACHE_BUFFERS" -P 8111:1
    off=$STARTUP
    stop_daemon
    CONF=$WORK/ldap-10k.xml ldap_timed_start refresh-on -b "$CACHE_BUFFERS" -P 8111:1
    on=$STARTUP
    grep -o 'ldap: cache: entries returned \[[0-9]*\] refreshed \[[0-9]*\]' \
        "$DAEMON_DIR/var/tallowfen.log" | head -1 | sed 's/^/  start-up: /'
    # Two ticks at least: each repeats the search.
    sleep 21
    searches=$(grep -c 'ldap: cache: entries returned' "$DAEMON_DIR/var/tallowfen.log")
    stop_daemon
    ldap_slapd_stop
    refresh=$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f", a - b }')
    echo "start-up: ${on} s with the prefill, ${off} s without; one refresh: ${refresh} s"
    echo "share of each 10-s tick: $(awk -v r="$refresh" 'BEGIN { printf "%.1f%%", r * 10 }');" \
        "refreshes in 21 s after start-up: $((searches - 1))"
    echo "every other timer (limits_reset's 1-s tick among them) waits behind a refresh, so" \
        "it runs up to ${refresh} s late on every tick"
}

# ----------------------------------------------------------------- NTLM runs

# Handshakes or plain requests, each on a new connection, from CONNECTIONS
# threads for DURATION seconds through the proxy on port $2 for URL $3;
# $1 is "ntlm" (type 1, the 407 challenge, type 3 of bob:secret, the
# answer) or "plain" (one request). Prints completed exchanges per second
# and the failures.
ntlm_client() {
    "$PY" - "$1" "$2" "$3" "$DURATION" "$CONNECTIONS" "$SRC/tests/peers" <<'PYEOF'
import base64, socket, struct, sys, threading, time
mode, port, url, duration, count, peers = sys.argv[1:7]
sys.dont_write_bytecode = True
sys.path.insert(0, peers)
from ntlm_peer import nt_response  # noqa: E402

TYPE1 = "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="

def type3(user, domain, password):
    fields = [b"\0" * 24, nt_response(password), domain.encode("utf-16-le"),
              user.encode("utf-16-le"), b"", b""]
    head, payload, at = b"NTLMSSP\0" + struct.pack("<I", 3), b"", 64
    for data in fields:
        head += struct.pack("<HHI", len(data), len(data), at + len(payload))
        payload += data
    return "NTLM " + base64.b64encode(head + struct.pack("<I", 0x00008201) + payload).decode()

TYPE3 = type3("bob", "EXAMPLE", "secret")
host = url.split("/")[2]

def request(line):
    auth = "Proxy-Authorization: %s\r\n" % line if line else ""
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%sProxy-Connection: keep-alive\r\n\r\n"
            % (url, host, auth)).encode()

def status_of(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, b""
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, b""
        rest += chunk
    return int(head.split(b" ")[1]), rest[length:]

done, failed = [0], [0]
lock = threading.Lock()
end = time.time() + float(duration)

def exchange():
    with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as sock:
        if mode == "plain":
            sock.sendall(request(None))
            return status_of(sock, b"")[0] == 200
        sock.sendall(request(TYPE1))
        status, pending = status_of(sock, b"")
        if status != 407:
            return False
        sock.sendall(request(TYPE3))
        return status_of(sock, pending)[0] == 200

def worker():
    while time.time() < end:
        try:
            ok = exchange()
        except OSError:
            ok = False
        with lock:
            done[0] += ok
            failed[0] += not ok

threads = [threading.Thread(target=worker) for _ in range(int(count))]
start = time.time()
for t in threads:
    t.start()
for t in threads:
    t.join()
print("%.1f %d" % (done[0] / (time.time() - start), failed[0]))
PYEOF
}

# Inside a network namespace of its own (the script runs itself again
# under unshare -mn, with a private /etc/hosts naming the service's host
# 127.0.0.1), so that the service's fixed port 8080 is free: NTLM
# handshakes through tests/peers/authsvc.py against plain requests, both
# on a new connection each, both by the same client.
ntlm_runs() {
    local url="http://127.0.0.1:$OPORT/c/1024" host ntlm plain rate failed
    if [ "${TALLOWFEN_NETNS:-}" != 1 ]; then
        echo "== NTLM: handshakes through the outside authentication service against plain requests"
        if ! unshare -mn true 2>/dev/null; then
            echo "NTLM run skipped: it needs a network namespace of its own (root)"
            return
        fi
        host=$(sed -n 's/^TALLOWFEN_AUTHSERVICE_HOST:STRING=//p' "$BUILD/CMakeCache.txt")
        printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "${host:-tallowfen-authservice}" > "$WORK/hosts"
        unshare -mn --propagation private sh -c \
            'ip link set lo up && mount --bind "$1" /etc/hosts && shift && exec "$@"' ntlm \
            "$WORK/hosts" env TALLOWFEN_NETNS=1 CACHE=0 FTP=0 RELAY=0 PREFETCH=0 LOGIN=0 LDAP=0 \
            FILTERS=0 LIMITS=0 SCANLET=0 CLAMAV=0 EDIT=0 NTLM=1 \
            DURATION="$DURATION" CONNECTIONS="$CONNECTIONS" CACHE_BUFFERS="$CACHE_BUFFERS" \
            DAEMON="$DAEMON" "$0" "$BUILD"
        return
    fi
    "$PY" "$SRC/tests/peers/authsvc.py" "$WORK/authsvc.jsonl" 8080 > "$WORK/authsvc.out" &
    AUTHSVC_PID=$!
    for _ in $(seq 100); do grep -q ready "$WORK/authsvc.out" 2>/dev/null && break; sleep 0.1; done
    login_conf "$WORK/ntlm.xml"
    sed -i '0,/<ntlm>false<\/ntlm>/s//<ntlm>true<\/ntlm>/' "$WORK/ntlm.xml"
    CONF=$WORK/ntlm.xml start_daemon ntlm -b "$CACHE_BUFFERS"
    cache_warm "$url" --proxy-ntlm -U bob:secret
    read -r ntlm failed < <(ntlm_client ntlm "$PPORT" "$url")
    echo "NTLM handshakes (two round trips to the service each): ${ntlm}/s, ${failed} failed"
    stop_daemon
    cache_conf 0 "$WORK/plain.xml"
    CONF=$WORK/plain.xml start_daemon ntlm-plain -b "$CACHE_BUFFERS"
    cache_warm "$url"
    read -r plain failed < <(ntlm_client plain "$PPORT" "$url")
    echo "plain requests (1 KiB hits): ${plain}/s, ${failed} failed"
    stop_daemon
    kill "$AUTHSVC_PID" 2>/dev/null && wait "$AUTHSVC_PID" 2>/dev/null
    AUTHSVC_PID=
    echo "NTLM handshakes/plain requests: $(ratio "$ntlm" "$plain")"
}

# --------------------------------------------------------------- filter runs

# The memory-only configuration of the cache runs in $2 with an enabled
# general rule holding bodies up to 1M, 20 URL filter deny rules and 10
# keyword rules; both filters switched on when $1 is "on".
filters_conf() {
    cache_conf 0 "$2"
    $PY - "$2" "$1" <<'PYEOF' || { echo "the filter sections are not in the configuration" >&2; exit 1; }
import re, sys
path, mode = sys.argv[1], sys.argv[2]
text = open(path).read()
switch = "true" if mode == "on" else "false"
general = re.search(r"<general>.*?</general>", text, re.S)
block = re.sub(r"<rule>\s*<enabled>false</enabled>", "<rule><enabled>true</enabled>",
               general.group(0), count=1)
block = re.sub(r"<maxdbuffer>[^<]*</maxdbuffer>", "<maxdbuffer>1M</maxdbuffer>", block, count=1)
text = text[:general.start()] + block + text[general.end():]
head = "<enabled>true</enabled><comment>bench</comment><groups></groups><profiles></profiles>"
deny = "".join("<deny>%s<host>^ads%d\\.example\\.net$</host><path>^/banner%d/</path>"
               "<addresses></addresses><page></page></deny>" % (head, i, i) for i in range(20))
url = ("<url-filtering><enabled>%s</enabled><policy>deny-first</policy><page></page>%s"
       "</url-filtering>" % (switch, deny))
rules = "".join("<rule>%s<mimetype>^text/</mimetype><keyword>absentword%d</keyword>"
                "<score>1</score></rule>" % (head, i) for i in range(10))
keywords = ("<keywords-filtering><enabled>%s</enabled><threshold>100</threshold><page></page>%s"
            "</keywords-filtering>" % (switch, rules))
for name, new in (("url-filtering", url), ("keywords-filtering", keywords)):
    text, n = re.subn(r"<%s>.*?</%s>" % (name, name), lambda m: new, text, count=1, flags=re.S)
    if n != 1:
        sys.exit(1)
if "<maxdbuffer>1M</maxdbuffer>" not in text:
    sys.exit(1)
open(path, "w").write(text)
PYEOF
}

# One filter set-up: $1 is "on" or "off".
filters_setup() {
    local mode=$1 conf=$WORK/filters-$1.xml url="http://127.0.0.1:$OPORT/c/1024"
    filters_conf "$mode" "$conf"
    CONF=$conf start_daemon "filters-$mode" -b "$CACHE_BUFFERS"
    cache_warm "$url"
    cache_wrk_proxied "filters-$mode" "$mode" "$url" 1K
    stop_daemon
}

filter_runs() {
    echo "== filters: /c/1024 through the proxy, hits, keep-alive (-b $CACHE_BUFFERS)"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body filters "requests/s" "MB/s" "cpu us/r" errors
    filters_setup on
    filters_setup off
    cache_wrk_direct filters-direct "http://127.0.0.1:$OPORT/c/1024" 1K
    echo "hits/direct, filters on:  $(ratio "${RPS[filters-on]:--}" "${RPS[filters-direct]:--}")"
    echo "hits/direct, filters off: $(ratio "${RPS[filters-off]:--}" "${RPS[filters-direct]:--}")"
    echo "filters on/off (requests/s): $(ratio "${RPS[filters-on]:--}" "${RPS[filters-off]:--}")"
}

# ---------------------------------------------------------------- limits runs

# The memory-only configuration of the cache runs in $2, its limits block
# replaced by 10 counting rules that match every request (quotas far above
# the run's traffic, rate 0), the section on when $1 is "on".
limits_conf() {
    local enabled=false rules="" k
    [ "$1" = on ] && enabled=true
    cache_conf 0 "$2"
    for k in $(seq 10); do
        rules+="<rule><enabled>true</enabled><comment>bench $k</comment><groups></groups>"
        rules+="<profiles></profiles><type>quota</type><page></page>"
        rules+="<months active=\"false\">0,11</months><days active=\"false\">1,31</days>"
        rules+="<weekdays active=\"false\">0,6</weekdays><hours active=\"false\">0,23</hours>"
        rules+="<minutes active=\"false\">0,59</minutes><download>4000M</download>"
        rules+="<upload>4000M</upload><requests>4000000000</requests><rate>0</rate>"
        rules+="<window>span</window><flags></flags></rule>"
    done
    $PY - "$2" "<limits><enabled>$enabled</enabled>$rules</limits>" <<'PY' ||
import re, sys
path, block = sys.argv[1], sys.argv[2]
with open(path) as f:
    text = f.read()
text, n = re.subn(r"<limits>.*?</limits>", lambda m: block, text, count=1, flags=re.S)
if n != 1:
    sys.exit(1)
with open(path, "w") as f:
    f.write(text)
PY
        { echo "the limits block is not in the configuration" >&2; exit 1; }
}

# One limits set-up: $1 is "on" or "off".
limits_setup() {
    local mode=$1 conf=$WORK/limits-$1.xml size label url
    limits_conf "$mode" "$conf"
    CONF=$conf start_daemon "limits-$mode" -b "$CACHE_BUFFERS"
    for size in 1024 10485760; do
        label=$(size_label "$size")
        url="http://127.0.0.1:$OPORT/c/$size"
        cache_warm "$url"
        CONNECTIONS=64 cache_wrk_proxied "limits-$mode-$label" "$mode" "$url" "$label"
    done
    stop_daemon
}

limits_runs() {
    echo "== limits: 10 counting rules (quotas, rate 0), hits from memory, keep-alive, 64 connections"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body limits "requests/s" "MB/s" "cpu us/r" errors
    limits_setup on
    limits_setup off
    echo "limits on/off, 1KiB hits/s (goal >= 0.9): $(ratio "${RPS[limits-on-1KiB]:--}" \
        "${RPS[limits-off-1KiB]:--}"); cpu per hit on ${CPU[limits-on-1KiB]:--} us," \
        "off ${CPU[limits-off-1KiB]:--} us"
    echo "limits on/off, 10MiB hits/s (goal >= 0.95): $(ratio "${RPS[limits-on-10MiB]:--}" \
        "${RPS[limits-off-10MiB]:--}")"
}

# ---------------------------------------------------------------- edit runs

EDIT_HOST=http://tallowfen.proxy

# The memory-only configuration of the cache runs in $1 with url-filtering
# on and 1,000 deny rules that match nothing.
edit_conf() {
    cache_conf 0 "$1"
    $PY - "$1" <<'PYEOF' || { echo "the url-filtering block is not in the configuration" >&2; exit 1; }
import re, sys
path = sys.argv[1]
text = open(path).read()
head = "<enabled>true</enabled><comment>bench</comment><groups></groups><profiles></profiles>"
deny = "".join("<deny>%s<host>^ads%d\\.example\\.net$</host><path>^/banner%d/</path>"
               "<addresses></addresses><page></page></deny>" % (head, i, i) for i in range(1000))
url = ("<url-filtering><enabled>true</enabled><policy>deny-first</policy><page></page>%s"
       "</url-filtering>" % deny)
text, n = re.subn(r"<url-filtering>.*?</url-filtering>", lambda m: url, text, count=1, flags=re.S)
if n != 1:
    sys.exit(1)
open(path, "w").write(text)
PYEOF
}

# The form that edits the url-filtering item $1 (its comment changes).
edit_form() {
    printf 'section=url-filtering&subsection=deny&action=edit&id=%s&F0=true&F1=edited-%s' "$1" "$RANDOM"
    printf '&F2=&F3=&F4=%%5Eads0%%5C.example%%5C.net%%24&F5=%%5E%%2Fbanner0%%2F&F6=&F7='
}

# Posts one edit; prints curl's total time in seconds.
edit_post() {
    curl -s -o /dev/null -w '%{time_total}' -x "127.0.0.1:$PPORT" -e "$EDIT_HOST/" \
        --data "$(edit_form "$1")" "$EDIT_HOST/config"
}

# wrk through the proxy with --latency; stores RPS[$1] and P99[$1].
edit_wrk() {
    local key=$1 url=$2 rps mbs count errors
    read -r rps mbs count errors < <(TARGET_URL=$url CONNECTION=keep-alive \
        run_wrk --latency -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
    RPS[$key]=$rps
    P99[$key]=$(awk '$1 == "99%" { print $2 }' "$WORK/last.wrk")
    printf '%-14s %12s %10s  %s\n' "$key" "$rps" "${P99[$key]:--}" "$errors"
}

edit_runs() {
    local conf=$WORK/edit.xml url="http://127.0.0.1:$OPORT/c/1024" id
    declare -gA P99
    echo "== edit: 1 KiB hits from memory, keep-alive, alone and with a /config edit every 100 ms"
    edit_conf "$conf"
    CONF=$conf start_daemon edit -b "$CACHE_BUFFERS"
    cache_warm "$url"
    id=$(curl -s -x "127.0.0.1:$PPORT" -e "$EDIT_HOST/" "$EDIT_HOST/config?section=url-filtering" |
        grep -o 'subsection=deny[^"]*id=[0-9]*\|id=[0-9]*[^"]*subsection=deny' | head -1 |
        grep -o 'id=[0-9]*' | cut -d= -f2)
    [ -n "$id" ] || { echo "  no url-filtering item id found on the /config page"; id=0; }
    printf '%-14s %12s %10s  %s\n' run "requests/s" p99 errors
    edit_wrk edit-alone "$url"
    ( while :; do edit_post "$id" > /dev/null; sleep 0.1; done ) &
    EDIT_PID=$!
    edit_wrk edit-loop "$url"
    kill "$EDIT_PID" 2>/dev/null && wait "$EDIT_PID" 2>/dev/null
    EDIT_PID=
    echo "hits/s with the edit loop / without (goal >= 0.9): $(ratio "${RPS[edit-loop]:--}" \
        "${RPS[edit-alone]:--}"); p99 with ${P99[edit-loop]:--}, without ${P99[edit-alone]:--}"
    echo "time of one edit (item $id of 1,000): $(edit_post "$id") s"
    stop_daemon
}

# --------------------------------------------------------------- page runs

# Stores about $1 new 1 KiB objects under /c/ (URLs tagged $2): each wrk
# thread stops after its share, and wrk (whose run lasts its -d whatever
# its threads do) is ended once the access log holds them all.
pages_fill() {
    local per=$(($1 / THREADS)) want=$(($(access_lines 2>/dev/null) + $1)) pid
    TARGET_URL="http://127.0.0.1:$OPORT/c/1024" CONNECTION=keep-alive UNIQUE=1 \
        UNIQUE_TAG=$2 LIMIT=$per wrk --timeout 60s -t "$THREADS" -c "$CONNECTIONS" -d 600s \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/" > /dev/null 2>&1 &
    pid=$!
    while [ "$(access_lines 2>/dev/null)" -lt "$want" ] && kill -0 "$pid" 2>/dev/null; do
        sleep 0.2
    done
    sleep 0.5
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# The "/cache" listing that matches nothing, with bounds ten minutes
# either side of now.
pages_cache_url() {
    local bounds
    bounds=$($PY - <<'PYEOF'
import datetime
now = datetime.datetime.now()
out = []
for prefix, minutes in (("ma", -10), ("mb", 10), ("aa", -10), ("ab", 10)):
    t = now + datetime.timedelta(minutes=minutes)
    out.append("%smonth=%s&%sday=%d&%syear=%d&%shour=%d&%sminute=%d"
               % (prefix, t.strftime("%B"), prefix, t.day, prefix, t.year,
                  prefix, t.hour, prefix, t.minute))
print("&".join(out))
PYEOF
)
    echo "$EDIT_HOST/cache?show=yes&pattern=nomatch&$bounds"
}

# Fetches page $1 (with the interface's Referer); prints curl's total time.
pages_get() {
    curl -s -o /dev/null -w '%{time_total}' -x "127.0.0.1:$PPORT" -e "$EDIT_HOST/" "$1"
}

# The fastest of five fetches of page $1, in seconds.
pages_time() {
    local i best=
    for i in 1 2 3 4 5; do
        best=$(awk -v t="$(pages_get "$1")" -v b="$best" 'BEGIN {
            if (b == "" || t < b) print t; else print b }')
    done
    echo "$best"
}

# Objects the daemon's store holds, from the "/cache" page.
pages_objects() {
    curl -s -x "127.0.0.1:$PPORT" "$EDIT_HOST/cache" |
        grep -o 'Disk cache [^<]*</td><td>[0-9]* entries' | grep -o '[0-9]* entries' | head -1
}

# Starts a loop fetching page $1 every 200 ms.
pages_loop() {
    ( while :; do pages_get "$1" > /dev/null; sleep 0.2; done ) &
    PAGES_PID=$!
}

pages_loop_stop() {
    kill "$PAGES_PID" 2>/dev/null && wait "$PAGES_PID" 2>/dev/null
    PAGES_PID=
}

page_runs() {
    local conf=$WORK/pages.xml url="http://127.0.0.1:$OPORT/c/1024" small large page
    declare -gA P99
    echo "== pages: the /cache walk at 10,000 and 100,000 objects; 1 KiB hits with page loops"
    cache_conf 1024M "$conf"
    CONF=$conf start_daemon pages -b "$CACHE_BUFFERS"
    pages_fill 10000 a
    page=$(pages_cache_url)
    small=$(pages_time "$page")
    echo "/cache page with $(pages_objects): $small s"
    pages_fill 90000 b
    page=$(pages_cache_url)
    large=$(pages_time "$page")
    echo "/cache page with $(pages_objects): $large s"
    echo "page time 100,000/10,000 (goal <= 12): $(ratio "$large" "$small")"
    cache_warm "$url"
    printf '%-14s %12s %10s  %s\n' run "requests/s" p99 errors
    edit_wrk pages-alone "$url"
    pages_loop "$page"
    edit_wrk pages-cache "$url"
    pages_loop_stop
    pages_loop "$EDIT_HOST/connections"
    edit_wrk pages-conns "$url"
    pages_loop_stop
    echo "hits/s with the /cache loop / without (goal >= 0.75): $(ratio "${RPS[pages-cache]:--}" \
        "${RPS[pages-alone]:--}"); p99 with ${P99[pages-cache]:--}, without ${P99[pages-alone]:--}"
    echo "hits/s with the /connections loop / without (goal >= 0.95): $(ratio \
        "${RPS[pages-conns]:--}" "${RPS[pages-alone]:--}"); p99 with ${P99[pages-conns]:--}"
    stop_daemon
}

# ---------------------------------------------------------------- sync runs

# One set-up of the measured daemon ($1: "slave" or "alone"; the arguments
# after it are added): hits/s and p99 while the master's loop edits.
sync_setup() {
    local setup=$1 url="http://127.0.0.1:$OPORT/c/1024" before
    shift
    cache_conf 0 "$WORK/sync-$setup.xml"
    CONF=$WORK/sync-$setup.xml start_daemon "sync-$setup" -b "$CACHE_BUFFERS" "$@"
    cache_warm "$url"
    before=$(grep -c "synchronized local configuration file" "$DAEMON_DIR/var/tallowfen.log")
    ( while :; do
          curl -s -o /dev/null -x "127.0.0.1:$MPORT" -e "$EDIT_HOST/" \
              --data "$(edit_form "$SYNC_ID")" "$EDIT_HOST/config"
          sleep 1
      done ) &
    EDIT_PID=$!
    edit_wrk "sync-$setup" "$url"
    kill "$EDIT_PID" 2>/dev/null && wait "$EDIT_PID" 2>/dev/null
    EDIT_PID=
    SYNCED[$setup]=$(( $(grep -c "synchronized local configuration file" \
        "$DAEMON_DIR/var/tallowfen.log") - before ))
    stop_daemon
}

sync_runs() {
    local conf=$WORK/sync-master.xml
    declare -gA P99 SYNCED
    echo "== sync: 1 KiB hits from memory, keep-alive, as a slave syncing every second and alone"
    edit_conf "$conf"
    CONF=$conf start_daemon sync-master
    MASTER_PID=$DAEMON_PID
    MPORT=$PPORT
    DAEMON_PID=
    SYNC_ID=$(curl -s -x "127.0.0.1:$MPORT" -e "$EDIT_HOST/" "$EDIT_HOST/config?section=url-filtering" |
        grep -o 'subsection=deny[^"]*id=[0-9]*\|id=[0-9]*[^"]*subsection=deny' | head -1 |
        grep -o 'id=[0-9]*' | cut -d= -f2)
    [ -n "$SYNC_ID" ] || { echo "  no url-filtering item id found on the master's /config page"; SYNC_ID=0; }
    printf '%-14s %12s %10s  %s\n' run "requests/s" p99 errors
    sync_setup slave -M "127.0.0.1:$MPORT" -I 1
    sync_setup alone
    kill -TERM "$MASTER_PID" 2>/dev/null && wait "$MASTER_PID" 2>/dev/null
    MASTER_PID=
    echo "hits/s with syncs / without (goal >= 0.9): $(ratio "${RPS[sync-slave]:--}" \
        "${RPS[sync-alone]:--}"); p99 with ${P99[sync-slave]:--}, without ${P99[sync-alone]:--}"
    echo "slave's \"synchronized local configuration file\" lines during its run: ${SYNCED[slave]}" \
        "(over ${DURATION} s)"
}

# ------------------------------------------------------------- scanlet runs

# The bundled configuration in $2: general rule on with maxdbuffer 10M,
# and the scanlet section and its rule on when $1 is "on".
scanlet_conf() {
    sed -e '/<general>/,/<\/general>/s|<enabled>false</enabled>|<enabled>true</enabled>|' \
        -e '/<general>/,/<\/general>/s|<maxdbuffer>1M</maxdbuffer>|<maxdbuffer>10M</maxdbuffer>|' \
        "$SRC/conf/tallowfen.xml" > "$2"
    [ "$1" = on ] && sed -i '/<scanlet>/,/<\/scanlet>/s|<enabled>false</enabled>|<enabled>true</enabled>|' "$2"
    grep -q "<maxdbuffer>10M</maxdbuffer>" "$2" ||
        { echo "the general rule's maxdbuffer is not in the configuration" >&2; exit 1; }
}

# Starts the stand-in on port $1, recording into $WORK/fprotd-$1.jsonl.
scanlet_standin() {
    "$PY" "$SRC/tests/peers/fprotd.py" "$WORK/fprotd-$1.jsonl" "$1" > "$WORK/fprotd-$1.out" &
    SCANLET_PID=$!
    for _ in $(seq 50); do grep -q ready "$WORK/fprotd-$1.out" 2>/dev/null && break; sleep 0.1; done
}

scanlet_standin_stop() {
    [ -n "$SCANLET_PID" ] && kill "$SCANLET_PID" 2>/dev/null && wait "$SCANLET_PID" 2>/dev/null
    SCANLET_PID=
}

# One set-up: $1 the name, $2 "on" or "off", $3 the stand-in's port (none
# for off).
scanlet_setup() {
    local name=$1 mode=$2 port=${3:-} conf=$WORK/scanlet-$1.xml before=0 after=0
    scanlet_conf "$mode" "$conf"
    [ -n "$port" ] && scanlet_standin "$port"
    CONF=$conf start_daemon "scanlet-$name" -m "$BUILD/modules/"
    grep -q "module: loaded" "$DAEMON_DIR/var/tallowfen.log" ||
        echo "  warning: the plug-in was not loaded (build the scanlet target)"
    curl -s -o /dev/null -x "127.0.0.1:$PPORT" "http://127.0.0.1:$OPORT/65536"
    [ -n "$port" ] && before=$(cat "$WORK/fprotd-$port.jsonl" 2>/dev/null | wc -l)
    cache_wrk_proxied "scanlet-$name" "$name" "http://127.0.0.1:$OPORT/65536" 64KiB
    if [ -n "$port" ]; then
        after=$(cat "$WORK/fprotd-$port.jsonl" 2>/dev/null | wc -l)
        SCANS[$name]=$(awk -v n=$((after - before)) -v d="$DURATION" 'BEGIN { printf "%.1f", n / d }')
        echo "  stand-in on $port: ${SCANS[$name]} requests/s"
    fi
    stop_daemon
    scanlet_standin_stop
}

declare -A SCANS
scanlet_runs() {
    echo "== scanlet: 64 KiB uncached through the proxy, keep-alive"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body scan "requests/s" "MB/s" "cpu us/r" errors
    scanlet_setup off off
    scanlet_setup 10200 on 10200
    scanlet_setup 10204 on 10204
    echo "scanlet on/off, b/a (requests/s): $(ratio "${RPS[scanlet-10200]:--}" "${RPS[scanlet-off]:--}")"
    echo "fourth port refused first, c/b (requests/s): $(ratio "${RPS[scanlet-10204]:--}" "${RPS[scanlet-10200]:--}")"
}

# -------------------------------------------------------------- ClamAV runs

# Starts clamd as the end-to-end test does; sets CLAMD_PID, CLAMD_PORT and
# CLAMD_LOG.
clamav_clamd() {
    local info
    info=$("$PY" - "$SRC/tests/e2e" "$WORK" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import e2e_support
clamd = e2e_support.Clamd(sys.argv[2])
print(clamd.proc.pid, clamd.port, clamd.logfile)
PY
) || { echo "clamd did not start (scripts/install-deps)" >&2; exit 1; }
    read -r CLAMD_PID CLAMD_PORT CLAMD_LOG <<< "$info"
}

# Streams clamd's log shows scanned.
clamav_scans() {
    grep -c "stream(" "$CLAMD_LOG" 2>/dev/null || true
}

# The bundled configuration in $2: general rule on (maxdbuffer 1M), and the
# clamav section and its rule on, at clamd's port, when $1 is "on".
clamav_conf() {
    sed -e '/<general>/,/<\/general>/s|<enabled>false</enabled>|<enabled>true</enabled>|' \
        "$SRC/conf/tallowfen.xml" > "$2"
    [ "$1" = on ] && sed -i -e '/<clamav>/,/<\/clamav>/s|<enabled>false</enabled>|<enabled>true</enabled>|' \
        -e "/<clamav>/,/<\/clamav>/s|<port>[0-9]*</port>|<port>$CLAMD_PORT</port>|" "$2"
    grep -q "<maxdbuffer>1M</maxdbuffer>" "$2" ||
        { echo "the general rule's maxdbuffer is not in the configuration" >&2; exit 1; }
}

# One set-up: $1 "on" or "off".
clamav_setup() {
    local mode=$1 conf=$WORK/clamav-$1.xml before after url="http://127.0.0.1:$OPORT/102400"
    clamav_conf "$mode" "$conf"
    CONF=$conf start_daemon "clamav-$mode"
    curl -s -o /dev/null -x "127.0.0.1:$PPORT" "$url"
    before=$(clamav_scans)
    cache_wrk_proxied "clamav-$mode" "$mode" "$url" 100KiB
    after=$(clamav_scans)
    echo "  clamd scanned $((after - before)) streams"
    stop_daemon
}

clamav_runs() {
    echo "== clamav: 100 KiB uncached through the proxy, keep-alive"
    printf '%-7s %-9s %12s %10s %9s  %s\n' body clamav "requests/s" "MB/s" "cpu us/r" errors
    clamav_clamd
    clamav_setup on
    clamav_setup off
    kill "$CLAMD_PID" 2>/dev/null
    CLAMD_PID=
    echo "clamav on/off (requests/s): $(ratio "${RPS[clamav-on]:--}" "${RPS[clamav-off]:--}")"
}

# ---------------------------------------------------------------- flood runs

FLOOD_KINDS="counter permuted"
# Each flood connection waits this long before each request.
FLOOD_DELAY_MS=10
# The flood starts this many seconds before the hit run and ends as many
# after it.
FLOOD_MARGIN=1
# The query numbers of round R start at R times this (bench/proxy.lua
# keeps a thread's numbers within 10,000,000 of its own start).
FLOOD_ROUND_SPAN=1000000000

# Starts the flood of kind $1 (bench/proxy.lua QUERY) for round $2 in the
# background (FLOOD_PID); its line goes to flood.line, its output to
# flood.wrk.
flood_start() {
    local kind=$1 r=$2 conns=$CONNECTIONS delay=
    if [ "$FLOOD_RATE" -gt 0 ]; then
        conns=$((FLOOD_RATE * FLOOD_DELAY_MS / 1000))
        [ "$conns" -lt "$THREADS" ] && conns=$THREADS
        delay=$FLOOD_DELAY_MS
    fi
    TARGET_URL="http://127.0.0.1:$OPORT/c/1024" CONNECTION=keep-alive QUERY=$kind \
        QUERY_BASE=$((r * FLOOD_ROUND_SPAN)) DELAY_MS=$delay WRK_OUT=$WORK/flood.wrk \
        run_wrk -t "$THREADS" -c "$conns" -d "$((DURATION + 2 * FLOOD_MARGIN))s" \
        -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/" > "$WORK/flood.line" &
    FLOOD_PID=$!
}

# One hit run (wrk --latency through the proxy, CONNECTIONS connections):
# stores RPS and P99 of "flood-$1", prints the line labelled $2.
flood_hits() {
    local key=flood-$1 label=$2 rps mbs count errors p50 p99 logged
    logged=$(log_lines)
    read -r rps mbs count errors < <(TARGET_URL="http://127.0.0.1:$OPORT/c/1024" \
        CONNECTION=keep-alive run_wrk --latency -t "$THREADS" -c "$CONNECTIONS" \
        -d "${DURATION}s" -s "$SRC/bench/proxy.lua" "http://127.0.0.1:$PPORT/")
    read -r p50 p99 < <(wrk_percentiles)
    RPS[$key]=$rps
    P99[$key]=$p99
    printf '%-20s %12s %9s %9s  %s%s\n' "$label" "$rps" "$p50" "$p99" "$errors" \
        "$(cleanings_note "$logged")"
}

# Round $3 of set-up $1's pair for flood kind $2: the hits alone, then
# during the flood; stores the flood's rate as RPS["flood-$1-$2-flood@$3"]
# and during/alone of the hits as FLOOD_SHARE["$1-$2@$3"].
flood_pair() {
    local setup=$1 kind=$2 r=$3 before rps mbs count errors
    cache_settle "flood-$setup" "flood-$setup-$kind@$r"
    flood_hits "$setup-$kind-alone@$r" "hits alone"
    before=$(access_lines)
    flood_start "$kind" "$r"
    sleep "$FLOOD_MARGIN"
    flood_hits "$setup-$kind-during@$r" "hits, $kind flood"
    wait "$FLOOD_PID"
    FLOOD_PID=
    read -r rps mbs count errors < "$WORK/flood.line"
    RPS[flood-$setup-$kind-flood@$r]=$rps
    FLOOD_SHARE[$setup-$kind@$r]=$(ratio "${RPS[flood-$setup-$kind-during@$r]}" \
        "${RPS[flood-$setup-$kind-alone@$r]}")
    printf '%-20s %12s %9s %9s  %s; log (hits and flood): %s\n' "$kind flood" "$rps" - - \
        "$errors" "$(access_codes "$before")"
}

# The flood runs of one cache set-up: $1 is its name, $2 the store size.
flood_setup() {
    local setup=$1 conf=$WORK/flood-$1.xml r kind kinds
    cache_conf "$2" "$conf"
    CONF=$conf start_daemon "flood-$setup" -b "$CACHE_BUFFERS"
    echo "== flood set-up $setup (store size $2, -b $CACHE_BUFFERS): 1 KiB hits at" \
        "$CONNECTIONS connections, alone and during a flood of misses"
    [ "$SETTLE" = 1 ] && settle_reference "flood-$setup"
    cache_warm "http://127.0.0.1:$OPORT/c/1024"
    printf '%-20s %12s %9s %9s  %s\n' run "requests/s" "p50 ms" "p99 ms" errors
    for r in $(seq "$ROUNDS"); do
        round_note "$r"
        kinds=$FLOOD_KINDS
        [ $((r % 2)) = 0 ] && kinds=$(echo "$FLOOD_KINDS" | tr ' ' '\n' | tac | tr '\n' ' ')
        for kind in $kinds; do
            flood_pair "$setup" "$kind" "$r"
        done
    done
    stop_daemon
    echo
}

# The flood table: per set-up and flood, the medians over the rounds.
flood_report() {
    local setup kind during during_spread share share_spread
    echo "1 KiB hits during a flood of unique cacheable 1 KiB misses / the same hits alone"
    echo "right before (${ROUNDS} round(s); medians, min-max over the rounds):"
    printf '  %-7s %-9s %10s %10s %12s %12s %10s %11s %10s\n' set-up flood "alone/s" "during/s" \
        during/alone min-max "alone p99" "during p99" "flood/s"
    for setup in $SETUPS; do
        for kind in $FLOOD_KINDS; do
            [ -n "${RPS[flood-$setup-$kind-during@1]:-}" ] || continue
            read -r share share_spread < <(round_ratios RPS "flood-$setup-$kind-during" \
                "flood-$setup-$kind-alone")
            printf '  %-7s %-9s %10s %10s %12s %12s %10s %11s %10s\n' "$setup" "$kind" \
                "$(round_median RPS "flood-$setup-$kind-alone")" \
                "$(round_median RPS "flood-$setup-$kind-during")" "$share" "$share_spread" \
                "$(round_median P99 "flood-$setup-$kind-alone")" \
                "$(round_median P99 "flood-$setup-$kind-during")" \
                "$(round_median RPS "flood-$setup-$kind-flood")"
        done
    done
    echo "permuted flood / counter flood, same rate (a table that puts permutations on"
    echo "shared chains makes these low; compare with the spread):"
    printf '  %-7s %16s %12s %20s %12s %14s\n' set-up "hits during" min-max "during/alone" min-max \
        "flood rate"
    for setup in $SETUPS; do
        [ -n "${RPS[flood-$setup-permuted-during@1]:-}" ] || continue
        read -r during during_spread < <(round_ratios RPS "flood-$setup-permuted-during" \
            "flood-$setup-counter-during")
        read -r share share_spread < <(round_ratios FLOOD_SHARE "$setup-permuted" "$setup-counter")
        printf '  %-7s %16s %12s %20s %12s %14s\n' "$setup" "$during" "$during_spread" "$share" \
            "$share_spread" "$(ratio "$(round_median RPS "flood-$setup-permuted-flood")" \
                "$(round_median RPS "flood-$setup-counter-flood")")"
    done
}

flood_runs() {
    declare -gA P99 FLOOD_SHARE
    flood_setup memory 0
    flood_setup disk 256M
    flood_report
}

# ---------------------------------------------------------------- relay runs

relay_runs() {
    run_setup default
    extras
    stop_daemon
    echo
    run_setup b0 -b 0:0
    extras
    stop_daemon

    echo
    echo "ratio proxied/direct (requests/s):"
    printf '  %-18s %10s %10s\n' "" default "-b 0:0"
    for size in $SIZES; do
        label=$(size_label "$size")
        for conn in keep-alive close; do
            line=$(printf '  %-18s' "$label $conn")
            for setup in default b0; do
                line+=$(awk -v p="${RPS[$setup-$label-$conn-proxy]}" \
                    -v d="${RPS[$setup-$label-$conn-direct]}" \
                    'BEGIN { printf " %10.3f", (d > 0) ? p / d : 0 }')
            done
            echo "$line"
        done
    done
}

# The cache runs of one set-up: with BEFORE, the earlier binary's first.
cache_runs() {
    if [ -n "$BEFORE" ]; then
        DAEMON=$BEFORE cache_setup "$1-before" "$2"
        DAEMON=$BEFORE cache_default_buffers "$1-before" "$2"
    fi
    cache_setup "$1" "$2"
    cache_default_buffers "$1" "$2"
}

if [ "$CACHE" = 1 ]; then
    [ -n "$BEFORE" ] && SETUPS="memory-before memory disk-before disk"
    cache_runs memory 0
    cache_runs disk 256M
    cache_report
fi
# The other runs in this order, each asked for by its variable, a blank
# line between two reports.
ran=$CACHE
for mode in PREFETCH:prefetch_runs LOGIN:login_runs LDAP:ldap_runs NTLM:ntlm_runs \
            FILTERS:filter_runs \
            LIMITS:limits_runs SCANLET:scanlet_runs CLAMAV:clamav_runs \
            EDIT:edit_runs PAGES:page_runs SYNC:sync_runs FLOOD:flood_runs \
            RELAY:relay_runs; do
    wanted=${mode%%:*}
    [ "${!wanted}" = 1 ] || continue
    [ "$ran" = 1 ] && echo
    "${mode#*:}"
    ran=1
done
