#!/bin/sh
# The factory station's ledger under load: 1, 4 and 16 stations at once
# programming boards into image files, on each ledger backend.
#
# Two measurements per row, both wall-clock (a ledger's waits are time, not
# instructions), so run it on a quiet machine:
#   program runs: STATIONS shell loops of `idplate-factory program` into image
#                 files, one process per board as a station runs it; boards/s
#                 over the whole batch.
#   ledger part:  bench/factory_bench.cpp: STATIONS processes each doing what
#                 program does, board after board, timing the ledger's steps;
#                 the allocation plus the recording of one board, p50 and p99
#                 over every board, and the opening of the ledger apart.
# The SQLite ledger is a file in the build directory (on disk); the image
# files, which stand for the chips, go to a tmpfs when there is one.
#
# Usage: bench/factory.sh [--check]
#   --check  exit 1 when a target is missed: with 4 stations, at least 200
#            boards/s of program runs and a ledger part of at most 10 ms at
#            the 99th percentile, on each backend measured.
# Needs what `scripts/deps.sh bench` installs (pgbench, for the PostgreSQL
# server's own connection rate, comes with the server's client).
# Build directory: build-bench-factory (BENCH_DIR overrides). Boards per row:
# BENCH_BOARDS (default 400).
# PostgreSQL rows: when BENCH_POSTGRES_SERVER names a script that starts a
# test server (`SCRIPT start DIR` prints nothing and leaves a server running,
# `SCRIPT createdb DIR NAME` prints the new database's URI, `SCRIPT stop DIR`),
# or skipped with a message.
set -eu
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = --check ] && check=1
out=${BENCH_DIR:-build-bench-factory}
boards=${BENCH_BOARDS:-400}
mkdir -p "$out"
out=$(cd "$out" && pwd)

{
    cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DIDPLATE_BUILD_TESTS=OFF \
        -DIDPLATE_FACTORY_BENCH=ON
    cmake --build "$out/build" -j2 --target idplate-factory factory-bench
} >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 2; }
factory=$out/build/idplate-factory
bench=$out/build/factory-bench
template=$PWD/samples/duko.json

images=$out/images
[ -d /dev/shm ] && [ -w /dev/shm ] && images=$(mktemp -d /dev/shm/idplate-bench.XXXXXX)
pgdir=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    rm -rf "$images" "$out/ledgers"
    if [ -n "$pgdir" ]; then "$BENCH_POSTGRES_SERVER" stop "$pgdir" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM

# A new ledger for one row: $1 backend, $2 row name.
fresh_ledger() {
    case $1 in
    SQLite) echo "$out/ledgers/$2.db" ;;
    PostgreSQL) "$BENCH_POSTGRES_SERVER" createdb "$pgdir" "bench_$2" ;;
    esac
}

# Runs/s of $1 shell loops at once, sharing $boards runs between them: each
# run is `$2 LOOP RUN`, a shell function.
loop_rate() {
    per=$((boards / $1))
    start=$(date +%s.%N)
    s=0
    while [ "$s" -lt "$1" ]; do
        (
            i=0
            while [ "$i" -lt "$per" ]; do
                "$2" "$s" "$i"
                i=$((i + 1))
            done
        ) &
        s=$((s + 1))
    done
    wait
    end=$(date +%s.%N)
    echo "$start $end $((per * $1))" | awk '{ printf "%.0f", $3 / ($2 - $1) }'
}

# One board of a station's loop, into its own image file, on $ledger.
# shellcheck disable=SC2317 # run by loop_rate
program_board() {
    "$factory" program -ledger "$ledger" -template "$template" -station "s$1" \
        -date 01.02.2024 -ledger-timeout 60 "$images/p$1-$2.bin" >/dev/null ||
        echo "program failed" >&2
}

# A run of a program that does nothing.
# shellcheck disable=SC2317 # run by loop_rate
do_nothing() {
    /bin/true
}

backends=SQLite
if [ -n "${BENCH_POSTGRES_SERVER:-}" ]; then
    pgdir=$(mktemp -d /tmp/idplate-bench-pg.XXXXXX)
    "$BENCH_POSTGRES_SERVER" start "$pgdir" >/dev/null
    backends="SQLite PostgreSQL"
else
    echo "PostgreSQL rows skipped: BENCH_POSTGRES_SERVER is not set" >&2
fi

mkdir -p "$out/ledgers"
results=$out/results
: >"$results"
echo "| Backend | Stations | Program runs, boards/s | Ledger part p50 | Ledger part p99 | Ledger part max | Open p99 | In-process boards/s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for backend in $backends; do
    for stations in 1 4 16; do
        for run in program inprocess; do
            ledger=$(fresh_ledger "$backend" "$run$stations")
            "$factory" init -ledger "$ledger" -serial 'SN-########' \
                -mac-pool 02:1a:2b:00:00:00/24 >/dev/null
            rm -f "$images"/*
            if [ "$run" = program ]; then
                rate=$(loop_rate "$stations" program_board)
            else
                # The driver's one line of figures, split into $1...$8.
                # shellcheck disable=SC2046
                set -- $("$bench" "$ledger" "$template" "$images" "$stations" $((boards / stations)))
            fi
        done
        echo "| $backend | $stations | $rate | $6 ms | $7 ms | $8 ms | $5 ms | $4 |"
        echo "$backend $stations $rate $7" >>"$results"
    done
done
echo
echo "Boards per row: $boards; $(nproc) cores; $(uname -m); load average $(cut -d' ' -f1-3 /proc/loadavg)."

# The machine's own ceiling: 4 loops like the program runs', of a program
# that does nothing (/bin/true), show what starting a process costs here.
echo "Starting processes on their own: $(loop_rate 4 do_nothing) runs/s of /bin/true in 4 loops."

# The server's own ceiling: every program run (and every board of the
# in-process driver) opens a connection of its own, and PostgreSQL starts a
# backend process for each. pgbench measures how many connections a second
# the server accepts here, doing nothing else.
if [ -n "$pgdir" ] && command -v pgbench >/dev/null; then
    uri=$("$BENCH_POSTGRES_SERVER" createdb "$pgdir" bench_connections)
    echo 'SELECT 1;' >"$out/select1.sql"
    pgbench -n -C -c 4 -j 2 -T 5 -f "$out/select1.sql" "$uri" 2>/dev/null |
        awk '/^tps/ { printf "PostgreSQL on its own: %.0f new connections/s (pgbench -C, 4 clients, SELECT 1).\n", $3 }'
fi

# What one program run costs in instructions, whatever the machine's load:
# the whole process (loader included) and the ledger's share (opening,
# allocation, recording), from callgrind, on an SQLite ledger.
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    ledger=$out/ledgers/callgrind.db
    "$factory" init -ledger "$ledger" -serial 'SN-######' -mac-pool 02:1a:2b:00:00:00/24 >/dev/null
    "$factory" program -ledger "$ledger" -template "$template" "$images/warm.bin" >/dev/null
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$factory" program \
        -ledger "$ledger" -template "$template" "$images/counted.bin" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes "$out/callgrind.out" 2>/dev/null | awk '
        /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
        /openLedger|SqliteLedger::allocate|SqliteLedger::record/ { gsub(",", "", $1); ledger += $1 }
        END { printf "One program run (SQLite, callgrind): %d instructions, of which the ledger %d (opening, allocation, recording).\n", total, ledger }'
fi

status=0
while read -r backend stations rate p99; do
    [ "$stations" = 4 ] || continue
    if awk -v r="$rate" 'BEGIN { exit !(r >= 200) }'; then
        echo "target met:    $backend, 4 stations: program runs >= 200 boards/s ($rate)"
    else
        echo "target MISSED: $backend, 4 stations: program runs >= 200 boards/s ($rate)"
        status=1
    fi
    if awk -v p="$p99" 'BEGIN { exit !(p <= 10) }'; then
        echo "target met:    $backend, 4 stations: ledger part p99 <= 10 ms ($p99 ms)"
    else
        echo "target MISSED: $backend, 4 stations: ledger part p99 <= 10 ms ($p99 ms)"
        status=1
    fi
done <"$results"
[ "$check" = 1 ] && exit "$status"
exit 0
