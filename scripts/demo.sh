#!/bin/sh
# Builds idplate, idplate-mkimage and the factory station idplate-factory,
# runs idplate on the bundled sample EEPROM images, and takes a new board
# through the factory path: by hand with idplate-mkimage, then through the
# station with a ledger of its own.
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

# The station: a ledger gives each board a serial number and MAC addresses
# no other board has; the board's image is written (here into a file, at
# the factory into the chip's node), read back, recorded, and its label
# drawn. The ledger is a temporary one; the image and the label stay in
# build/.
ledger=$(mktemp -d)
trap 'rm -rf "$ledger"' EXIT
echo "\$ idplate-factory init -ledger $ledger/ledger.db -serial SN-###### -mac-pool 02:1a:2b:00:00:00/24"
./build/idplate-factory init -ledger "$ledger/ledger.db" -serial 'SN-######' -mac-pool 02:1a:2b:00:00:00/24
echo "\$ idplate-factory program -ledger $ledger/ledger.db -template samples/duko.json -station demo -label build/station.png build/station.bin"
./build/idplate-factory program -ledger "$ledger/ledger.db" -template samples/duko.json -station demo \
    -label build/station.png build/station.bin
echo "\$ idplate-factory list -ledger $ledger/ledger.db"
./build/idplate-factory list -ledger "$ledger/ledger.db"
