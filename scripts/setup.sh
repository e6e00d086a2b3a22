#!/usr/bin/env bash
# Installs every Debian package the build, tests and demo need; does nothing when all are present.
set -euo pipefail

PACKAGES=(
    build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev nlohmann-json3-dev libmsgpack-cxx-dev libenet-dev zlib1g-dev
    python3 python3-websockets openssl coturn
    clang-format
    # The Windows lane: mingw-w64 with posix threads, wine to run its programs, and what fetching
    # and unpacking Debian's openssl source for its libcrypto takes; zlib for the kit host, which
    # decompresses the class reference as the editor does.
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    libz-mingw-w64-dev
    wine64 dpkg-dev debian-archive-keyring perl make
    # BoringSSL, for the encryptors' EVP body as Apple builds use it.
    android-libboringssl-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The downloaded archives are not needed once installed; CI machines can be short of disk.
$SUDO apt-get clean
