#!/bin/sh
# Builds the project's programs with warnings as errors and runs the
# whole test suite:
#   0. every C and C++ source against .clang-format (clang-format-16)
#   1. GCC build: unit and end-to-end tests, man page check, run from a copy
#      of the checkout inside a mode-0700 directory whose path holds a blank
#   2. Clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#   3. a short libFuzzer run of every fuzz target
#   4. static cross builds for 64- and 32-bit ARM, tests under qemu
#   5. the Debian packages for amd64, arm64 and armhf: lintian, the amd64
#      one installed and purged in a throwaway root, the ARM ones inspected
#   6. the static binaries against real at24 EEPROM nodes in a qemu VM: idplate,
#      and the boot path (idplate-publish, idplate-macs, the BusyBox init script)
# Set IDPLATE_FUZZ_SECONDS to change the fuzz time per target (default 30).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
started=$(date +%s)
stage() { echo "== [$(( $(date +%s) - started ))s] $*"; }

stage "source format (clang-format-16)"
scripts/format.sh --check

# The suite must not care where the checkout lives: a home directory only
# its owner may enter, a name with a blank in it. The native suite runs from
# such a copy of the working tree (uncommitted files included).
stage "native build and tests (GCC), from a private directory with a blank in its path"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0700 "$scratch"
copy="$scratch/board tools/idplate"
mkdir -p "$copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        tar -cf - --null --no-recursion --ignore-failed-read -T - 2>/dev/null | tar -xf - -C "$copy"
else
    tar -cf - --exclude='./build*' . | tar -xf - -C "$copy"
fi
cmake -S "$copy" -B "$copy/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDPLATE_WERROR=ON \
    -DIDPLATE_FACTORY=ON >/dev/null
cmake --build "$copy/build-test" -j"$jobs"
ctest --test-dir "$copy/build-test" -N -R '^man_page' | grep -q 'Total Tests: 2' ||
    { echo "man page checks missing: groff not found" >&2; exit 1; }
ctest --test-dir "$copy/build-test" -j"$jobs" --output-on-failure
rm -rf "$copy"

stage "sanitizers (Clang, ASan + UBSan)"
JOBS=$jobs scripts/sanitize.sh build-test-asan

stage "fuzz smoke"
BUILD=build-test-fuzz JOBS=$jobs fuzz/smoke.sh "${IDPLATE_FUZZ_SECONDS:-30}"

stage "cross builds for the ARM boards, tests under qemu"
scripts/cross-test.sh

stage "Debian packages: lintian, install and purge in a throwaway root, ARM packages inspected"
scripts/package-test.sh

stage "static build (idplate, idplate-mkimage, idplate-macs) against real at24 EEPROM nodes in a qemu VM"
cmake -S . -B build-static -DIDPLATE_STATIC=ON -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
# The tier takes idplate-mkimage, idplate-macs and idplate-publish from
# beside idplate.
cmake --build build-static -j"$jobs"
IDPLATE_KERNEL_REQUIRED=${CI:+1} python3 tests/kernel/kernel_tier.py build-static/idplate
