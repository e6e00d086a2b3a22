#!/bin/sh
# CTest fixture of the Windows lane: the scripted WebSocket server (python3-websockets, native) for
# the WinHTTP body's tests under wine; its "PORTS ..." line goes to <state dir>/ws.out.
#   ws-fixture.sh start <state dir> <python3> <script>
#   ws-fixture.sh stop <state dir>
set -e
cmd=$1
state=$2
mkdir -p "$state"
case "$cmd" in
start)
    rm -f "$state/ws.out"
    "$3" "$4" --lifetime 900 >"$state/ws.out" 2>&1 &
    echo $! >"$state/ws.pid"
    i=0
    while [ $i -lt 400 ]; do
        if grep -q '^PORTS ' "$state/ws.out"; then
            exit 0
        fi
        kill -0 "$(cat "$state/ws.pid")" 2>/dev/null || break
        sleep 0.05
        i=$((i + 1))
    done
    echo "WebSocket server did not start:" >&2
    cat "$state/ws.out" >&2
    exit 1
    ;;
stop)
    if [ -f "$state/ws.pid" ]; then
        kill "$(cat "$state/ws.pid")" 2>/dev/null || true
        rm -f "$state/ws.pid"
    fi
    ;;
esac
