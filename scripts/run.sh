#!/usr/bin/env bash
# Sets up, builds and runs the main job: our room service on loopback with clients doing the main flow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target kestro-demo kestro-roomservice
./build/release/demo/kestro-demo "$@"

# The Windows lane's step: the cross-built demo under wine (libcrypto is built once per version
# and cached outside the tree).
echo
echo "== Windows lane: the cross-built foundation step and both CNG encryptors under wine"
cmake --toolchain cmake/mingw/toolchain.cmake -S . -B build/mingw-run -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/mingw-run -j "$(nproc)" --target kestro-demo-windows
bash scripts/windows-step.sh ./build/release/demo/kestro-demo build/mingw-run

# The transport's Windows step: the cross-built client under wine against native room services.
echo
echo "== Windows lane: the cross-built clients over UDP, TCP and WebSocket, then matchmaking, sessions and the simulation, under wine"
bash scripts/run-windows.sh
