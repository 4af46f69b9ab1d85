#!/bin/sh
# Builds the idplate Debian packages from debian/ with dpkg-buildpackage, for
# the build machine (amd64) and, with Debian's cross toolchains, for the ARM
# boards (arm64, armhf), puts them in dist/ and checks each architecture's
# packages with lintian (any error or warning fails).
#
# Usage: scripts/package.sh [amd64|arm64|armhf ...]   (default: all three)
#
# The build runs in build-deb/idplate-<version>, a copy of the working tree
# (dpkg-buildpackage writes beside the tree it builds), without the test
# suite (nocheck: scripts/test.sh runs it); build-deb/<arch>.log keeps each
# build's output. dist/ receives every binary package the build makes, for
# each architecture: idplate_<version>_<arch>.deb for the boards, the
# factory station's idplate-factory_<version>_<arch>.deb (a factory's PC, or
# a small factory's ARM single-board computer), and their -dbgsym packages.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all

fail() {
    echo "package: $*" >&2
    exit 1
}

arches=${*:-amd64 arm64 armhf}
for arch in $arches; do
    case $arch in
    amd64 | arm64 | armhf) ;;
    *) fail "unknown architecture $arch (amd64, arm64 or armhf)" ;;
    esac
done
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

version=$(dpkg-parsechangelog -S Version)
work="build-deb"
src=$work/idplate-$version
rm -rf "$work"
scripts/copy-tree.sh "$src"
mkdir -p dist

# The first build makes the source package as well, so that lintian checks
# debian/ itself.
build=source,any
for arch in $arches; do
    echo "== $arch: dpkg-buildpackage in $src"
    log=$work/$arch.log
    (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage --build="$build" --host-arch="$arch" --build-profiles=nocheck --no-sign) >"$log" 2>&1 ||
        { tail -n 40 "$log" >&2; fail "dpkg-buildpackage for $arch failed (whole output in $log)"; }
    changes=$work/idplate_${version}_$arch.changes
    # lintian reminds root that it need not run as root; nothing else it
    # prints is dropped.
    status=0
    lintian --fail-on error,warning "$changes" >"$work/$arch.lintian" 2>&1 || status=$?
    grep -v '^running with root privileges' "$work/$arch.lintian" >&2 || true
    [ "$status" -eq 0 ] || fail "lintian reports errors or warnings on $changes"
    # Every binary package the build made, as its .changes lists them.
    sed -n '/^Files:/,/^[^ ]/s/^ .* \([^ /]*\.deb\)$/\1/p' "$changes" >"$work/$arch.debs"
    [ -s "$work/$arch.debs" ] || fail "$changes lists no package"
    while IFS= read -r deb; do
        cp "$work/$deb" dist/
        echo "package: dist/$deb"
    done <"$work/$arch.debs"
    build=any
done
