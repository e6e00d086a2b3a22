#!/usr/bin/env bash
# The Windows lane's step of the main job: the cross-built demo runs under wine; its foundation
# step must print what the native demo's does (log lines compared without their time stamps and
# column padding, the function named as each platform names it), and a payload must go through
# both CNG encryptors.
#   usage: scripts/windows-step.sh <native kestro-demo> <mingw build dir>
set -euo pipefail
NATIVE=$1
BUILD=$2
normalise() {
    tr -d '\r' | sed -E 's/^  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8},[0-9]+ /  /; s/Kestro::Demo::foundation\(\)/foundation()/; s/ +/ /g'
}
native=$("$NATIVE" --foundation | normalise)
windows_all=$("$BUILD/wine-run.sh" "$BUILD/demo/windows/kestro-demo-windows.exe" | tr -d '\r')
printf '%s\n' "$windows_all"
windows=$(printf '%s\n' "$windows_all" | sed -n '/^== 1\./,/^== W\./p' | sed '$d' | normalise)
if [ "$(printf '%s\n' "$native" | sed '/^$/d')" != "$(printf '%s\n' "$windows" | sed '/^$/d')" ]; then
    echo "windows-step: the foundation step under wine differs from the native one:" >&2
    diff <(printf '%s\n' "$native" | sed '/^$/d') <(printf '%s\n' "$windows" | sed '/^$/d') >&2 || true
    exit 1
fi
echo "windows-step: the foundation step under wine prints what the native one does"
