#!/bin/sh
# The factory station under load: 1, 4 and 16 stations at once programming
# boards into image files, on each ledger backend, beside the ceilings of
# the machine itself, all measured in the same run.
#
# Per row (a backend and a number of stations), all wall-clock (a ledger's
# waits are time, not instructions), so run it on a quiet machine:
#   ledger ceiling: bench/factory_bench.cpp's ledger mode, STATIONS processes
#                   each running only the ledger's SQL for a board (the
#                   allocation's transaction, synced, and the recording's)
#                   on one connection: what no station can exceed.
#   station mode:   STATIONS `idplate-factory station` processes, each fed
#                   its share of the boards as lines of targets; boards/s
#                   over the whole batch.
#   ledger part:    the ledger's part of a board (allocation plus recording)
#                   in station mode, p50 and p99 over every board, from
#                   factory_bench.cpp's station mode (the station's own run
#                   of a board, timed).
#   program runs:   STATIONS shell loops of `idplate-factory program`, one
#                   process and one connection per board; on PostgreSQL
#                   straight to the server and through PgBouncer.
# Per backend, the page's cost: one station timed from its first line to
# its last board's, alone and with its page served (-http) to one live client
# (bench/page_client.py, which loads the labels as the page's browser
# does), in alternate rounds, the best round of each.
# And once: the ledger disk's own sync rate (an fdatasync loop in the
# SQLite ledgers' directory), how fast the machine starts a process that
# does nothing, how many new connections a second PostgreSQL accepts, and
# the instructions of one program run.
# Per backend, what delivery to the MES costs: one station timed as for the
# page's cost, alone and with -notify to a live receiver on loopback
# (bench/notify_receiver.py, which takes every event with 200), in alternate
# rounds, the best round of each; and how many of the boards' events the
# receiver had taken once the station had exited.
#
# The SQLite ledgers are files in the build directory (on disk); the image
# files, which stand for the chips, go to a tmpfs when there is one.
#
# Usage: bench/factory.sh [--check] [page | notify]
#   page     only the page's cost (what CI checks: the other figures need a
#            quiet machine)
#   notify   only delivery's cost
#   --check  exit 1 when a target is missed:
#            SQLite, 4 stations: station mode >= 0.7 x the ledger ceiling;
#            PostgreSQL, 16 stations: station mode >= 0.7 x the ledger
#              ceiling and >= 10 x the program runs;
#            PostgreSQL, 16 stations: program runs through PgBouncer >= 3 x
#              straight to the server;
#            4 stations in station mode: ledger part p99 <= 10 ms, on each
#              backend measured;
#            one station with its page open >= 0.95 x alone, on each
#              backend measured;
#            one station with -notify >= 0.95 x alone, on each backend
#              measured.
# Needs what `scripts/deps.sh bench` installs (pgbench comes with the
# server's client).
# Build directory: build-bench-factory (BENCH_DIR overrides). Boards per row:
# BENCH_BOARDS (default 400); per round of the page's cost:
# BENCH_PAGE_BOARDS (default 2000), in BENCH_PAGE_ROUNDS rounds (default 5).
# PostgreSQL rows: when BENCH_POSTGRES_SERVER names scripts/postgres-server.sh
# (or a script like it: `SCRIPT start DIR` leaves a server running with a
# PgBouncer beside it, `SCRIPT createdb DIR NAME [--pgbouncer]` prints the
# new database's URI, straight or through PgBouncer, `SCRIPT stop DIR`),
# started with the server's durability settings; skipped with a message
# otherwise.
set -eu
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = --check ] && { check=1; shift; }
only=${1:-}
case $only in
"" | page | notify) ;;
*) echo "usage: bench/factory.sh [--check] [page | notify]" >&2; exit 2 ;;
esac
out=${BENCH_DIR:-build-bench-factory}
boards=${BENCH_BOARDS:-400}
page_boards=${BENCH_PAGE_BOARDS:-2000}
page_rounds=${BENCH_PAGE_ROUNDS:-5}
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
mkdir -p "$images"
pgdir=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    rm -rf "$images" "$out/ledgers"
    if [ -n "$pgdir" ]; then "$BENCH_POSTGRES_SERVER" stop "$pgdir" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM

# A new, initialised ledger: $1 backend, $2 row name, $3 "--pgbouncer" to
# reach it through PgBouncer.
fresh_ledger() {
    case $1 in
    SQLite) location="$out/ledgers/$2.db" ;;
    PostgreSQL)
        # shellcheck disable=SC2086 # no flag, or the one flag
        location=$("$BENCH_POSTGRES_SERVER" createdb "$pgdir" "bench_$2" ${3:-})
        ;;
    esac
    "$factory" init -ledger "$location" -serial 'SN-########' \
        -mac-pool 02:1a:2b:00:00:00/24 >/dev/null
    echo "$location"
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

# A station's input: $2 targets that exist already (empty image files named
# $1N.bin in the images' directory), one a line.
target_lines() {
    i=0
    while [ "$i" -lt "$2" ]; do
        : >"$images/$1$i.bin"
        echo "$images/$1$i.bin"
        i=$((i + 1))
    done
}

# Boards/s of $1 idplate-factory station processes on $ledger, each fed its
# share of the boards.
station_rate() {
    per=$((boards / $1))
    s=0
    while [ "$s" -lt "$1" ]; do
        target_lines "s$s-" "$per" >"$out/lines$s"
        s=$((s + 1))
    done
    start=$(date +%s.%N)
    s=0
    while [ "$s" -lt "$1" ]; do
        "$factory" station -ledger "$ledger" -template "$template" -station "s$s" \
            -date 01.02.2024 -ledger-timeout 60 <"$out/lines$s" >"$out/station$s.out" &
        s=$((s + 1))
    done
    wait
    end=$(date +%s.%N)
    if grep -qv '"outcome":"programmed"' "$out"/station*.out; then
        echo "station: a board was not programmed" >&2
        grep -hv '"outcome":"programmed"' "$out"/station*.out | head -3 >&2
    fi
    rm -f "$out"/station*.out "$out"/lines*
    echo "$start $end $((per * $1))" | awk '{ printf "%.0f", $3 / ($2 - $1) }'
}

# Boards/s of one station on $ledger, $page_boards boards timed from its
# first line to its last board's; with its page served to one live client
# when $1 is "page" (which then serves until SIGTERM), delivering to a live
# receiver when $1 is "notify" (the events the receiver took by the
# station's exit are added to $out/notify-taken). The station is up (and
# the client's event stream open) before the first line.
timed_station() {
    target_lines t "$page_boards" >"$out/timed-lines"
    rm -f "$out/timed-input" "$out/timed-output" "$out/ready"
    mkfifo "$out/timed-input" "$out/timed-output"
    page=""
    if [ "$1" = page ]; then
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        page="-http 127.0.0.1:$port"
    fi
    if [ "$1" = notify ]; then
        rm -f "$out/receiver-port" "$out/receiver-taken"
        bench/notify_receiver.py "$out/receiver-port" "$out/receiver-taken" 2>"$out/receiver.err" &
        receiver=$!
        while [ ! -s "$out/receiver-port" ]; do
            kill -0 "$receiver" 2>/dev/null || { cat "$out/receiver.err" >&2; exit 2; }
            sleep 0.02
        done
        page="-notify http://127.0.0.1:$(cat "$out/receiver-port")/boards"
    fi
    # shellcheck disable=SC2086 # no flag, or -http or -notify and its value
    "$factory" station -ledger "$ledger" -template "$template" -station page \
        -date 01.02.2024 -ledger-timeout 60 $page <"$out/timed-input" >"$out/timed-output" &
    station=$!
    head -n "$page_boards" <"$out/timed-output" >"$out/timed.out" &
    lines=$!
    exec 9>"$out/timed-input"
    if [ "$1" = page ]; then
        bench/page_client.py "127.0.0.1:$port" "$out/ready" 9>&- 2>"$out/client.err" &
        client=$!
        while [ ! -s "$out/ready" ]; do
            kill -0 "$client" 2>/dev/null || { cat "$out/client.err" >&2; exit 2; }
            sleep 0.02
        done
    else
        sleep 0.3
    fi
    start=$(date +%s.%N)
    cat "$out/timed-lines" >&9
    exec 9>&-
    wait "$lines" || true
    end=$(date +%s.%N)
    [ "$1" != page ] || kill -TERM "$station" 2>/dev/null || true
    wait "$station" || true
    if [ "$1" = notify ]; then
        kill -TERM "$receiver"
        wait "$receiver" || true
        cat "$out/receiver-taken" >>"$out/notify-taken"
    fi
    if [ "$1" = page ] && ! wait "$client"; then
        cat "$out/client.err" >&2
        exit 2
    fi
    # A figure counts only when every board was programmed (this runs in
    # $(...): its exit ends the script, which runs with set -e).
    if [ "$(grep -c '"outcome":"programmed"' "$out/timed.out")" != "$page_boards" ]; then
        echo "station: a board was not programmed" >&2
        grep -v '"outcome":"programmed"' "$out/timed.out" | head -3 >&2
        exit 2
    fi
    rm -f "$out/timed-input" "$out/timed-output" "$out/timed-lines" "$out/timed.out" \
        "$out/ready" "$images"/t*.bin
    echo "$start $end $page_boards" | awk '{ printf "%.0f", $3 / ($2 - $1) }'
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
if [ -z "$only" ]; then
    echo "| Backend | Stations | Ledger ceiling, boards/s | Station mode, boards/s | Ledger part p50 | Ledger part p99 | Program runs, boards/s | Program runs through PgBouncer |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for backend in $backends; do
        for stations in 1 4 16; do
            # The figures' lines, split into $1...$7 (stations boards seconds
            # boards/s p50 p99 max).
            ledger=$(fresh_ledger "$backend" "ceiling$stations")
            # shellcheck disable=SC2046
            set -- $("$bench" ledger "$ledger" "$images" "$stations" $((boards / stations)))
            ceiling=$4
            ledger=$(fresh_ledger "$backend" "station$stations")
            rate=$(station_rate "$stations")
            rm -f "$images"/*
            ledger=$(fresh_ledger "$backend" "part$stations")
            # shellcheck disable=SC2046
            set -- $("$bench" station "$ledger" "$template" "$images" "$stations" \
                $((boards / stations)))
            p50=$5
            p99=$6
            rm -f "$images"/*
            ledger=$(fresh_ledger "$backend" "program$stations")
            programs=$(loop_rate "$stations" program_board)
            rm -f "$images"/*
            pooled="-"
            if [ "$backend" = PostgreSQL ]; then
                ledger=$(fresh_ledger "$backend" "pooled$stations" --pgbouncer)
                pooled=$(loop_rate "$stations" program_board)
                rm -f "$images"/*
            fi
            echo "| $backend | $stations | $ceiling | $rate | $p50 ms | $p99 ms | $programs | $pooled |"
            echo "$backend $stations $ceiling $rate $p99 $programs $pooled" >>"$results"
        done
    done
fi

# The best of $page_rounds alternate rounds of one station alone and one
# station in mode $1 (page or notify), per backend, into $out/$1-results.
alone_against() {
    : >"$out/$1-results"
    for backend in $backends; do
        alone=0
        other=0
        round=1
        while [ "$round" -le "$page_rounds" ]; do
            ledger=$(fresh_ledger "$backend" "alone$1$round")
            rate=$(timed_station alone)
            alone=$(awk -v a="$alone" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
            ledger=$(fresh_ledger "$backend" "$1$round")
            rate=$(timed_station "$1")
            other=$(awk -v a="$other" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
            round=$((round + 1))
        done
        echo "| $backend | $alone | $other |"
        echo "$backend $alone $other" >>"$out/$1-results"
    done
}

: >"$out/page-results"
: >"$out/notify-results"
if [ "$only" != notify ]; then
    echo
    echo "| Backend | One station alone, boards/s | With its page and one live client |"
    echo "|---|---:|---:|"
    alone_against page
fi
if [ "$only" != page ]; then
    : >"$out/notify-taken"
    echo
    echo "| Backend | One station alone, boards/s | With -notify to a live receiver |"
    echo "|---|---:|---:|"
    alone_against notify
    taken=$(awk '{ n += $1 } END { print n + 0 }' "$out/notify-taken")
    echo
    echo "The receiver took $taken of the $((page_boards * page_rounds * $(echo "$backends" | wc -w))) boards' events by their stations' exits (each station gives its sender up to 10 s after its last board)."
fi
echo
echo "$page_boards boards in each of $page_rounds rounds of one station; $(nproc) cores; $(uname -m); load average $(cut -d' ' -f1-3 /proc/loadavg)."
if [ -z "$only" ]; then
    echo "Boards per row: $boards."

    # The disk's own ceiling where the SQLite ledgers live: every allocation
    # waits for one sync of the log.
    echo "The ledgers' disk on its own: $("$bench" sync "$out/ledgers" 3) fdatasync/s of 4 KiB writes."

    # The machine's own ceiling: 4 loops like the program runs', of a program
    # that does nothing (/bin/true), show what starting a process costs here.
    echo "Starting processes on their own: $(loop_rate 4 do_nothing) runs/s of /bin/true in 4 loops."

    # The server's own ceiling for program runs straight to it: every run opens
    # a connection of its own, and PostgreSQL starts a backend process for each.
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
        ledger=$(fresh_ledger SQLite callgrind)
        "$factory" program -ledger "$ledger" -template "$template" "$images/warm.bin" >/dev/null
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$factory" program \
            -ledger "$ledger" -template "$template" "$images/counted.bin" >/dev/null 2>&1
        callgrind_annotate --inclusive=yes "$out/callgrind.out" 2>/dev/null | awk '
            /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
            /:(openLedger|Ledger::allocate|Ledger::record)\(/ { gsub(",", "", $1); ledger += $1 }
            END { printf "One program run (SQLite, callgrind): %d instructions, of which the ledger %d (opening, allocation, recording).\n", total, ledger }'
    fi
fi

# at_least NAME VALUE FACTOR BASE: a ratio target, met or missed.
status=0
at_least() {
    if awk -v v="$2" -v f="$3" -v b="$4" 'BEGIN { exit !(v >= f * b) }'; then
        echo "target met:    $1 ($2 >= $3 x $4)"
    else
        echo "target MISSED: $1 ($2 < $3 x $4)"
        status=1
    fi
}
while read -r backend stations ceiling rate p99 programs pooled; do
    if [ "$backend" = SQLite ] && [ "$stations" = 4 ]; then
        at_least "SQLite, 4 stations: station mode against the ledger's ceiling" "$rate" 0.7 "$ceiling"
    fi
    if [ "$backend" = PostgreSQL ] && [ "$stations" = 16 ]; then
        at_least "PostgreSQL, 16 stations: station mode against the ledger's ceiling" "$rate" 0.7 "$ceiling"
        at_least "PostgreSQL, 16 stations: station mode against program runs" "$rate" 10 "$programs"
        at_least "PostgreSQL, 16 stations: program runs through PgBouncer against straight" \
            "$pooled" 3 "$programs"
    fi
    if [ "$stations" = 4 ]; then
        if awk -v p="$p99" 'BEGIN { exit !(p <= 10) }'; then
            echo "target met:    $backend, 4 stations in station mode: ledger part p99 <= 10 ms ($p99 ms)"
        else
            echo "target MISSED: $backend, 4 stations in station mode: ledger part p99 <= 10 ms ($p99 ms)"
            status=1
        fi
    fi
done <"$results"
while read -r backend alone served; do
    at_least "$backend, one station: with its page open against alone" "$served" 0.95 "$alone"
done <"$out/page-results"
while read -r backend alone notified; do
    at_least "$backend, one station: with -notify against alone" "$notified" 0.95 "$alone"
done <"$out/notify-results"
[ "$check" = 1 ] && exit "$status"
exit 0
