#!/usr/bin/env bash
# Cross-builds libcrypto for the Windows lane from Debian 12's openssl source package and prints the
# folder holding include/ and lib/libcrypto.a. The source comes through apt with a private
# configuration in <build dir>/apt (its own sources list, lists, cache and state; the suite's
# signed Release file is checked against Debian's archive keyring, and every file against its
# hashes). A built result is kept per version in ${XDG_CACHE_HOME:-$HOME/.cache}/kestro, so later
# runs on one machine reuse it and a fresh machine builds it once.
#   usage: scripts/mingw-openssl.sh <build dir> [jobs]
set -euo pipefail
BUILD=$(realpath -m "$1")
JOBS=${2:-6}
APT="$BUILD/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/etc/sources.list.d" "$APT/etc/preferences.d"
cat >"$APT/etc/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
[ -f "$APT/status" ] || : >"$APT/status"
apt_opts=(
    -o Dir::Etc::SourceList="$APT/etc/sources.list"
    -o Dir::Etc::SourceParts="$APT/etc/sources.list.d"
    -o Dir::Etc::Preferences="$APT/etc/preferences"
    -o Dir::Etc::PreferencesParts="$APT/etc/preferences.d"
    -o Dir::State="$APT"
    -o Dir::State::Lists="$APT/lists"
    -o Dir::State::status="$APT/status"
    -o Dir::Cache="$APT/cache"
    -o Debug::NoLocking=1
    -o APT::Sandbox::User="$(id -un)"
    -o Acquire::AllowInsecureRepositories=false
)
# Lists once a day are enough; the version decides the cache entry.
if [ -z "$(find "$APT/lists" -name '*Sources*' -mtime -1 2>/dev/null | head -1)" ]; then
    apt-get "${apt_opts[@]}" -qq update >&2
fi
VERSION=$(apt-get "${apt_opts[@]}" source --print-uris openssl 2>/dev/null \
    | awk '$2 ~ /^openssl_.*\.dsc$/ { v = $2; sub(/^openssl_/, "", v); sub(/\.dsc$/, "", v); print v }')
[ -n "$VERSION" ] || { echo "mingw-openssl: no openssl source in bookworm main" >&2; exit 1; }
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kestro/openssl-mingw64-$VERSION"
if [ -f "$CACHE/lib/libcrypto.a" ] && [ -f "$CACHE/include/openssl/bn.h" ]; then
    echo "$CACHE"
    exit 0
fi
SRC="$BUILD/openssl-src"
rm -rf "$SRC"
mkdir -p "$SRC"
(
    cd "$SRC"
    # dpkg-source checks the .dsc signature when a keyring is at hand, and the files' hashes always.
    apt-get "${apt_opts[@]}" -qq source openssl >&2
    cd openssl-*/
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
        no-engine no-module no-legacy >&2
    make -j "$JOBS" build_generated >&2
    make -j "$JOBS" libcrypto.a >&2
    tmp="$CACHE.tmp.$$"
    rm -rf "$tmp"
    mkdir -p "$tmp/lib" "$tmp/include"
    cp libcrypto.a "$tmp/lib/"
    cp -r include/openssl "$tmp/include/"
    rm -rf "$CACHE"
    mv "$tmp" "$CACHE"
)
rm -rf "$SRC"
echo "$CACHE"
