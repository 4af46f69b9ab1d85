#!/bin/sh
# Installs the Debian packages idplate needs to build and test.
# Usage: scripts/deps.sh [native|all]   (default: native)
#   native: compiler, CMake, zlib, GoogleTest, jq
#   all:    also clang-16 (sanitizers, fuzzing), cross compilers and qemu
#           for the ARM boards, and what the kernel test tier boots
set -eu

what=${1:-native}

pkgs="g++ cmake make zlib1g-dev libgtest-dev jq"
if [ "$what" = all ]; then
    pkgs="$pkgs clang-16 libclang-rt-16-dev nlohmann-json3-dev groff-base qemu-system-x86"
fi

missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing:$missing" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
