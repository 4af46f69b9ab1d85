#!/bin/sh
# Whole-process cost of one successful DU-KO run of idplate, dynamic and
# static, beside `cat` of the same image and a C++ program that only returns;
# then the static idplate reading configuration files of 8 MB and 64 MB
# (`{"i2c-bus": 1, "x": [12345,12345,...,0]}`), which the strict JSON reader
# must scan whole before it refuses the unknown key.
#
# Prints two Markdown tables: instructions retired by the whole process
# (valgrind's callgrind, dynamic loader and libc start-up included), median
# wall time (hyperfine, no shell), peak resident memory (/usr/bin/time) and
# stripped size; for the configurations, instructions per byte of the file.
# Times and instructions are compared with `cat` measured in the same run,
# never against absolute figures from another machine.
#
# idplate reads its configuration from the fixed /etc/idplate/config.json:
# those runs happen in a mount namespace of their own, where /etc is overlaid
# with one holding the benchmark's file (a user namespace grants that to a
# normal user); the machine's /etc is never touched.
#
# Usage: bench/run.sh [--check]
#   --check  exit 1 when a target below is missed
# Needs (Debian 12, scripts/deps.sh bench installs them): g++ cmake zlib1g-dev
#   valgrind hyperfine time jq binutils gzip; util-linux (unshare) and a
#   kernel that mounts overlayfs in a namespace
# Build directory: build-bench (BENCH_DIR overrides). BENCH_RUNS (300) and
# BENCH_CONFIG_RUNS (10) set the timed runs of the report and of each
# configuration.
#
# Targets on x86-64:
#   static idplate: instructions <= 1/2 of cat's, peak RSS <= 1 MiB,
#                   stripped size <= 1 MiB
#   dynamic idplate: instructions <= 1.2 x the minimal dynamic C++ program's
#   static idplate on the 8 MB configuration: <= 20 instructions per byte
set -eu
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = --check ] && check=1
out=${BENCH_DIR:-build-bench}
runs=${BENCH_RUNS:-300}
config_runs=${BENCH_CONFIG_RUNS:-10}
scripts/deps.sh bench
mkdir -p "$out"
out=$(cd "$out" && pwd)

for tool in valgrind hyperfine jq strip gzip unshare /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done

# --- the programs -----------------------------------------------------------
{
    cmake -S . -B "$out/dynamic" -DCMAKE_BUILD_TYPE=Release -DIDPLATE_BUILD_TESTS=OFF
    cmake --build "$out/dynamic" -j2
    cmake -S . -B "$out/static" -DCMAKE_BUILD_TYPE=Release -DIDPLATE_BUILD_TESTS=OFF -DIDPLATE_STATIC=ON
    cmake --build "$out/static" -j2
} >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 2; }

printf 'int main() { return 0; }\n' >"$out/minimal.cpp"
c++ -O2 -o "$out/minimal-dynamic" "$out/minimal.cpp"
c++ -O2 -static -o "$out/minimal-static" "$out/minimal.cpp"

# --- the sample board ---------------------------------------------------------
# samples/duko.bin when it is there; otherwise a 256-byte DU-KO chip made here,
# each record's CRC-32 taken from a gzip trailer (the same IEEE 802.3 CRC).
image=samples/duko.bin
if [ ! -f "$image" ]; then
    image=$out/duko.bin
    oct() { printf "\\$(printf %03o "$1")"; }
    u16() { oct $(($1 & 255)); oct $(($1 >> 8)); }
    text() { printf %s "$1"; head -c $(($2 - ${#1})) /dev/zero; }
    sealed() { # record body after the CRC field -> whole record
        cat >"$out/body"
        gzip -c <"$out/body" | tail -c 8 | head -c 4
        cat "$out/body"
    }
    {
        { u16 1; u16 104; text "KYX DU-KO" 48; text "SN-000123" 32; oct 2; oct 1
          printf 240517; printf '\002\032\053\074\115\136'; u16 128; } | sealed
        head -c 24 /dev/zero
        { u16 1; u16 16; printf '\002\032\053\074\115\137'; oct 4; oct 0; } | sealed
        head -c 112 /dev/zero
    } >"$image"
fi

idplate_args="-sysfs-path $image"
"$out/dynamic/idplate" $idplate_args >"$out/report.dynamic.json"
"$out/static/idplate" $idplate_args >"$out/report.static.json"
cmp -s "$out/report.dynamic.json" "$out/report.static.json" ||
    { echo "bench: dynamic and static reports differ" >&2; exit 2; }
grep -q '"mac1"' "$out/report.static.json" || { echo "bench: $image is not a DU-KO board" >&2; exit 2; }

cat_bin=$(command -v cat)
name_1="idplate static";      cmd_1="$out/static/idplate $idplate_args"
name_2="idplate dynamic";     cmd_2="$out/dynamic/idplate $idplate_args"
name_3="cat";                 cmd_3="$cat_bin $image"
name_4="minimal C++ static";  cmd_4="$out/minimal-static"
name_5="minimal C++ dynamic"; cmd_5="$out/minimal-dynamic"
all="1 2 3 4 5"

# --- measurements -------------------------------------------------------------
for i in $all; do
    eval "cmd=\$cmd_$i"
    # Instructions of the whole process, from the loader's first one.
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$i.out" $cmd \
        >/dev/null 2>"$out/callgrind.$i.log"
    eval "ir_$i=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$out/callgrind.$i.log")"
    # Peak resident set in KiB, the largest of five runs.
    rss=0
    for _ in 1 2 3 4 5; do
        r=$(/usr/bin/time -f %M $cmd 2>&1 >/dev/null | tail -n 1)
        [ "$r" -gt "$rss" ] && rss=$r
    done
    eval "rss_$i=$rss"
    # Stripped size of the executable.
    strip -o "$out/stripped.$i" "${cmd%% *}"
    eval "size_$i=$(stat -c %s "$out/stripped.$i")"
done

# One hyperfine call for all five, so they share the machine's state.
hyperfine -N --style none --warmup 50 --runs "$runs" --export-json "$out/hyperfine.json" \
    "$cmd_1" "$cmd_2" "$cmd_3" "$cmd_4" "$cmd_5" >"$out/hyperfine.log" 2>&1
for i in $all; do
    eval "wall_$i=$(jq ".results[$((i - 1))].median * 1e6 | floor" "$out/hyperfine.json")"
done

# --- the table ----------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "| Program | Instructions | vs cat | Median wall time | vs cat | Peak RSS | Stripped size |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for i in $all; do
    eval "n=\$name_$i ir=\$ir_$i wall=\$wall_$i rss=\$rss_$i size=\$size_$i"
    printf '| %s | %s | %s | %s µs | %s | %s KiB | %s KiB |\n' "$n" "$ir" "$(ratio "$ir" "$ir_3")" \
        "$wall" "$(ratio "$wall" "$wall_3")" "$rss" "$((size / 1024))"
done
echo
echo "Image: $image; $(uname -m), $(c++ --version | head -n 1), valgrind $(valgrind --version | sed 's/valgrind-//'), $runs timed runs each."
echo

# --- targets ------------------------------------------------------------------
missed=0
target() { # description, value, limit
    if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }'; then
        echo "target met:    $1 ($2 <= $3)"
    else
        echo "target MISSED: $1 ($2 > $3)"
        missed=1
    fi
}
target "static instructions <= 0.5 x cat" "$ir_1" "$(awk -v c="$ir_3" 'BEGIN { print int(c / 2) }')"
target "static peak RSS <= 1 MiB (KiB)" "$rss_1" 1024
target "static stripped size <= 1 MiB (bytes)" "$size_1" 1048576
target "dynamic instructions <= 1.2 x minimal dynamic C++" "$ir_2" "$(awk -v m="$ir_5" 'BEGIN { print int(m * 1.2) }')"
echo

# --- large configuration files ------------------------------------------------
# A configuration of $1 bytes: a huge array under an unknown key.
make_config() {
    k=$((($1 - 24) / 6))
    {
        printf '{"i2c-bus": 1, "x": ['
        yes 12345, | head -n "$k" | tr -d '\n'
        head -c $(($1 - 24 - 6 * k)) /dev/zero | tr '\0' ' '
        printf '0]}'
    } >"$out/config.$1.json"
}

# Runs a command with /etc/idplate/config.json holding the file $1, in a
# private mount namespace whose /etc is an overlay kept on a tmpfs of its own.
with_config() {
    ns=-m
    [ "$(id -u)" -eq 0 ] || ns=-rm
    mkdir -p "$out/etc"
    unshare "$ns" sh -eu -c '
        scratch=$1 config=$2
        shift 2
        mount -t tmpfs tmpfs "$scratch"
        (
            cd "$scratch"
            mkdir -p upper/idplate work
            cp "$config" upper/idplate/config.json
            mount -t overlay overlay -o lowerdir=/etc,upperdir=upper,workdir=work /etc
        )
        exec "$@"' sh "$out/etc" "$@"
}

# idplate reads the whole file, then refuses the unknown key "x".
cmd="$out/static/idplate $idplate_args"
refusal='Error: parse config "/etc/idplate/config.json": json: unknown field "x"'
echo "| Configuration | Bytes | Instructions | Per byte | Median wall time | Peak RSS |"
echo "|---|---:|---:|---:|---:|---:|"
for bytes in 8000000 64000000; do
    make_config "$bytes"
    config=$out/config.$bytes.json
    status=0
    err=$(with_config "$config" $cmd 2>&1 >/dev/null) || status=$?
    if [ "$status" -ne 2 ] || [ "$err" != "$refusal" ]; then
        echo "bench: idplate on $config: status $status, $err" >&2
        exit 2
    fi
    with_config "$config" valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.config.$bytes.out" \
        $cmd >/dev/null 2>"$out/callgrind.config.$bytes.log" || true
    ir=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$out/callgrind.config.$bytes.log")
    rss=$(with_config "$config" /usr/bin/time -f %M $cmd 2>&1 >/dev/null | tail -n 1)
    with_config "$config" hyperfine -N -i --style none --warmup 1 --runs "$config_runs" \
        --export-json "$out/hyperfine.config.$bytes.json" "$cmd" >"$out/hyperfine.config.$bytes.log" 2>&1
    wall=$(jq '.results[0].median * 1e3 | floor' "$out/hyperfine.config.$bytes.json")
    printf '| %s MB, idplate static | %s | %s | %s | %s ms | %s KiB |\n' "$((bytes / 1000000))" "$bytes" \
        "$ir" "$(ratio "$ir" "$bytes")" "$wall" "$rss"
    eval "ir_config_$bytes=$ir"
done
rm -f "$out"/config.*.json
echo
echo "$config_runs timed runs each."
echo
target "static instructions per byte, 8 MB configuration <= 20" \
    "$(ratio "$ir_config_8000000" 8000000)" 20
echo "Callgrind profiles: $out/callgrind.N.out, $out/callgrind.config.N.out (callgrind_annotate --inclusive=yes)"

[ "$check" -eq 1 ] && [ "$missed" -eq 1 ] && exit 1
exit 0
