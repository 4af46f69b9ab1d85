#!/bin/sh
# Builds idplate and runs it on the bundled sample EEPROM images.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh native
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DIDPLATE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
for image in samples/duko.bin samples/wizu.bin; do
    echo "\$ idplate -sysfs-path $image"
    ./build/idplate -sysfs-path "$image"
    echo "(exit status $?)"
done
echo "\$ idplate -sysfs-path samples/duko.bin | jq .common.mac0"
./build/idplate -sysfs-path samples/duko.bin | jq .common.mac0
