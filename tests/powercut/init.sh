#!/bin/sh
# /init of the power-cut VM (busybox sh). The disk (/dev/vda, ext4) holds the
# station's SQLite ledger and the image files that stand for its chips, and
# keeps them from one boot to the next; the host cuts the power while the
# station runs. Each boot checks what the last cut left on the disk (the
# ledger's integrity, its boards, the identity on every image file the last
# boot wrote) and sends that to the host on the second serial port as a
# base64-encoded tar archive; then it runs the station, its input the next
# image files, one per line, and its output, one line per board, on the same
# port, until the power goes. Beside the station, the sender (deliver
# -follow) hands every event to /factory/deliver.sh, which tells the host
# each event's id on the third serial port; each boot's checks list the
# ledger's outbox, so the host can tell that every event it was handed is
# still there.
#
# Kernel command line: powercut.boot=N, the boot's number (the first one makes
# the ledger); powercut.last: check, then power off without running the
# station.
set -eu

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

PORT=/dev/ttyS1
DELIVERIES=/dev/ttyS2 # deliver.sh's lines, and the sender's end
LEDGER=/mnt/ledger.db
TARGETS=/mnt/targets
R=/tmp/results # archived and sent to the host
mkdir -p "$R/targets"
# Bytes as written: no line feed turned into CR LF, nothing echoed back.
stty -F "$PORT" raw -echo
stty -F "$DELIVERIES" raw -echo

read -r cmdline < /proc/cmdline
BOOT=$(echo "$cmdline" | sed -n 's/.*powercut\.boot=\([0-9]*\).*/\1/p')
LAST=0
case " $cmdline " in *" powercut.last "*) LAST=1 ;; esac
echo "$BOOT" > "$R/boot"

send_results() {
    {
        echo "=====IDPLATE-RESULTS-BEGIN====="
        tar -c -C "$R" . | gzip -c | base64
        echo "=====IDPLATE-RESULTS-END====="
    } > "$PORT"
}

# A VM that cannot set up still reports, so the host shows why.
fail_setup() {
    echo "$*" > "$R/setup-failed"
    dmesg > "$R/dmesg.txt"
    send_results
    poweroff -f
}

# run LABEL COMMAND...: the status, standard output and standard error of a
# command, as LABEL.status, LABEL.stdout and LABEL.stderr.
run() {
    label=$1
    shift
    status=0
    "$@" > "$R/$label.stdout" 2> "$R/$label.stderr" || status=$?
    echo "$status" > "$R/$label.status"
}

while read -r module; do
    insmod "/modules/$module.ko" || fail_setup "insmod $module failed"
done < /modules/load
tries=0
while [ ! -b /dev/vda ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mkdir -p /mnt
# The file system's defaults (data=ordered, a journal commit every 5 s, the
# kernel writing dirty pages back after 30 s), as on a station's PC: what a
# program does not sync stays in the page cache for a while, and dies with it.
mount -t ext4 /dev/vda /mnt || fail_setup "cannot mount /dev/vda"
# Shows the journal replayed after each cut.
dmesg | grep -i -e ext4 -e jbd2 > "$R/mount.log" || true

if [ "$BOOT" = 1 ]; then
    run init idplate-factory init -ledger "$LEDGER" -serial 'SN-######' \
        -mac-pool 02:1a:2b:00:00:00/32
fi

# SQLite's own check of every page and index; it also replays the ledger's
# write-ahead log, as the station's next open would.
run integrity sqlite3 -batch "$LEDGER" 'PRAGMA integrity_check'
run list idplate-factory list -ledger "$LEDGER" -format json
# The outbox, a row per event: its id, its board, its state, and whether the
# ledger holds the event it stands for.
run outbox sqlite3 -batch "$LEDGER" "SELECT o.event_id, o.serial, o.state, e.serial IS NOT NULL
    FROM outbox o LEFT JOIN events e ON e.serial = o.serial AND e.seq = o.seq ORDER BY o.id"
# Every file the last boot left (its image files, and the temporary files a
# cut stopped short of their names), read as idplate reads a chip.
for file in "$TARGETS/b$((BOOT - 1))-"*; do
    [ -f "$file" ] || continue
    run "targets/${file##*/}" idplate -sysfs-path "$file"
done
send_results

if [ "$LAST" = 1 ]; then
    umount /mnt
    poweroff -f
fi

mkdir -p "$TARGETS"
# The station takes image files that exist, as a fixture's chips do. Each
# is made just before its path is given, one board ahead of the station: a
# line of the station's output asks for the next. A generator running ahead
# would fill the disk with empty files the pipe holds back.
#
# On odd boots, after every 32nd board the line stands idle for 1.5 s, as
# between two trays: no next board's allocation syncs the log then, so the
# last boards' records stay in the page cache while the sender hands them
# over, and only its claim puts them on the disk. Even boots program without
# a pause, so that their cuts land among the station's own writes.
mkfifo /tmp/done
next_target() {
    n=$((n + 1))
    : > "$TARGETS/b$BOOT-$n.bin"
    echo "$TARGETS/b$BOOT-$n.bin"
}
targets() {
    n=0
    next_target
    next_target
    while read -r _; do
        [ $((BOOT % 2)) -eq 0 ] || [ $((n % 32)) -ne 0 ] || sleep 1.5
        next_target
    done < /tmp/done
}

# The sender, as it runs beside a floor's stations. Its stopping before the
# cut is a failure too.
{
    status=0
    idplate-factory deliver -ledger "$LEDGER" -notify exec:/factory/deliver.sh -follow \
        > /tmp/deliver.stdout 2> /tmp/deliver.stderr || status=$?
    echo "=====POWERCUT-DELIVER-END===== status $status: $(tail -c 300 /tmp/deliver.stderr |
        tr '\n' ' ')" > "$DELIVERIES"
} &

echo "=====POWERCUT-STATION=====" > "$PORT"
targets | idplate-factory station -ledger "$LEDGER" -template /factory/duko.json -station vm \
    -date 01.02.2024 2> /tmp/station.stderr | tee /tmp/done > "$PORT" || true
# Only a cut should end a boot: the station stopping on its own is a failure.
echo "=====POWERCUT-STATION-END===== $(tail -c 300 /tmp/station.stderr | tr '\n' ' ')" > "$PORT"
poweroff -f
