#!/bin/sh
# Builds idplate with warnings as errors and runs the whole test suite:
#   1. GCC build: unit and end-to-end tests, man page check
#   2. Clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#   3. a short libFuzzer run of every fuzz target
#   4. static cross builds for 64- and 32-bit ARM, tests under qemu
#   5. the static binary against real at24 EEPROM nodes in a qemu VM
# Set IDPLATE_FUZZ_SECONDS to change the fuzz time per target (default 45).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
started=$(date +%s)
stage() { echo "== [$(( $(date +%s) - started ))s] $*"; }

stage "native build and tests (GCC)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test -N -R '^man_page$' | grep -q 'Total Tests: 1' ||
    { echo "man page check missing: groff not found" >&2; exit 1; }
ctest --test-dir build-test -j"$jobs" --output-on-failure

stage "sanitizers (Clang, ASan + UBSan)"
JOBS=$jobs scripts/sanitize.sh build-test-asan

stage "fuzz smoke"
BUILD=build-test-fuzz JOBS=$jobs fuzz/smoke.sh "${IDPLATE_FUZZ_SECONDS:-45}"

stage "cross builds for the ARM boards, tests under qemu"
scripts/cross-test.sh

stage "static build against real at24 EEPROM nodes in a qemu VM"
cmake -S . -B build-static -DIDPLATE_STATIC=ON -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-static -j"$jobs"
IDPLATE_KERNEL_REQUIRED=${CI:+1} python3 tests/kernel/kernel_tier.py build-static/idplate
