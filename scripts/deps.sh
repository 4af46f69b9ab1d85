#!/bin/sh
# Installs the Debian packages idplate needs to build and test.
# Usage: scripts/deps.sh [native|all|bench]   (default: native)
#   native: compiler, CMake, zlib, GoogleTest, jq
#   all:    also clang-16 (sanitizers, fuzzing), cross compilers and qemu
#           for the ARM boards, what the kernel test tier boots, and the
#           tools that make and check the Debian packages
#   bench:  native, and what bench/run.sh measures with
set -eu

what=${1:-native}

pkgs="g++ cmake make zlib1g-dev libgtest-dev jq"
if [ "$what" = all ]; then
    pkgs="$pkgs clang-16 clang-format-16 libclang-rt-16-dev nlohmann-json3-dev groff-base qemu-system-x86"
    # The boot-time pieces: unit checks, the helper under BusyBox sh, veth
    # pairs for the MAC addresses.
    pkgs="$pkgs systemd busybox-static iproute2"
    # The ARM boards: Debian's cross compilers, the target libraries from
    # multiarch, and qemu to run the cross-built tests.
    pkgs="$pkgs g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
          zlib1g-dev:arm64 libgtest-dev:arm64 zlib1g-dev:armhf libgtest-dev:armhf"
    # The Debian packages: dpkg-shlibdeps and dpkg-architecture, lintian to
    # check them, man to find the installed page.
    pkgs="$pkgs dpkg-dev lintian man-db"
fi
if [ "$what" = bench ]; then
    pkgs="$pkgs valgrind hyperfine time binutils gzip"
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$what" = all ]; then
    for arch in arm64 armhf; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
    done
fi
echo "installing:$missing" >&2
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
# shellcheck disable=SC2086 # one package name per word
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing >/dev/null
