#!/usr/bin/env bash
# Cross-builds libcrypto for the Windows lane from Debian 12's openssl source package (fetched by
# scripts/debian-source.sh) and prints the folder holding include/ and lib/libcrypto.a. A built
# result is kept per version in ${XDG_CACHE_HOME:-$HOME/.cache}/kestro, so later runs on one
# machine reuse it and a fresh machine builds it once (about a minute).
#   usage: scripts/mingw-openssl.sh <build dir> [jobs]
set -euo pipefail
BUILD=$(realpath -m "$1")
JOBS=${2:-6}
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/kestro"
if ! SOURCE=$(bash "$(dirname "$0")/debian-source.sh" "$BUILD" openssl); then
    # Offline: a build cached earlier still serves, when there is exactly one.
    cached=$(find "$CACHE_ROOT" -maxdepth 1 -name 'openssl-mingw64-*' ! -name '*.tmp.*' -type d 2>/dev/null)
    if [ -n "$cached" ] && [ "$(printf '%s\n' "$cached" | wc -l)" = 1 ] && [ -f "$cached/lib/libcrypto.a" ]; then
        echo "mingw-openssl: no source index reachable; using $cached" >&2
        echo "$cached"
        exit 0
    fi
    exit 1
fi
VERSION=$(basename "$SOURCE")
VERSION=${VERSION#openssl_}
CACHE="$CACHE_ROOT/openssl-mingw64-$VERSION"
if [ -f "$CACHE/lib/libcrypto.a" ] && [ -f "$CACHE/include/openssl/bn.h" ]; then
    echo "$CACHE"
    exit 0
fi
WORK="$BUILD/openssl-build"
rm -rf "$WORK"
cp -r "$SOURCE" "$WORK"
(
    cd "$WORK"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
        no-engine no-module no-legacy >&2
    make -s -j "$JOBS" build_generated >&2
    make -s -j "$JOBS" libcrypto.a >&2
    tmp="$CACHE.tmp.$$"
    rm -rf "$tmp"
    mkdir -p "$tmp/lib" "$tmp/include"
    cp libcrypto.a "$tmp/lib/"
    cp -r include/openssl "$tmp/include/"
    rm -rf "$CACHE"
    mv "$tmp" "$CACHE"
)
rm -rf "$WORK"
echo "$CACHE"
