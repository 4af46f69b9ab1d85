#!/bin/sh
# Builds the Debian packages (scripts/package.sh, lintian included) and checks
# them:
# - every architecture: Architecture, the file list (the same on all three),
#   the binaries' machine, ABI, loader and stripping, Depends naming exactly
#   the packages of the libraries the binaries load, the report of the
#   packaged binary (under qemu on ARM), and a -dbgsym package holding the
#   debug information of each binary by its build ID. The same for the
#   factory station's package on all three, whose Depends add the labels'
#   fonts, and cairo, fontconfig, libqrencode, libpq and libmicrohttpd (loaded at
#   run time), each at least the version dpkg-shlibdeps finds for the
#   functions the station loads from it (scripts/loaded-libraries.c); on ARM
#   the packaged station, under qemu, makes a ledger, programs a board into
#   an image file with a PNG label and lists it.
# - reproducible: the amd64 packages built again, later, from a copy of the
#   tree in another directory (a blank in its path), with other file times,
#   umask, time zone and locale, are the same bytes.
# - amd64: installed with dpkg into a throwaway copy of this machine (a private
#   mount namespace whose /etc, /usr and /var are overlays that vanish with it,
#   /run a tmpfs that looks like a running systemd's), with idplate-factory.
#   Every file the build installed is in place, the installed idplate prints
#   the sample's report, the installed station programs a board into an
#   image file that idplate reads, man finds the pages, every unit with an
#   [Install] section is enabled the way Debian enables units, none is
#   started or stopped, and purging leaves /etc, /usr and /var exactly as
#   they were. The same again for a package
#   built from a tree with stand-in units, a udev rule and helpers, so the
#   handling of units and rules is proven whatever the build installs.
# - refusals: an unknown architecture, and a debian/changelog whose version
#   is not the project's.
#
# Usage: scripts/package-test.sh
# The throwaway root needs root; other users run that part with sudo.
set -eu
cd "$(dirname "$0")/.."
self=$PWD/scripts/package-test.sh
path_for_dpkg=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

fail() {
    echo "package-test: $*" >&2
    exit 1
}

# Prints "wants TARGET" or "requires TARGET" for each target the unit file
# names in its [Install] section.
install_targets() {
    awk '/^[[:space:]]*\[/ { section = $0; gsub(/[[:space:]]/, "", section); next }
         section == "[Install]" && /^(WantedBy|RequiredBy)=/ {
             kind = /^WantedBy/ ? "wants" : "requires"
             sub(/^[^=]*=/, "")
             for (i = 1; i <= NF; i++) print kind, $i
         }' "$1"
}

# Everything a package could leave behind, with type, mode, owner and link
# target (dpkg's own records, its log and man's index change in place). Not
# man's cache: reading the page as root leaves a formatted copy there, which
# man-db's daily job expires.
list_state() {
    find /etc /usr /var -xdev -path /var/cache/man -prune -o \
        -printf '%y %m %u:%g %p %l\n' | LC_ALL=C sort
}

# Installs the packages of one build, idplate (DEB) and idplate-factory
# (FACTORY), checks them against the build's install root INSTALLED
# (debian/tmp: what `cmake --install` put there), removes and purges them.
# Runs inside the throwaway root.
install_check() {
    name=$1 deb=$2 factory=$3 installed=$4
    list_state >"$scratch/before"
    # A machine set up to leave out documentation (dpkg path-exclude) would
    # drop the man page; the package's contents are what is tested here.
    PATH=$path_for_dpkg dpkg --path-include='*' -i "$deb" "$factory" >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -i failed"; }
    dpkg -L idplate idplate-factory >"$scratch/installed"

    # Every file the build installed is in the package where Debian keeps
    # it: man pages compressed, udev rules in /lib/udev/rules.d, programs
    # still executable, rules unchanged. The licence text is the copyright
    # file's.
    (cd "$installed" && find . ! -type d) | sed 's|^\.||' | while IFS= read -r built; do
        case $built in
        /usr/share/doc/idplate/LICENSE) continue ;;
        /usr/share/man/*) file=$built.gz ;;
        */udev/rules.d/*) file=/lib/udev/rules.d/${built##*/} ;;
        *) file=$built ;;
        esac
        grep -qxF "$file" "$scratch/installed" || fail "$name: $built, installed by the build, is not in the package"
        if [ -x "$installed$built" ] && [ ! -x "$file" ]; then fail "$name: $file is not executable"; fi
        case $built in
        */udev/rules.d/*) cmp "$installed$built" "$file" || fail "$name: $file is not the rule the build made" ;;
        esac
    done
    grep '^/lib/udev/rules.d/.' "$scratch/installed" >"$scratch/rules" || true
    rules=$(wc -l <"$scratch/rules")
    if grep '^/usr/lib/udev/.' "$scratch/installed" >"$scratch/usr-rules"; then
        fail "$name: udev rules under /usr/lib, where Debian 12 packages keep none: $(cat "$scratch/usr-rules")"
    fi
    sed -n '/^Permission/,$p' LICENSE >"$scratch/license"
    sed -n '/^ Permission/,$p' /usr/share/doc/idplate/copyright | sed 's/^ //; s/^\.$//' >"$scratch/copyright"
    cmp "$scratch/license" "$scratch/copyright" || fail "$name: the copyright file's licence is not LICENSE's"

    status=0
    /usr/bin/idplate -sysfs-path samples/duko.bin >"$scratch/report" 2>"$scratch/report.err" || status=$?
    [ "$status" -eq 0 ] || fail "$name: installed idplate exited $status: $(cat "$scratch/report.err")"
    [ ! -s "$scratch/report.err" ] || fail "$name: installed idplate wrote to stderr: $(cat "$scratch/report.err")"
    cmp samples/duko.json "$scratch/report" || fail "$name: installed idplate's report is not samples/duko.json"

    page=$(man -w idplate) || fail "$name: man finds no idplate page"
    [ "$page" = /usr/share/man/man1/idplate.1.gz ] || fail "$name: man finds $page"
    page=$(man -w idplate-factory) || fail "$name: man finds no idplate-factory page"
    [ "$page" = /usr/share/man/man1/idplate-factory.1.gz ] || fail "$name: man finds $page"

    station_check "$name: installed" "" /usr/bin/idplate-factory /usr/bin/idplate
    LC_ALL=C MANPAGER=cat man idplate 2>/dev/null | grep -q "^ *idplate - read and verify" ||
        fail "$name: man idplate does not show the page's NAME line"

    enabled=0
    grep '^/lib/systemd/system/[^/]*$' "$scratch/installed" >"$scratch/units" || true
    while IFS= read -r path; do
        unit=${path##*/}
        targets=$(install_targets "$path")
        case $unit in
        *@*)
            # A template has no instance to enable.
            links=$(find /etc/systemd/system -name "${unit%%@*}@*")
            [ -z "$links" ] || fail "$name: template $unit was enabled: $links"
            ;;
        *)
            if [ -z "$targets" ]; then
                links=$(find /etc/systemd/system -name "$unit")
                [ -z "$links" ] || fail "$name: $unit has no [Install] section but was linked: $links"
                continue
            fi
            # /lib is /usr/lib on Debian 12: the link may name either.
            echo "$targets" | while read -r kind target; do
                link=/etc/systemd/system/$target.$kind/$unit
                if [ ! -L "$link" ] || [ "$(readlink -f "$link")" != "$(readlink -f "$path")" ]; then
                    fail "$name: $unit is not enabled: no link $link to $path"
                fi
            done
            [ -f "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] ||
                fail "$name: deb-systemd-helper keeps no state for $unit"
            enabled=$((enabled + 1))
            ;;
        esac
    done <"$scratch/units"

    PATH=$path_for_dpkg dpkg -r idplate idplate-factory >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -r failed"; }
    PATH=$path_for_dpkg dpkg -P idplate idplate-factory >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -P failed"; }
    for package in idplate idplate-factory; do
        if dpkg -L "$package" >/dev/null 2>&1; then fail "$name: dpkg -L $package still lists files after purge"; fi
    done
    list_state >"$scratch/after"
    diff -u "$scratch/before" "$scratch/after" >&2 || fail "$name: purge left the differences above"
    echo "package-test: $name installed, report and man page right, $enabled unit(s) enabled, $rules udev rule(s), purge left nothing"
}

# The station FACTORY, run by RUN (nothing, or qemu and its options), makes
# a ledger, programs a board into an image file with a PNG label (cairo and
# fontconfig loaded), and lists the ledger; IDPLATE, run the same way, reads
# the board back. WHO names them in messages.
station_check() {
    who=$1 run=$2 factory=$3 idplate=$4
    station=$scratch/station
    rm -rf "$station"
    mkdir "$station"
    $run "$factory" init -ledger "$station/ledger.db" -serial 'SN-####' \
        -mac-pool 02:1a:2b:00:00:00/44 >/dev/null 2>"$station/err" ||
        fail "$who idplate-factory init failed: $(cat "$station/err")"
    $run "$factory" program -ledger "$station/ledger.db" -template samples/duko.json \
        -station check -label "$station/label.png" "$station/board.bin" >"$station/report" 2>"$station/err" ||
        fail "$who idplate-factory program failed: $(cat "$station/err")"
    [ ! -s "$station/err" ] || fail "$who idplate-factory wrote to stderr: $(cat "$station/err")"
    $run "$idplate" -sysfs-path "$station/board.bin" | cmp - "$station/report" ||
        fail "$who: the station's report is not idplate's of the image it wrote"
    grep -q '"serialNumber": "SN-0001"' "$station/report" || fail "$who: the station gave no SN-0001"
    [ "$(head -c 8 "$station/label.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
        fail "$who: the station's label is no PNG"
    $run "$factory" list -ledger "$station/ledger.db" >"$station/list" 2>"$station/err" ||
        fail "$who idplate-factory list failed: $(cat "$station/err")"
    if [ "$(wc -l <"$station/list")" -ne 2 ] || ! sed -n 2p "$station/list" | grep -q '^SN-0001,DU-KO,programmed,check,'; then
        fail "$who idplate-factory list: $(cat "$station/list")"
    fi
    rm -rf "$station"
}

# The throwaway root: runs in a mount namespace of its own (see below).
if [ "${1:-}" = --in-throwaway-root ]; then
    scratch=$2 amd64=$3 factory=$4 installed=$5 standin=$6 standin_factory=$7 standin_installed=$8
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
        fail "--in-throwaway-root outside a private mount namespace"
    for package in idplate idplate-factory; do
        dpkg -L "$package" >/dev/null 2>&1 && fail "$package is installed on this machine; remove it first"
    done
    layers=$scratch/layers
    mkdir "$layers"
    mount -t tmpfs idplate-layers "$layers"
    for dir in etc usr var; do
        mkdir "$layers/$dir" "$layers/$dir.work"
        mount -t overlay idplate-root -o "lowerdir=/$dir,upperdir=$layers/$dir,workdir=$layers/$dir.work" "/$dir"
    done
    # With /run/systemd/system present the maintainer scripts act as on a
    # machine that runs systemd. Every systemctl call they make is recorded
    # before it runs, and every action deb-systemd-invoke is asked for is
    # recorded by the policy hook it consults first (and then refused, as an
    # image build's policy does).
    mount -t tmpfs idplate-run /run
    mkdir -p /run/systemd/system
    calls=$scratch/systemctl.calls
    : >"$calls"
    printf '#!/bin/sh\necho "$*" >>"%s"\nexec /usr/bin/systemctl "$@"\n' "$calls" >/usr/local/sbin/systemctl
    printf '#!/bin/sh\necho "policy-rc.d $*" >>"%s"\nexit 101\n' "$calls" >/usr/sbin/policy-rc.d
    chmod 0755 /usr/local/sbin/systemctl /usr/sbin/policy-rc.d
    # On a machine without systemd, deb-systemd-helper makes systemd's own
    # directories and leaves them after purge; a board running systemd has them.
    mkdir -p /etc/systemd/system /var/lib/systemd

    install_check "amd64 packages" "$amd64" "$factory" "$installed"
    install_check "stand-in packages" "$standin" "$standin_factory" "$standin_installed"
    if grep -Eq '(^| )(start|restart|try-restart|reload-or-restart|try-reload-or-restart|stop|--now)( |$)' "$calls"; then
        fail "a maintainer script started or stopped a unit: $(cat "$calls")"
    fi
    grep -qx -- '--system daemon-reload' "$calls" ||
        fail "no systemctl call of the maintainer scripts was recorded: $(cat "$calls")"
    exit 0
fi

scripts/package.sh
version=$(dpkg-parsechangelog -S Version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The binaries of the package DEB (PACKAGE, for ARCH): machine, ABI, loader,
# stripped, their debug information in DBGSYM by build ID, and Depends
# naming exactly the packages of the libraries they load and EXTRA (the
# packages they need for anything else).
check_binaries() {
    package=$1 deb=$2 dbgsym=$3 arch=$4 extra=$5
    case $arch in
    amd64) machine="Advanced Micro Devices X86-64" loader=/lib64/ld-linux-x86-64.so.2 ;;
    arm64) machine=AArch64 loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) machine=ARM loader=/lib/ld-linux-armhf.so.3 ;;
    esac
    multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: wrong Package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"

    root=$scratch/$package-$arch
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -x "$dbgsym" "$root.dbgsym"
    find "$root" -type f -exec sh -c 'readelf -h "$1" >/dev/null 2>&1' sh {} \; -print >"$root.elf"
    [ -s "$root.elf" ] || fail "$deb: holds no binary"
    : >"$root.needed"
    while IFS= read -r bin; do
        file=${bin#"$root"}
        readelf -h "$bin" | grep -q "Machine:[[:space:]]*$machine\$" || fail "$deb: $file is not an $machine binary"
        if [ "$arch" = armhf ]; then
            readelf -h "$bin" | grep -q 'hard-float ABI' || fail "$deb: $file is not hard-float"
        fi
        readelf -lW "$bin" | grep -qF "[Requesting program interpreter: $loader]" ||
            fail "$deb: $file does not ask for $loader"
        if readelf -SW "$bin" | grep -q '\.symtab'; then fail "$deb: $file is not stripped"; fi
        # The debug information that was stripped is in the -dbgsym
        # package, found by the binary's build ID as debuggers look it up.
        id=$(readelf -nW "$bin" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
        [ -n "$id" ] || fail "$deb: $file has no build ID"
        debug=$root.dbgsym/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
        readelf -SW "$debug" 2>/dev/null | grep -q '\.debug_info' ||
            fail "$dbgsym: no debug information for $file (build ID $id)"
        readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' >>"$root.needed"
    done <"$root.elf"
    [ "$(dpkg-deb -f "$dbgsym" Depends)" = "$package (= $version)" ] ||
        fail "$dbgsym: Depends is not $package (= $version)"

    # Depends names the package of each loaded library, and nothing else.
    while IFS= read -r lib; do
        owner=$(dpkg -S "/lib/$multiarch/$lib" 2>/dev/null || dpkg -S "/usr/lib/$multiarch/$lib" 2>/dev/null) ||
            fail "$deb: no $arch package holds $lib"
        echo "${owner%%:*}"
    done <"$root.needed" >"$root.owners.all"
    for name in $extra; do echo "$name"; done >>"$root.owners.all"
    LC_ALL=C sort -u "$root.owners.all" >"$root.owners"
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort -u >"$root.depends"
    diff -u "$root.owners" "$root.depends" >&2 ||
        fail "$deb: Depends (+) differs from the packages of the loaded libraries (-)"
    echo "package-test: $deb: $arch, $(wc -l <"$root.elf") binary(ies) for $machine with debug symbols, Depends: $(dpkg-deb -f "$deb" Depends)"
}

# Every architecture: control fields, the file list, the binaries, the
# report and the debug symbols.
for arch in amd64 arm64 armhf; do
    deb=dist/idplate_${version}_$arch.deb
    dpkg-deb --fsys-tarfile "$deb" | tar -t | LC_ALL=C sort >"$scratch/$arch.files"
    for file in ./usr/bin/idplate ./usr/bin/idplate-mkimage ./usr/libexec/idplate/idplate-macs \
        ./usr/libexec/idplate/idplate-publish ./lib/systemd/system/idplate.service \
        ./lib/systemd/system/idplate-macs.service ./usr/share/man/man1/idplate.1.gz \
        ./usr/share/doc/idplate/copyright ./usr/share/doc/idplate/changelog.gz \
        ./usr/share/doc/idplate/config.json.example; do
        grep -qxF "$file" "$scratch/$arch.files" || fail "$deb: no $file"
    done
    if [ "$arch" != amd64 ]; then
        diff -u "$scratch/amd64.files" "$scratch/$arch.files" >&2 ||
            fail "$deb: file list differs from the amd64 package's (above)"
    fi
    check_binaries idplate "$deb" "dist/idplate-dbgsym_${version}_$arch.deb" "$arch" ""
    grep -qx zlib1g "$scratch/idplate-$arch.depends" || fail "$deb: does not depend on zlib1g"

    case $arch in
    amd64) run="" ;;
    arm64) run="qemu-aarch64 -L /" ;;
    armhf) run="qemu-arm -L /" ;;
    esac
    $run "$scratch/idplate-$arch/usr/bin/idplate" -sysfs-path samples/duko.bin >"$scratch/$arch.report" ||
        fail "$deb: packaged idplate exited $?"
    cmp samples/duko.json "$scratch/$arch.report" || fail "$deb: packaged idplate's report is not samples/duko.json"
done

# The factory station: a package of its own for each architecture (a
# factory's PC, or a small factory's ARM single-board computer), the same
# files in each; the labels' fonts are a dependency of their own, and so
# are cairo and fontconfig, which the station loads when it draws a PNG or
# SVG label, libqrencode, which it loads when it renders any label,
# libpq, which it loads when it opens a PostgreSQL ledger, and
# libmicrohttpd, which it loads when it serves its page. The ARM stations
# run under qemu (the amd64 one is installed and run below); fontconfig
# keeps the font cache of an architecture it has none for in the scratch
# directory, not in the machine's /var/cache.
printf '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n' >"$scratch/fonts.conf"
printf '<fontconfig><cachedir>%s</cachedir><include>/etc/fonts/fonts.conf</include></fontconfig>\n' \
    "$scratch/fontconfig" >>"$scratch/fonts.conf"
for arch in amd64 arm64 armhf; do
    deb=dist/idplate-factory_${version}_$arch.deb
    dpkg-deb --fsys-tarfile "$deb" | tar -t | LC_ALL=C sort >"$scratch/factory-$arch.files"
    for file in ./usr/bin/idplate-factory ./usr/share/man/man1/idplate-factory.1.gz \
        ./usr/share/doc/idplate-factory/copyright; do
        grep -qxF "$file" "$scratch/factory-$arch.files" || fail "$deb: no $file"
    done
    if [ "$arch" != amd64 ]; then
        diff -u "$scratch/factory-amd64.files" "$scratch/factory-$arch.files" >&2 ||
            fail "$deb: file list differs from the amd64 package's (above)"
    fi
    check_binaries idplate-factory "$deb" "dist/idplate-factory-dbgsym_${version}_$arch.deb" "$arch" \
        "fonts-dejavu-core libcairo2 libcurl4 libfontconfig1 libmicrohttpd12 libpq5 libqrencode4"
    case $arch in
    amd64) continue ;;
    arm64) run="env FONTCONFIG_FILE=$scratch/fonts.conf qemu-aarch64 -L /" ;;
    armhf) run="env FONTCONFIG_FILE=$scratch/fonts.conf qemu-arm -L /" ;;
    esac
    station_check "$deb: packaged" "$run" \
        "$scratch/idplate-factory-$arch/usr/bin/idplate-factory" "$scratch/idplate-$arch/usr/bin/idplate"
    echo "package-test: $deb: the packaged station under qemu made a ledger, a board with its label and the list"
done

# The libraries the station loads at run time are named in debian/control
# by hand, with their versions: dpkg-shlibdeps sees no library the station
# does not link. They must be what dpkg-shlibdeps finds for a program that
# links them and takes every function the station loads from them
# (scripts/loaded-libraries.c, from the lists the station's tables are made
# from): the same packages, each at least the version it finds, so that a
# function of a newer release, or a library more, fails here.
loaded=$scratch/loaded-libraries
# shellcheck disable=SC2046 # pkg-config's flags, one word each
cc -o "$loaded" scripts/loaded-libraries.c -Isrc/factory \
    $(pkg-config --cflags --libs cairo fontconfig libqrencode libmicrohttpd libpq libcurl) ||
    fail "scripts/loaded-libraries.c does not build"
dpkg-shlibdeps -O "$loaded" 2>/dev/null | sed -n 's/^shlibs:Depends=//p' | tr ',' '\n' |
    sed 's/^ *//' | grep -v '^libc6 ' >"$scratch/loaded.found" || true
[ -s "$scratch/loaded.found" ] || fail "dpkg-shlibdeps finds no library in $loaded"
depends=$(dpkg-deb -f "dist/idplate-factory_${version}_amd64.deb" Depends | tr ',' '\n' | sed 's/^ *//')
while IFS= read -r found; do
    name=${found%% *}
    given=$(echo "$depends" | grep "^$name\( \|\$\)") ||
        fail "idplate-factory: Depends lacks $name, whose library the station loads ($found)"
    need=$(echo "$found" | sed -n 's/.*(>= \(.*\))$/\1/p')
    have=$(echo "$given" | sed -n 's/.*(>= \(.*\))$/\1/p')
    if [ -n "$need" ] && { [ -z "$have" ] || dpkg --compare-versions "$have" lt "$need"; }; then
        fail "idplate-factory: Depends has $given, the functions the station loads need $found"
    fi
done <"$scratch/loaded.found"
# And no library more by hand: what debian/control names itself, besides
# the substitutions and the labels' fonts, is a library the station loads.
sed -n '/^Package: idplate-factory$/,/^Description:/p' debian/control |
    sed -n '/^Depends:/,/^[A-Z]/p' | sed '$d; s/^Depends://' | tr ',' '\n' |
    sed 's/^ *//; s/ .*//' | grep -v '^\$\|^fonts-dejavu-core$\|^$' >"$scratch/loaded.written"
while IFS= read -r name; do
    grep -q "^$name " "$scratch/loaded.found" ||
        fail "debian/control names $name for idplate-factory, which the station does not load"
done <"$scratch/loaded.written"
echo "package-test: idplate-factory's Depends hold what dpkg-shlibdeps finds for the libraries the station loads: $(tr '\n' ',' <"$scratch/loaded.found" | sed 's/,$//; s/,/, /g')"
# A label printer named lp:QUEUE is handed its labels by lp, which the
# station runs as a program: recommended, not depended on, since a station
# printing to a raw port or to files never runs it.
dpkg-deb -f "dist/idplate-factory_${version}_amd64.deb" Recommends | tr ',' '\n' |
    sed 's/^ *//; s/ .*//' | grep -qx cups-client ||
    fail "idplate-factory: Recommends lacks cups-client, whose lp prints to an lp: label printer"

# The packages do not depend on where or when they were built: the amd64
# ones again, later, from a copy of the tree elsewhere whose files are dated
# long before the changelog (a checkout's are dated when git wrote them),
# under another umask, time zone and locale.
elsewhere="$scratch/another place/idplate"
scripts/copy-tree.sh "$elsewhere"
find "$elsewhere" -exec touch --date=@1000000000 {} +
(cd "$elsewhere" && umask 0077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 scripts/package.sh amd64 >/dev/null) ||
    fail "the build in $elsewhere failed"
for deb in idplate_${version}_amd64.deb idplate-dbgsym_${version}_amd64.deb \
    idplate-factory_${version}_amd64.deb idplate-factory-dbgsym_${version}_amd64.deb; do
    cmp "dist/$deb" "$elsewhere/dist/$deb" || fail "$deb built in another directory, later, differs"
done
echo "package-test: the amd64 packages built again elsewhere are byte for byte the same"

# package.sh refuses an architecture it cannot build, and a changelog whose
# version is not the project's (the version CMake configures into the
# programs), and makes no package then.
if scripts/package.sh i386 2>"$scratch/refusal"; then fail "package.sh i386: accepted"; fi
grep -qF "unknown architecture i386" "$scratch/refusal" || fail "package.sh i386: said $(cat "$scratch/refusal")"
wrong="$scratch/wrong version/idplate"
scripts/copy-tree.sh "$wrong"
sed -i "1s/($version)/(9.9.9)/" "$wrong/debian/changelog"
if (cd "$wrong" && scripts/package.sh amd64 >/dev/null 2>"$scratch/refusal"); then
    fail "package.sh with debian/changelog at 9.9.9: accepted"
fi
grep -qF "CMakeLists.txt says version $version, debian/changelog 9.9.9" "$wrong/build-deb/amd64.log" ||
    fail "package.sh with debian/changelog at 9.9.9: said $(cat "$scratch/refusal")"
[ ! -e "$wrong/dist" ] || [ -z "$(ls "$wrong/dist")" ] || fail "package.sh with a wrong version made $(ls "$wrong/dist")"
echo "package-test: package.sh refuses an unknown architecture and a changelog at another version"

# A tree with stand-ins for what later boot pieces may bring: units wanted
# at boot and early in boot, one without [Install], a template, a udev rule,
# a shell helper and a program under libexec, all installed by CMake as the
# real ones are. debian/ is left as it is: it must take them as they come.
standin="$scratch/stand-in/idplate"
scripts/copy-tree.sh "$standin"
mkdir "$standin/standin"
standin_unit() {
    file=$standin/standin/$1 description=$2
    shift 2
    printf '[Unit]\nDescription=%s\nDocumentation=man:idplate(1)\n\n' "$description" >"$file"
    printf '[Service]\nType=oneshot\nRemainAfterExit=yes\n' >>"$file"
    printf 'ExecStart=/usr/libexec/idplate/idplate-standin-helper\n' >>"$file"
    if [ $# -gt 0 ]; then printf '\n[Install]\n' >>"$file" && printf '%s\n' "$@" >>"$file"; fi
}
standin_unit idplate-standin-boot.service "stand-in wanted at boot" WantedBy=multi-user.target
standin_unit idplate-standin-early.service "stand-in early in boot" \
    WantedBy=sysinit.target RequiredBy=network-pre.target
standin_unit idplate-standin-static.service "stand-in pulled in by others"
standin_unit idplate-standin@.service "stand-in template %i" WantedBy=multi-user.target
printf 'ACTION=="add", SUBSYSTEM=="net", RUN+="/usr/libexec/idplate/idplate-standin-helper"\n' \
    >"$standin/standin/70-idplate-standin.rules"
printf '#!/bin/sh\nset -eu\n' >"$standin/standin/idplate-standin-helper"
cat >>"$standin/CMakeLists.txt" <<'EOF'
install(FILES standin/idplate-standin-boot.service standin/idplate-standin-early.service
              standin/idplate-standin-static.service standin/idplate-standin@.service
        DESTINATION ${IDPLATE_SYSTEMD_UNIT_DIR})
install(FILES standin/70-idplate-standin.rules DESTINATION lib/udev/rules.d)
install(PROGRAMS standin/idplate-standin-helper DESTINATION ${IDPLATE_LIBEXEC_DIR})
install(PROGRAMS $<TARGET_FILE:idplate> DESTINATION ${IDPLATE_LIBEXEC_DIR} RENAME idplate-standin-program)
EOF
(cd "$standin" && scripts/package.sh amd64 >/dev/null) || fail "the stand-in package's build failed"
standin_deb=$standin/dist/idplate_${version}_amd64.deb
dpkg-deb -x "$standin_deb" "$scratch/stand-in/root"
if readelf -SW "$scratch/stand-in/root/usr/libexec/idplate/idplate-standin-program" | grep -q '\.symtab'; then
    fail "stand-in package: the libexec program is not stripped"
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO unshare -m --propagation private sh "$self" --in-throwaway-root "$scratch" \
    "$PWD/dist/idplate_${version}_amd64.deb" "$PWD/dist/idplate-factory_${version}_amd64.deb" \
    "$PWD/build-deb/idplate-$version/debian/tmp" \
    "$standin_deb" "$standin/dist/idplate-factory_${version}_amd64.deb" \
    "$standin/build-deb/idplate-$version/debian/tmp"
echo "package-test: passed"
