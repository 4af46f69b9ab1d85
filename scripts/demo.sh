#!/bin/sh
# Builds idplate and idplate-mkimage, runs idplate on the bundled sample
# EEPROM images, and takes a new board through the factory path.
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

# The factory: a golden board's report, edited, is the next board's
# description; its image, read back, shows the new serial number.
echo "\$ idplate -sysfs-path samples/duko.bin | sed s/SN-000123/SN-000124/ | idplate-mkimage -o build/board.bin"
./build/idplate -sysfs-path samples/duko.bin | sed s/SN-000123/SN-000124/ | ./build/idplate-mkimage -o build/board.bin
echo "\$ idplate -sysfs-path build/board.bin | jq .common.serialNumber"
./build/idplate -sysfs-path build/board.bin | jq .common.serialNumber
