#!/bin/sh
# Runs libFuzzer targets for a while each, starting from their seeds.
#
#   tests/fuzz/run.sh SECONDS [BUILD_DIR [PREFIX...]]
#
# SECONDS   run time of each target (-max_total_time)
# BUILD_DIR the fuzz build tree (default build-fuzz/ at the top, configured
#           and built with clang when it does not exist yet)
# PREFIX... only the targets whose source name begins with one of them
#           (default all); a prefix that matches no target is an error
#
# The targets are every tests/fuzz/NAME_fuzz.cpp, each starting from its
# seeds in tests/fuzz/corpus/NAME/ (none when that does not exist). A seed
# directory without a target is an error: its target was renamed or lost.
# Each target works on a fresh copy, BUILD_DIR/corpus-NAME_fuzz, so the
# seeds never change. Targets run side by side, FUZZ_JOBS at a time (default:
# the number of processors). A crash, leak, time-out or sanitizer report stops the run
# with status 1; its input is kept as BUILD_DIR/crash-* (or leak-*, ...).
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run.sh SECONDS [BUILD_DIR [PREFIX...]]}
build=${2:-$top/build-fuzz}
shift
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- ""

case $seconds in
    ''|*[!0-9]*) echo "run.sh: SECONDS must be a number" >&2; exit 2 ;;
esac

if [ ! -d "$build" ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTALLOWFEN_FUZZ=ON || exit 1
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" || exit 1
fi
build=$(cd "$build" && pwd)

# Every prefix must name at least one target.
status=0
for prefix in "$@"; do
    matched=0
    for src in "$here"/*_fuzz.cpp; do
        case $(basename "$src") in "$prefix"*) matched=1 ;; esac
    done
    if [ $matched -eq 0 ]; then
        echo "run.sh: no fuzz target matches \"$prefix\"" >&2
        exit 1
    fi
done

for seeds in "$here"/corpus/*/; do
    [ -d "$seeds" ] || continue
    name=$(basename "$seeds")
    if [ ! -f "$here/${name}_fuzz.cpp" ]; then
        echo "run.sh: corpus/$name/ has no target ${name}_fuzz.cpp" >&2
        status=1
    fi
done

# Whether the target NAME is selected by one of the prefixes.
selected() {
    for prefix in "$@"; do
        case $name in "$prefix"*) return 0 ;; esac
    done
    return 1
}

# Runs one target; its verdict goes to BUILD_DIR/NAME.status.
run_target() {
    name=$1 seeds=$2 bin=$build/$1
    work=$build/corpus-$name
    log=$build/$name.log
    rm -rf "$work" && mkdir -p "$work" || { echo 1 >"$build/$name.status"; return; }
    if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
            -artifact_prefix="$build/" -print_final_stats=1 \
            "$work" ${seeds:+"$seeds"} >"$log" 2>&1; then
        echo 0 >"$build/$name.status"
    else
        echo 1 >"$build/$name.status"
    fi
}

# Prints what a finished target reported, and notes a failure.
report_target() {
    name=$1 seeds=$2 log=$build/$1.log
    echo "== $name, $seconds s, seeds ${seeds:-none}"
    if [ "$(cat "$build/$name.status" 2>/dev/null)" != 0 ]; then
        tail -n 60 "$log"
        echo "== $name FAILED (log: $log)"
        status=1
        return
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log"
}

# The targets run side by side, as many at a time as there are processors
# (FUZZ_JOBS overrides), each batch reported in order once it is done.
jobs_max=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
batch=
running=0
flush_batch() {
    wait
    for entry in $batch; do
        report_target "${entry%%:*}" "${entry#*:}"
    done
    batch=
    running=0
}

for src in "$here"/*_fuzz.cpp; do
    [ -f "$src" ] || continue
    name=$(basename "$src" .cpp)
    selected "$@" || continue

    seeds=$here/corpus/${name%_fuzz}
    [ -d "$seeds" ] || seeds=
    if [ ! -x "$build/$name" ]; then
        echo "run.sh: $build/$name is not built" >&2
        status=1
        continue
    fi
    rm -f "$build/$name.status"
    run_target "$name" "$seeds" &
    batch="$batch $name:$seeds"
    running=$((running + 1))
    [ $running -ge "$jobs_max" ] && flush_batch
done
flush_batch

exit $status
