#!/usr/bin/env bash
# Sets up, builds and runs the main job: our room service on loopback with clients doing the main flow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target kestro-demo kestro-roomservice
./build/release/demo/kestro-demo "$@"
# The Windows step: the cross-built client under wine against native room services.
echo "== Windows client under wine"
bash scripts/run-windows.sh
