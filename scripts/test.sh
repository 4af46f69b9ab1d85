#!/bin/sh
# Builds the project's programs with warnings as errors and runs the
# whole test suite:
#   0. every C and C++ source against .clang-format (clang-format-16)
#   1. GCC build: unit and end-to-end tests, man page check, run from a copy
#      of the checkout inside a mode-0700 directory whose path holds a blank
#   2. Clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#   3. a short libFuzzer run of every fuzz target
#   4. static cross builds for 64- and 32-bit ARM, tests under qemu
#   5. the Debian packages for amd64, arm64 and armhf (dpkg-buildpackage):
#      lintian, the ARM ones inspected (their stations run under qemu), the
#      amd64 ones built again elsewhere to the same bytes and installed and
#      purged in a throwaway root
#   6. the static binaries against real at24 EEPROM nodes in a qemu VM: idplate,
#      and the boot path (idplate-publish, idplate-macs, the BusyBox init script)
#   7. power cuts: the factory station with an SQLite ledger on an ext4 disk in
#      a qemu VM, the VM killed at random moments of the run, 24 times; no
#      board may carry an identity the ledger lost, no event the sender beside
#      the station handed to the host may be missing from it (5 to 6 minutes
#      on a busy machine)
#   8. the amd64 package in a Debian 12 system booted with systemd under qemu:
#      publication, factory MAC addresses at boot and on hot-plug, a late
#      EEPROM published with the live interfaces left alone, no failed unit,
#      no unexpected message, no udev settle, the units' exposure levels
#      (about 3.5 minutes with its root file system cached, 8 cold)
#   9. the station's page benchmark, short: one station alone and with its
#      page open to a live client, on SQLite and PostgreSQL (bench/factory.sh
#      page). It fails when a board or the client fails; its figures are
#      printed, and the 5 % target is checked with --check on a quiet
#      machine, as wall-clock ratios on a shared CI machine are not.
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
scripts/copy-tree.sh "$copy"
cmake -S "$copy" -B "$copy/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDPLATE_WERROR=ON >/dev/null
cmake --build "$copy/build-test" -j"$jobs"
ctest --test-dir "$copy/build-test" -N -R '^man_page' | grep -q 'Total Tests: 3' ||
    { echo "man page checks missing: groff not found" >&2; exit 1; }
ctest --test-dir "$copy/build-test" -N -R '^postgres_server_start$' | grep -q 'Total Tests: 1' ||
    { echo "PostgreSQL tests missing: libpq not found" >&2; exit 1; }
# The ledger and the stations through PgBouncer, the pooler the server's
# script starts beside it (which fails in CI where pgbouncer is missing).
ctest --test-dir "$copy/build-test" -N -R '/PgBouncer( |$)' | grep -q 'StationRestartTest\..*/PgBouncer' ||
    { echo "PgBouncer tests missing" >&2; exit 1; }
ctest --test-dir "$copy/build-test" -j"$jobs" --output-on-failure || {
    scripts/ctest-failures.sh "$copy/build-test"
    exit 1
}
rm -rf "$copy"

stage "sanitizers (Clang, ASan + UBSan)"
JOBS=$jobs scripts/sanitize.sh build-test-asan

stage "fuzz smoke"
BUILD=build-test-fuzz JOBS=$jobs fuzz/smoke.sh "${IDPLATE_FUZZ_SECONDS:-30}"

stage "cross builds for the ARM boards, tests under qemu"
scripts/cross-test.sh

stage "Debian packages: lintian, install and purge in a throwaway root, ARM packages inspected"
scripts/package-test.sh

stage "static build (idplate, idplate-mkimage, idplate-macs) and the factory station against real at24 EEPROM nodes in a qemu VM"
cmake -S . -B build-static -DIDPLATE_STATIC=ON -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
# The tier takes idplate-mkimage, idplate-macs and idplate-publish from
# beside idplate.
cmake --build build-static -j"$jobs"
# The station as it ships, linked to Debian's SQLite; the tier puts its
# libraries into the VM.
cmake -S . -B build-station -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-station -j"$jobs" --target idplate-factory
IDPLATE_KERNEL_REQUIRED=${CI:+1} python3 tests/kernel/kernel_tier.py build-static/idplate \
    build-station/idplate-factory

stage "power cuts: the factory station's SQLite ledger on an ext4 disk in a qemu VM killed at random moments"
# The same static idplate and station as the kernel tier's.
IDPLATE_POWERCUT_REQUIRED=${CI:+1} python3 tests/powercut/powercut_test.py build-static/idplate \
    build-station/idplate-factory

stage "the amd64 package in a real Debian 12 boot with systemd under qemu"
IDPLATE_VM_REQUIRED=${CI:+1} python3 tests/vm/vm_test.py

stage "the station's page: what it costs one station (bench/factory.sh page)"
BENCH_POSTGRES_SERVER=$PWD/scripts/postgres-server.sh BENCH_PAGE_ROUNDS=2 BENCH_PAGE_BOARDS=500 \
    bench/factory.sh page
