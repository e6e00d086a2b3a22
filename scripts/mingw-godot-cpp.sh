#!/usr/bin/env bash
# Cross-builds the engine's binding kit (a read-only checkout) as a static library for the Windows
# deliverables and prints the folder holding lib/libgodot_cpp.a. The result is kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/kestro under a digest of the kit's files, the compiler and this
# build's own files, so only a changed kit or toolchain builds it again (several minutes).
#   usage: scripts/mingw-godot-cpp.sh <build dir> <kit> [jobs]
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "$1")
KIT=$(realpath "$2")
JOBS=${3:-6}
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/kestro"
digest=$( {
    (cd "$KIT" && find include gen gdextension src -type f -print0 | sort -z | xargs -0 sha256sum)
    x86_64-w64-mingw32-g++-posix --version | head -1
    cat "$HERE/cmake/mingw/toolchain.cmake" "$HERE/cmake/mingw/godot-cpp/CMakeLists.txt" "$0"
} | sha256sum | cut -c1-16)
CACHE="$CACHE_ROOT/godot-cpp-mingw64-$digest"
if [ -f "$CACHE/lib/libgodot_cpp.a" ]; then
    echo "$CACHE"
    exit 0
fi
WORK="$BUILD/godot-cpp-build"
rm -rf "$WORK"
cmake --toolchain "$HERE/cmake/mingw/toolchain.cmake" -S "$HERE/cmake/mingw/godot-cpp" -B "$WORK" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DKIT="$KIT" >&2
cmake --build "$WORK" -j "$JOBS" >&2
tmp="$CACHE.tmp.$$"
rm -rf "$tmp"
mkdir -p "$tmp/lib"
cp "$WORK/lib/libgodot_cpp.a" "$tmp/lib/"
rm -rf "$CACHE"
mv "$tmp" "$CACHE"
rm -rf "$WORK"
echo "$CACHE"
