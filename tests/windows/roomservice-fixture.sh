#!/bin/sh
# CTest fixture of the Windows lane: starts the native room service for the tests that run under
# wine, writes its UDP port to <state dir>/roomservice.port, and stops it (by its process id).
#   roomservice-fixture.sh start <state dir> <kestro-roomservice> [options...]
#   roomservice-fixture.sh stop <state dir>
set -e
cmd=$1
state=$2
mkdir -p "$state"
case "$cmd" in
start)
    exe=$3
    shift 3
    rm -f "$state/roomservice.port" "$state/roomservice.out"
    # Bounded by its own lifetime, should the cleanup never run.
    "$exe" --port 0 --lifetime 900 "$@" >"$state/roomservice.out" 2>&1 &
    echo $! >"$state/roomservice.pid"
    i=0
    while [ $i -lt 200 ]; do
        port=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$state/roomservice.out" | head -1)
        if [ -n "$port" ]; then
            echo "$port" >"$state/roomservice.port"
            exit 0
        fi
        kill -0 "$(cat "$state/roomservice.pid")" 2>/dev/null || break
        sleep 0.05
        i=$((i + 1))
    done
    echo "room service did not start:" >&2
    cat "$state/roomservice.out" >&2
    exit 1
    ;;
stop)
    if [ -f "$state/roomservice.pid" ]; then
        kill "$(cat "$state/roomservice.pid")" 2>/dev/null || true
        rm -f "$state/roomservice.pid"
    fi
    ;;
esac
