#!/bin/sh
# Builds idplate with warnings as errors and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh all

echo "== native build and tests (GCC)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test -j"$(nproc)" --output-on-failure

echo "== static build, run against real at24 EEPROM nodes in a qemu VM"
cmake -S . -B build-static -DIDPLATE_STATIC=ON -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_WERROR=ON >/dev/null
cmake --build build-static -j"$(nproc)"
IDPLATE_KERNEL_REQUIRED=${CI:+1} python3 tests/kernel/kernel_tier.py build-static/idplate
