#!/usr/bin/env bash
# Fetches and unpacks the source of a Debian 12 package for the Windows lane and prints its folder.
# apt runs with a private configuration in <build dir>/apt: its own sources list (a deb-src entry
# of the bookworm main suite, whose source files are all served), lists, cache and state; the
# suite's signed Release file is checked against Debian's archive keyring and every file against
# its hashes. Unpacked sources are kept per version in ${XDG_CACHE_HOME:-$HOME/.cache}/kestro/src.
#   usage: scripts/debian-source.sh <build dir> <package>
set -euo pipefail
BUILD=$(realpath -m "$1")
PACKAGE=$2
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
VERSION=$(apt-get "${apt_opts[@]}" source --print-uris "$PACKAGE" 2>/dev/null \
    | awk -v p="$PACKAGE" '$2 ~ ("^" p "_.*\\.dsc$") { v = $2; sub("^" p "_", "", v); sub(/\.dsc$/, "", v); print v }')
[ -n "$VERSION" ] || { echo "debian-source: no $PACKAGE source in bookworm main" >&2; exit 1; }
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kestro/src/${PACKAGE}_$VERSION"
if [ -f "$CACHE/.complete" ]; then
    echo "$CACHE"
    exit 0
fi
WORK="$BUILD/source-$PACKAGE"
rm -rf "$WORK"
mkdir -p "$WORK"
# dpkg-source checks the hashes of the files, and the .dsc signature when a keyring is at hand.
(cd "$WORK" && apt-get "${apt_opts[@]}" -qq source "$PACKAGE" >&2)
unpacked=$(find "$WORK" -mindepth 1 -maxdepth 1 -type d | head -1)
[ -n "$unpacked" ] || { echo "debian-source: $PACKAGE did not unpack" >&2; exit 1; }
mkdir -p "$(dirname "$CACHE")"
rm -rf "$CACHE"
mv "$unpacked" "$CACHE"
touch "$CACHE/.complete"
rm -rf "$WORK"
echo "$CACHE"
