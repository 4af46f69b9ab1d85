#!/bin/sh
# Builds the fuzz targets with clang-16 (libFuzzer, ASan, UBSan) and runs
# each one briefly from its seed corpus. A finding fails the script and
# leaves the input in <build>/fuzz-artifacts/.
#
# Usage: fuzz/smoke.sh [seconds-per-target]     (default: 60)
# Environment: BUILD (default build-fuzz), JOBS (default 2).
# Needs: clang-16, libclang-rt-16-dev, nlohmann-json3-dev, cmake, zlib1g-dev.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD:-build-fuzz}
jobs=${JOBS:-2}
targets="config eeprom report flags board mkimage factory"

cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 \
    -DIDPLATE_FUZZ=ON -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
for t in $targets; do
    cmake --build "$build" -j"$jobs" --target "${t}_fuzz"
done

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
for t in $targets; do
    # New inputs go to a scratch directory; the seed corpus stays as it is.
    scratch=$(mktemp -d)
    log="$artifacts/$t.log"
    echo "== $t: ${seconds}s"
    if ! "$build/fuzz/${t}_fuzz" "$scratch" "fuzz/corpus/$t" \
            -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts/$t-" >"$log" 2>&1; then
        tail -n 80 "$log"
        rm -rf "$scratch"
        echo "== $t: FAILED (input and log in $artifacts)"
        exit 1
    fi
    rm -rf "$scratch"
    grep -E 'DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
done
echo "== fuzz smoke passed"
