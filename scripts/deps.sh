#!/bin/sh
# Installs the Debian packages idplate needs to build and test.
# Usage: scripts/deps.sh [native|all|bench]   (default: native)
#   native: compiler, CMake, zlib, GoogleTest, jq, SQLite and Nettle (the
#           factory station), libpq and the PostgreSQL server the tests start
#           for themselves, with PgBouncer beside it, libmicrohttpd (the
#           station's page), and for the tests of delivery to a factory's
#           systems and its label printers libcurl, openssl and CUPS
#   all:    also clang-16 (sanitizers, fuzzing), cross compilers and qemu
#           for the ARM boards, what the kernel test tier boots, the tools
#           that make and check the Debian packages (the station's ARM
#           libraries among them), what the VM test builds its Debian
#           system with, and the browser that tests the station's page
#   bench:  native, and what bench/run.sh measures with
set -eu

what=${1:-native}

pkgs="g++ cmake make zlib1g-dev libgtest-dev jq libsqlite3-dev nettle-dev"
# The factory ledger on PostgreSQL: libpq for the station's backend, and the
# server's binaries for the throwaway server the tests start themselves
# (scripts/postgres-server.sh), with PgBouncer beside it in transaction
# pooling mode, as large floors put it in front of their server; the
# packages' own cluster and pooler service are never used.
pkgs="$pkgs libpq-dev postgresql pgbouncer"
# The station's page: libmicrohttpd serves it (loaded at run time, built
# against its header).
pkgs="$pkgs libmicrohttpd-dev"
# Delivery to a factory's systems and its label printers: libcurl, in its
# OpenSSL flavour (Debian's usual one), sends the station's deliveries
# (loaded at run time, built against its header) and is the tests' HTTP
# client; openssl makes the private CA and the
# certificate of the tests' HTTPS receiver; cups (cupsd, and the socket
# backend that sends a raw queue's jobs to a printer's port) and
# cups-client (lp, lpadmin, lpstat) run the CUPS scheduler the tests start
# for themselves (scripts/cups-server.sh). The packages' own cupsd service
# is never used.
pkgs="$pkgs libcurl4-openssl-dev openssl cups cups-client"
if [ "$what" = all ]; then
    pkgs="$pkgs clang-16 clang-format-16 libclang-rt-16-dev nlohmann-json3-dev groff-base qemu-system-x86"
    # The boot-time pieces: unit checks, the helper under BusyBox sh, veth
    # pairs for the MAC addresses.
    pkgs="$pkgs systemd busybox-static iproute2"
    # The metrics for Prometheus: Debian's node exporter, run by the test
    # itself on a loopback port (the package does not start it where no
    # init system runs it), and curl to scrape it.
    pkgs="$pkgs prometheus-node-exporter curl"
    # The station's page as an operator uses it: Debian's Chromium, headless,
    # driven by Selenium; its metrics read by Prometheus' own parser.
    pkgs="$pkgs chromium chromium-driver python3-selenium python3-prometheus-client"
    # The ARM boards: Debian's cross compilers, the target libraries from
    # multiarch, and qemu to run the cross-built tests.
    pkgs="$pkgs g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
          zlib1g-dev:arm64 libgtest-dev:arm64 zlib1g-dev:armhf libgtest-dev:armhf"
    # The Debian packages: dpkg-buildpackage and debhelper build them, the
    # crossbuild-essential packages name the cross toolchains that build for
    # the ARM boards, lintian checks them, man finds the installed page.
    pkgs="$pkgs dpkg-dev debhelper crossbuild-essential-arm64 crossbuild-essential-armhf lintian man-db"
    # The factory station's package for ARM stations, cross-built: the
    # target's SQLite, Nettle, cairo and libqrencode, and pkgconf's wrapper
    # that finds them, and libcurl's header, which Debian keeps in each
    # architecture's own directory. libpq is loaded at run time and only
    # its header is built against, the build machine's: Debian 12's
    # libpq-dev cannot be installed for two architectures at once.
    for arch in arm64 armhf; do
        pkgs="$pkgs libsqlite3-dev:$arch nettle-dev:$arch libcairo2-dev:$arch libqrencode-dev:$arch pkgconf:$arch"
        pkgs="$pkgs libcurl4-openssl-dev:$arch"
    done
    # The VM test: a Debian 12 root file system and its ext4 image, made
    # without mounting anything.
    pkgs="$pkgs mmdebstrap e2fsprogs"
    # The power-cut test: SQLite's own shell checks the ledger in the VM
    # (its disk is made with mke2fs, above).
    pkgs="$pkgs sqlite3"
fi
if [ "$what" = bench ]; then
    pkgs="$pkgs valgrind hyperfine time binutils gzip"
fi
# Every set: the factory station's labels. cairo draws them (fonts from DejaVu),
# libqrencode makes the QR code; zbarimg and rsvg-convert read them back in
# the tests.
pkgs="$pkgs pkgconf libcairo2-dev libqrencode-dev fonts-dejavu-core zbar-tools librsvg2-bin"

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
