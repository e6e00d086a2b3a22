#!/usr/bin/env bash
# The main job's Windows step: the cross-built client (UDP, UDP with datagram encryption, TCP,
# WebSocket over WinHTTP) under wine against two native room services of build/release, then the
# cross-built rooms client (matchmaking and the session layer over UDP and TCP, the simulation)
# against a third, with the matchmaking roles and the simulation plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESTRO_JOBS:-$(nproc)}
cmake --toolchain cmake/mingw/toolchain.cmake -S . -B build/mingw-run -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/mingw-run -j "$jobs" --target kestro-client-windows kestro-rooms-windows
cmake --build build/release -j "$jobs" --target kestro-roomservice
build/mingw-run/wine-prefix.sh boot

state=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    build/mingw-run/wine-prefix.sh stop || true
    rm -rf "$state"
}
trap cleanup EXIT
service=build/release/roomservice/kestro-roomservice
"$service" --port 0 --lifetime 120 --tcp --ws >"$state/plain" 2>&1 &
pids+=($!)
"$service" --port 0 --lifetime 120 --datagram-secret 101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f \
    >"$state/sealed" 2>&1 &
pids+=($!)
# (Bounded by its own lifetime too; its log goes to stderr, kept apart from the addresses.)
"$service" --port 0 --lifetime 120 --matchmaking --sim-plugin >"$state/rooms" 2>"$state/rooms.log" &
pids+=($!)
for _ in $(seq 200); do
    grep -q '^PORT ' "$state/plain" && grep -q '^PORT ' "$state/sealed" && grep -q '^PORT ' "$state/rooms" && break
    sleep 0.05
done
value() { sed -n "s/^$1 //p" "$2" | head -1; }
udp=$(value PORT "$state/plain")
sealed=$(value PORT "$state/sealed")
tcp=$(value TCP "$state/plain")
ws=$(value WS "$state/plain")
names=$(value NAMESERVER "$state/rooms")
names_udp=$(sed -n 's/^udp \([^ ]*\) tcp .*/\1/p' <<<"$names")
names_tcp=$(sed -n 's/^udp [^ ]* tcp \([^ ]*\)$/\1/p' <<<"$names")
if [ -z "$udp" ] || [ -z "$sealed" ] || [ -z "$tcp" ] || [ -z "$ws" ] || [ -z "$names_udp" ] || [ -z "$names_tcp" ]; then
    echo "run-windows: the room services did not start" >&2
    cat "$state/plain" "$state/sealed" "$state/rooms" "$state/rooms.log" >&2
    exit 1
fi
build/mingw-run/wine-run.sh build/mingw-run/demo/windows/kestro-client-windows.exe \
    --udp "127.0.0.1:$udp" --tcp "$tcp" --ws "$ws" --sealed "127.0.0.1:$sealed"
build/mingw-run/wine-run.sh build/mingw-run/demo/windows/kestro-rooms-windows.exe --udp "$names_udp" --tcp "$names_tcp"
