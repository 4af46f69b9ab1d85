#!/bin/sh
# Builds the idplate Debian packages, dist/idplate_<version>_<arch>.deb, for
# the build machine (amd64) and the ARM boards (arm64, armhf), and checks each
# with lintian (any error fails).
#
# Usage: scripts/package.sh [amd64|arm64|armhf ...]   (default: all three)
#
# Each architecture gets a release build in build-pkg-<arch> (the ARM ones
# with the cross toolchain files in cmake/), installed with `cmake --install`
# into build-pkg-<arch>/stage; scripts/deb-from-stage.sh makes the package
# out of whatever was installed there.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
arches=${*:-amd64 arm64 armhf}
# Package timestamps and the changelog date follow the last commit.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

fail() {
    echo "package: $*" >&2
    exit 1
}

for arch in $arches; do
    case $arch in
    amd64) toolchain="" ;;
    arm64) toolchain=cmake/toolchain-aarch64-linux-gnu.cmake ;;
    armhf) toolchain=cmake/toolchain-arm-linux-gnueabihf.cmake ;;
    *) fail "unknown architecture $arch (amd64, arm64 or armhf)" ;;
    esac
    build=build-pkg-$arch
    echo "== $arch: release build in $build"
    # The prefix is set when configuring, not only when installing: the man
    # page and the units name the installed paths. The board package holds
    # no factory station, so board images never pull database libraries.
    cmake -S . -B "$build" ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} \
        -DCMAKE_BUILD_TYPE=Release -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_FACTORY=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DIDPLATE_SYSTEMD_UNIT_DIR=/lib/systemd/system \
        --no-warn-unused-cli >/dev/null
    cmake --build "$build" -j"$jobs"
    rm -rf "$build/stage"
    DESTDIR="$PWD/$build/stage" cmake --install "$build" >/dev/null

    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    [ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
    deb=dist/idplate_${version}_$arch.deb
    scripts/deb-from-stage.sh "$build/stage" "$arch" "$version" "$deb"
    lintian --fail-on error "$deb" || fail "lintian reports errors on $deb"
done
