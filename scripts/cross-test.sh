#!/bin/sh
# Cross-builds idplate, idplate-mkimage, the boot-time helpers and the test suite for
# the ARM boards, fully static, runs the suite under qemu user-mode emulation,
# and checks the binaries and the install layout a packager gets.
#
# Usage: scripts/cross-test.sh [aarch64|armhf ...]   (default: both)
#
# Needs Debian 12 with the target architectures added:
#   dpkg --add-architecture arm64; dpkg --add-architecture armhf; apt-get update
#   apt-get install g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
#       zlib1g-dev:arm64 libgtest-dev:arm64 zlib1g-dev:armhf libgtest-dev:armhf
# Build directories: build-cross-aarch64, build-cross-armhf.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
targets=${*:-aarch64 armhf}

fail() {
    echo "cross-test: $*" >&2
    exit 1
}

outputs=""
for target in $targets; do
    case $target in
    aarch64) triplet=aarch64-linux-gnu machine=AArch64 qemu=qemu-aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf machine=ARM qemu=qemu-arm ;;
    *) fail "unknown target $target (aarch64 or armhf)" ;;
    esac
    build=build-cross-$target
    echo "== $target: static build and tests under $qemu"

    # The prefix a package installs to: the units and the helper name the
    # programs by their installed paths.
    cmake -S . -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$triplet.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_BUILD_TYPE=Release -DIDPLATE_STATIC=ON -DIDPLATE_WERROR=ON >/dev/null
    cmake --build "$build" -j"$jobs"

    # One file per program to copy onto the board or the factory station:
    # right machine, no loader, no shared libraries, no symbol table.
    for bin in "$build/idplate" "$build/idplate-mkimage" "$build/idplate-macs" "$build/idplate-metrics" \
        "$build/idplate-node"; do
        readelf -h "$bin" | grep -q "Machine:[[:space:]]*$machine\$" || fail "$bin is not an $machine binary"
        if readelf -lW "$bin" | grep -q INTERP; then fail "$bin asks for a dynamic loader"; fi
        if readelf -dW "$bin" 2>/dev/null | grep -q NEEDED; then fail "$bin needs shared libraries"; fi
        if readelf -SW "$bin" | grep -q '\.symtab'; then fail "$bin is not stripped"; fi
        # iostreams would bring in locale set-up at start and double the size.
        if grep -q ios_base "$bin"; then fail "$bin links iostreams"; fi
        size=$(stat -c %s "$bin")
        [ "$size" -le 1048576 ] || fail "$bin is $size bytes, more than 1 MiB"
    done

    ctest --test-dir "$build" -j"$jobs" --output-on-failure

    # The layout Yocto's cmake class and Buildroot's cmake-package install.
    stage=$build/stage
    rm -rf "$stage"
    DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
    (cd "$stage" && find . -type f | LC_ALL=C sort) >"$build/stage.list"
    printf '%s\n' ./usr/bin/idplate ./usr/bin/idplate-mkimage \
        ./usr/lib/systemd/system/idplate-macs.service ./usr/lib/systemd/system/idplate.service \
        ./usr/lib/udev/rules.d/60-idplate.rules \
        ./usr/libexec/idplate/idplate-macs ./usr/libexec/idplate/idplate-metrics \
        ./usr/libexec/idplate/idplate-node \
        ./usr/libexec/idplate/idplate-publish \
        ./usr/share/doc/idplate/LICENSE ./usr/share/doc/idplate/config.json.example \
        ./usr/share/doc/idplate/interfaces.example ./usr/share/man/man1/idplate-mkimage.1 \
        ./usr/share/man/man1/idplate.1 |
        diff -u - "$build/stage.list" || fail "install layout differs (expected above, installed below)"
    # What the units start, what the udev rules run and what the helper runs
    # is where it was installed.
    # shellcheck disable=SC2016 # the helper's text, not an expansion
    for program in $(sed -n -e 's/^ExecStart=\([^ ]*\).*/\1/p' -e 's/^ExecCondition=\([^ ]*\).*/\1/p' \
        "$stage"/usr/lib/systemd/system/*.service) \
        $(sed -n 's/.*RUN+="\([^ "]*\).*/\1/p' "$stage"/usr/lib/udev/rules.d/60-idplate.rules) \
        "$(sed -n 's/^idplate=${IDPLATE:-\(.*\)}$/\1/p' "$stage/usr/libexec/idplate/idplate-publish")" \
        "$(sed -n 's/^metrics=${IDPLATE_METRICS:-\(.*\)}$/\1/p' "$stage/usr/libexec/idplate/idplate-publish")"; do
        [ -x "$stage$program" ] || fail "installed files name $program, which is not installed"
    done

    # The same sample board through both word sizes gives the same report,
    # and the installed image builder makes the sample image of it.
    if [ -f samples/duko.bin ]; then
        out=$build/duko.json
        $qemu "$stage/usr/bin/idplate" -sysfs-path samples/duko.bin >"$out" ||
            fail "$target: idplate on samples/duko.bin exited $?"
        grep -q '"productSpecificEepromOffset"' "$out" || fail "$target: no report for samples/duko.bin"
        $qemu "$stage/usr/bin/idplate-mkimage" -o "$build/duko.bin" "$out" ||
            fail "$target: idplate-mkimage on the report of samples/duko.bin exited $?"
        cmp "$build/duko.bin" samples/duko.bin || fail "$target: idplate-mkimage does not rebuild samples/duko.bin"
        outputs="$outputs $out"
    fi
done

# shellcheck disable=SC2086 # one report path per word, no blanks in them
set -- $outputs
if [ $# -eq 2 ]; then
    cmp "$1" "$2" || fail "aarch64 and armhf reports of samples/duko.bin differ"
fi
echo "cross-test: passed ($targets)"
