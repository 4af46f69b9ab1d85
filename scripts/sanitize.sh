#!/bin/sh
# Builds the whole project, tests included, with Clang's AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the test suite. Any sanitizer report
# aborts the process that made it, so it fails the test that ran it.
#
# Usage: scripts/sanitize.sh [build-dir]     (default: build-asan)
# Needs: clang-16, libclang-rt-16-dev, cmake, zlib1g-dev, libgtest-dev, and
# the factory station's libraries (scripts/deps.sh all).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-asan}
jobs=${JOBS:-2}

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" \
    -DIDPLATE_WERROR=ON -DIDPLATE_FACTORY=ON >/dev/null
cmake --build "$build" -j"$jobs"

# The end-to-end tests pass no environment but PATH (and what a case sets) to
# idplate, so these settings reach the test executables only; in idplate
# itself any report changes its exit status and standard error, which the
# tests compare byte for byte. Where a container forbids the ptrace that leak
# checking needs, run with ASAN_OPTIONS=detect_leaks=0.
ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS UBSAN_OPTIONS
# The factory station's stress tests with fewer boards and kills, its
# server restarted fewer times under the stations, and the image builder's
# round trip with fewer random boards: every instrumented run costs several
# times a native one, and what this build looks for, a memory error, shows
# in 8 x 20 boards as in 8 x 100, in 4 restarts and killed backends as in
# 8, and in 300 random boards as in 2000; the native stage runs them in
# full.
IDPLATE_STRESS_BOARDS=${IDPLATE_STRESS_BOARDS:-20}
IDPLATE_STRESS_KILLS=${IDPLATE_STRESS_KILLS:-30}
IDPLATE_RESTART_DISRUPTIONS=${IDPLATE_RESTART_DISRUPTIONS:-4}
IDPLATE_ROUNDTRIP_BOARDS=${IDPLATE_ROUNDTRIP_BOARDS:-300}
export IDPLATE_STRESS_BOARDS IDPLATE_STRESS_KILLS IDPLATE_RESTART_DISRUPTIONS IDPLATE_ROUNDTRIP_BOARDS
ctest --test-dir "$build" -j"$jobs" --output-on-failure || {
    scripts/ctest-failures.sh "$build"
    exit 1
}
