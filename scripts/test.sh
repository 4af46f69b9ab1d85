#!/bin/sh
# Builds idplate with warnings as errors and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all

echo "== native build and tests (GCC)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test -j"$(nproc)" --output-on-failure
