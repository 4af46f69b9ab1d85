#!/bin/sh
# /init of the test VM (busybox sh). Loads i2c-stub, i2c-dev and at24, creates
# real at24 EEPROM nodes, runs /bin/idplate against each node and against a
# plain file holding the same bytes; programs the chip with /bin/idplate-mkimage
# through the at24 driver and reads it back with idplate (the factory
# section); programs it with /bin/idplate-factory and an SQLite ledger (the
# station section); runs the boot-time helpers on a node (the board section); and
# sends every result back to the host on the second serial port as a
# base64-encoded tar archive.

/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

R=/tmp/results          # one directory per case, archived at the end
W=/tmp/files            # plain-file copies of the chip contents
mkdir -p $R $W /etc/idplate
LOG=$R/vm.log

log() { echo "$(cut -d" " -f1 /proc/uptime) $*" >> $LOG; }

# Hand the results to the host and stop the VM. The console on ttyS0 carries
# the kernel log; ttyS1 carries nothing but the archive between the markers.
finish() {
    dmesg > $R/dmesg.txt
    stty -F /dev/ttyS1 raw -echo 2>/dev/null
    {
        echo "=====IDPLATE-RESULTS-BEGIN====="
        tar -c -C $R . | gzip -c | base64
        echo "=====IDPLATE-RESULTS-END====="
    } > /dev/ttyS1
    sync
    reboot -f
}

# A VM that fails to set up still reports, so the host shows why.
fail_setup() {
    log "SETUP FAILED: $*"
    echo "$*" > $R/setup-failed
    finish
}

BUS=/sys/bus/i2c/devices/i2c-0
NODE=/sys/bus/i2c/devices/0-0053/eeprom

# The stub answers at 0x53 (the 24c02 of most cases) and at 0x56, its last
# address: a 24c04 there spans 0x56 and 0x57, and nothing answers at 0x57.
insmod /modules/i2c-stub.ko chip_addr=0x53,0x56 || fail_setup "insmod i2c-stub"
insmod /modules/i2c-dev.ko || fail_setup "insmod i2c-dev"
insmod /modules/at24.ko || fail_setup "insmod at24"
[ "$(cat $BUS/name 2>/dev/null)" = "SMBus stub driver" ] ||
    fail_setup "i2c-0 is not the stub: $(cat $BUS/name 2>&1)"
echo 24c02 0x53 > $BUS/new_device || fail_setup "new_device 24c02 0x53"
[ -e $NODE ] || fail_setup "no node $NODE after new_device"

# The unprivileged user of the permission case.
echo 'root:x:0:0:root:/:/bin/sh' > /etc/passwd
echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >> /etc/passwd
echo 'root:x:0:' > /etc/group
echo 'nogroup:x:65534:' >> /etc/group

# run_idplate DIR LABEL [ARGS...]: status, stdout and stderr of one run.
run_idplate() {
    d=$1; l=$2; shift 2
    /bin/idplate "$@" > $d/$l.stdout 2> $d/$l.stderr
    echo $? > $d/$l.status
}

# run_idplate_as_nobody DIR LABEL PATH
run_idplate_as_nobody() {
    su -s /bin/sh nobody -c "/bin/idplate -sysfs-path $3" > $1/$2.stdout 2> $1/$2.stderr
    echo $? > $1/$2.status
}

# program CASE NODE: write the case's image into the chip through the at24
# node, read the node back for the host to compare with the image, and keep
# the bytes as read in a plain file for the comparison run.
program() {
    log "case $1"
    d=$R/$1
    mkdir -p $d
    cat /cases/$1.bin > $2 || log "$1: writing $2 failed"
    cat $2 > $d/readback.bin 2> $d/readback.err
    cp $d/readback.bin $W/$1.bin
}

# sysfs_case CASE: the node given with -sysfs-path, then the plain file.
sysfs_case() {
    program $1 $NODE
    run_idplate $R/$1 node -sysfs-path $NODE
    echo $NODE > $R/$1/node.path
    run_idplate $R/$1 file -sysfs-path $W/$1.bin
    echo $W/$1.bin > $R/$1/file.path
}

# config_case CASE: the node derived from i2c-bus 0 and i2c-address 0x53.
config_case() {
    program $1 $NODE
    printf '{"i2c-bus": 0, "i2c-address": "0x53"}\n' > /etc/idplate/config.json
    run_idplate $R/$1 node
    rm /etc/idplate/config.json
    echo $NODE > $R/$1/node.path
    run_idplate $R/$1 file -sysfs-path $W/$1.bin
    echo $W/$1.bin > $R/$1/file.path
}

log "kernel $(uname -r)"

sysfs_case duko
sysfs_case wizu
config_case duko-config
config_case wizu-config
sysfs_case duko-offset-240
sysfs_case duko-offset-256
sysfs_case wizu-offset-240
sysfs_case erased
sysfs_case crc-mismatch
sysfs_case unknown-variant

# The node at mode 0600, read by an unprivileged user; the plain file gets
# the same owner and mode.
c=permission
program $c $NODE
log "at24 node mode as created: $(stat -c '%a %U' $NODE)"
chmod 0600 $NODE
stat -c '%a %U' $NODE > $R/$c/node.mode
run_idplate_as_nobody $R/$c node $NODE
echo $NODE > $R/$c/node.path
chmod 0600 $W/$c.bin
run_idplate_as_nobody $R/$c file $W/$c.bin
echo $W/$c.bin > $R/$c/file.path

# The device deleted before the run: its node is gone.
c=deleted
program $c $NODE
echo 0x53 > $BUS/delete_device || log "delete_device 0x53 failed"
[ -e $NODE ] && log "$NODE still exists after delete_device"
mkdir -p $R/$c
run_idplate $R/$c node -sysfs-path $NODE
echo $NODE > $R/$c/node.path
rm $W/$c.bin
run_idplate $R/$c file -sysfs-path $W/$c.bin
echo $W/$c.bin > $R/$c/file.path

# A chip that does not answer: the 24c04 at 0x56 has its upper 256 bytes at
# 0x57, where no chip is. Only the lower half is written and read back.
c=no-answer
NODE4=/sys/bus/i2c/devices/0-0056/eeprom
echo 24c04 0x56 > $BUS/new_device || log "new_device 24c04 0x56 failed"
mkdir -p $R/$c
if [ -e $NODE4 ]; then
    cat /cases/$c.bin > $NODE4 || log "$c: writing $NODE4 failed"
    log "case $c"
    dd if=$NODE4 of=$R/$c/readback.bin bs=256 count=1 2> $R/$c/readback.err
    # How the node answers plain reads of the upper half, and across both.
    log "1-byte read at 256: $(dd if=$NODE4 of=/dev/null bs=1 skip=256 count=1 2>&1 | head -1)"
    log "512-byte read at 0: $(head -c 512 $NODE4 2>&1 >/dev/null)"
    log "idplate on $NODE4"
    run_idplate $R/$c node -sysfs-path $NODE4
    log "idplate done"
else
    log "no node $NODE4"
fi
echo $NODE4 > $R/$c/node.path

# --- factory ------------------------------------------------------------------
# idplate-mkimage writes each board's image into the 24c02 through the at24
# driver's own write path, once by the shell's redirection and once with -o
# (written in place, as the node cannot be replaced), and idplate reads the
# board back. Each description is the report idplate must print. The chip is
# zeroed first, so the read-back shows that no byte past the image is
# written; a refused image leaves the chip as it was.
[ -e "$NODE" ] || echo 24c02 0x53 > "$BUS/new_device" || log "factory: new_device 24c02 0x53 failed"

# factory_write CASE HOW DESCRIPTION [OPTIONS...]: HOW is "redirect" or "o".
factory_write() {
    fc=$1; how=$2; description=$3; shift 3
    fdir=$R/$fc
    mkdir -p "$fdir"
    log "case $fc"
    if [ "$how" = redirect ]; then
        /bin/idplate-mkimage "$@" "$description" > "$NODE" 2> "$fdir/mkimage.stderr"
    else
        /bin/idplate-mkimage "$@" -o "$NODE" "$description" > "$fdir/mkimage.stdout" 2> "$fdir/mkimage.stderr"
    fi
    echo $? > "$fdir/mkimage.status"
    cat "$NODE" > "$fdir/readback.bin" 2> "$fdir/readback.err"
    stat -c %s "$NODE" > "$fdir/node.size"
}

cat /factory/zeros.bin > "$NODE" || log "factory: zeroing $NODE failed"
factory_write factory-duko redirect /factory/duko.json
run_idplate "$R/factory-duko" node -sysfs-path "$NODE"
cat /factory/zeros.bin > "$NODE" || log "factory: zeroing $NODE failed"
factory_write factory-wizu o /factory/wizu.json
run_idplate "$R/factory-wizu" node -sysfs-path "$NODE"
factory_write factory-chip-size o /factory/duko-offset-256.json -chip-size 256
# The same record without -chip-size: the node says the chip's size, so the
# image is refused before the first byte; a node that said nothing would
# take 256 bytes and refuse the rest, and the message would say so.
factory_write factory-past-end redirect /factory/duko-offset-256.json
factory_write factory-past-end-o o /factory/duko-offset-256.json
# --- end of factory -------------------------------------------------------------

# ---- station: idplate-factory on the real chip --------------------------------
# The factory station with an SQLite ledger in /tmp: it programs the zeroed
# 24c02 through the at24 node, and idplate reads the board back. Then a
# board whose device record lies in the upper half of the 24c04 at 0x56,
# where no chip answers: the driver refuses the write, and the ledger must
# record the board failed; then the same chip, whose device record now
# cannot be read, refused before anything is allocated. Results in
# $R/station.
if [ -x /bin/idplate-factory ]; then
    log "station"
    S=$R/station
    L=/tmp/ledger.db
    mkdir -p $S
    station_run() { # station_run LABEL COMMAND...
        l=$1; shift
        "$@" > "$S/$l.stdout" 2> "$S/$l.stderr"
        echo $? > "$S/$l.status"
    }
    station_run init /bin/idplate-factory init -ledger $L -serial 'SN-####' \
        -mac-pool 02:1a:2b:00:00:00/44
    [ -e "$NODE" ] || echo 24c02 0x53 > "$BUS/new_device" || log "station: new_device 24c02 0x53 failed"
    cat /factory/zeros.bin > "$NODE" || log "station: zeroing $NODE failed"
    station_run program /bin/idplate-factory program -ledger $L -template /factory/duko.json \
        -station vm -date 01.02.2024 "$NODE"
    cat "$NODE" > $S/readback.bin 2> $S/readback.err
    station_run node /bin/idplate -sysfs-path "$NODE"
    [ -e "$NODE4" ] || echo 24c04 0x56 > "$BUS/new_device" || log "station: new_device 24c04 0x56 failed"
    # A blank lower half, which the station takes; the write then fails
    # where no chip answers, after the lower half took the common record.
    cat /factory/zeros.bin > "$NODE4" || log "station: zeroing $NODE4 failed"
    station_run refused /bin/idplate-factory program -ledger $L \
        -template /factory/duko-offset-256.json -station vm -date 01.02.2024 "$NODE4"
    # Now the chip holds a common record whose device record cannot be
    # read: refused before anything is allocated.
    station_run unreadable /bin/idplate-factory program -ledger $L \
        -template /factory/duko-offset-256.json -station vm -date 01.02.2024 "$NODE4"
    station_run list /bin/idplate-factory list -ledger $L
    log "station: done"
fi
# ---- end of station -----------------------------------------------------------

# ---- board: boot-time publication and factory MAC addresses ----------------
# The boot path on the real node: the configuration file names it, the node
# is root's alone (0600), idplate-publish runs as root and publishes the
# document, user nobody reads the document but not the node, idplate-macs
# gives a dummy interface the board's mac1. Then the BusyBox init script does
# it all again from scratch. Results in $R/board.
board_run() { # board_run LABEL COMMAND...: status, stdout and stderr of one run
    l=$1; shift
    "$@" > "$R/board/$l.stdout" 2> "$R/board/$l.stderr"
    echo $? > "$R/board/$l.status"
}
board_as_nobody() { # board_as_nobody LABEL SHELL-COMMAND
    su -s /bin/sh nobody -c "$2" > "$R/board/$1.stdout" 2> "$R/board/$1.stderr"
    echo $? > "$R/board/$1.status"
}
log "board: boot path"
mkdir -p $R/board /run
mount -t tmpfs -o mode=0755 tmpfs /run
[ -e $NODE ] || echo 24c02 0x53 > $BUS/new_device || log "board: new_device 24c02 0x53 failed"
cat /cases/board.bin > $NODE || log "board: writing $NODE failed"
cat $NODE > $R/board/readback.bin 2> $R/board/readback.err
printf '{"i2c-bus": 0, "i2c-address": "0x53"}\n' > /etc/idplate/config.json
chmod 0600 $NODE
insmod /modules/dummy.ko numdummies=2 || log "board: insmod dummy failed"
echo 'dummy0 mac1' > /etc/idplate/interfaces
# The helper runs the idplate under test, not the one of its installed path.
board_run publish env IDPLATE=/bin/idplate /usr/libexec/idplate/idplate-publish
stat -c '%a %U' /run/idplate/board.json > $R/board/published.mode 2>&1
ls -a /run/idplate > $R/board/run-idplate.list 2>&1
board_as_nobody nobody-document "cat /run/idplate/board.json"
board_as_nobody nobody-node "/bin/idplate -sysfs-path $NODE"
board_run macs /usr/libexec/idplate/idplate-macs
cat /sys/class/net/dummy0/address > $R/board/dummy0.address 2>&1

# BusyBox init: the same steps from the init script, with a document gone
# and a second interface in the mapping.
rm /run/idplate/board.json
printf 'dummy0 mac1\ndummy1 mac0\n' > /etc/idplate/interfaces
board_run init-script env IDPLATE=/bin/idplate /etc/init.d/S15idplate start
cp /run/idplate/board.json $R/board/init-script.document
cat /sys/class/net/dummy1/address > $R/board/dummy1.address 2>&1
# restart under a live network: the document again, dummy1 keeps the
# address it has been given since.
ip link set dev dummy1 address 02:00:00:00:00:01 || log "board: setting dummy1's address failed"
rm /run/idplate/board.json
board_run init-restart env IDPLATE=/bin/idplate /etc/init.d/S15idplate restart
cp /run/idplate/board.json $R/board/init-restart.document
cat /sys/class/net/dummy1/address > $R/board/dummy1-after-restart.address 2>&1
rm /etc/idplate/config.json /etc/idplate/interfaces
log "board: done"
# ---- end of board -----------------------------------------------------------

log "done"
finish
