#!/bin/sh
# Builds the Debian packages (scripts/package.sh, lintian included) and checks
# them:
# - amd64: installed with dpkg into a throwaway copy of this machine (a private
#   mount namespace whose /etc, /usr and /var are overlays that vanish with it,
#   /run a tmpfs that looks like a running systemd's). The installed idplate
#   prints the same report as the build tree's, man finds the page, every unit
#   with an [Install] section is enabled the way Debian enables units, none is
#   started or stopped, and purging leaves /etc, /usr and /var exactly as they
#   were. The same again for a package made from a stage with stand-in units
#   and helpers, so the unit handling is proven before the real units exist.
# - every architecture: Architecture, the file list (the same on all three),
#   the binaries' machine, ABI, loader and stripping, Depends naming exactly
#   the packages of the libraries the binaries load, and the report of the
#   packaged binary (under qemu on ARM).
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

# Installs DEB, checks it against its staging root STAGE and the report
# EXPECTED, removes and purges it. Runs inside the throwaway root.
install_check() {
    name=$1 deb=$2 stage=$3 expected=$4
    list_state >"$scratch/before"
    # A machine set up to leave out documentation (dpkg path-exclude) would
    # drop the man page; the package's contents are what is tested here.
    PATH=$path_for_dpkg dpkg --path-include='*' -i "$deb" >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -i failed"; }
    dpkg -L idplate >"$scratch/installed"

    # Whatever cmake --install staged is installed, man pages compressed,
    # programs still executable.
    (cd "$stage" && find . ! -type d) | sed 's|^\.||' | while IFS= read -r staged; do
        case $staged in
        /usr/share/man/*) file=$staged.gz ;;
        *) file=$staged ;;
        esac
        grep -qxF "$file" "$scratch/installed" || fail "$name: staged $staged is not installed"
        if [ -x "$stage$staged" ] && [ ! -x "$file" ]; then fail "$name: $file is not executable"; fi
    done

    status=0
    /usr/bin/idplate -sysfs-path samples/duko.bin >"$scratch/report" 2>"$scratch/report.err" || status=$?
    [ "$status" -eq 0 ] || fail "$name: installed idplate exited $status: $(cat "$scratch/report.err")"
    [ ! -s "$scratch/report.err" ] || fail "$name: installed idplate wrote to stderr: $(cat "$scratch/report.err")"
    cmp "$expected" "$scratch/report" || fail "$name: installed idplate's report differs from the build tree's"

    page=$(man -w idplate) || fail "$name: man finds no idplate page"
    [ "$page" = /usr/share/man/man1/idplate.1.gz ] || fail "$name: man finds $page"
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

    PATH=$path_for_dpkg dpkg -r idplate >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -r failed"; }
    PATH=$path_for_dpkg dpkg -P idplate >"$scratch/dpkg.out" 2>&1 ||
        { cat "$scratch/dpkg.out" >&2; fail "$name: dpkg -P failed"; }
    if dpkg -L idplate >/dev/null 2>&1; then fail "$name: dpkg -L still lists files after purge"; fi
    list_state >"$scratch/after"
    diff -u "$scratch/before" "$scratch/after" >&2 || fail "$name: purge left the differences above"
    echo "package-test: $name installed, report and man page right, $enabled unit(s) enabled, purge left nothing"
}

# The throwaway root: runs in a mount namespace of its own (see below).
if [ "${1:-}" = --in-throwaway-root ]; then
    scratch=$2 amd64=$3 stage=$4 standin=$5 standin_stage=$6
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
        fail "--in-throwaway-root outside a private mount namespace"
    dpkg -L idplate >/dev/null 2>&1 && fail "idplate is installed on this machine; remove it first"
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

    install_check "amd64 package" "$amd64" "$stage" "$scratch/expected"
    install_check "stand-in package" "$standin" "$standin_stage" "$scratch/expected"
    if grep -Eq '(^| )(start|restart|try-restart|reload-or-restart|try-reload-or-restart|stop|--now)( |$)' "$calls"; then
        fail "a maintainer script started or stopped a unit: $(cat "$calls")"
    fi
    grep -qx -- '--system daemon-reload' "$calls" ||
        fail "no systemctl call of the maintainer scripts was recorded: $(cat "$calls")"
    exit 0
fi

scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-pkg-amd64/CMakeCache.txt)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build-pkg-amd64/idplate -sysfs-path samples/duko.bin >"$scratch/expected"

# Every architecture: control fields, binaries, Depends and the report.
for arch in amd64 arm64 armhf; do
    deb=dist/idplate_${version}_$arch.deb
    case $arch in
    amd64) machine="Advanced Micro Devices X86-64" loader=/lib64/ld-linux-x86-64.so.2 run="" ;;
    arm64) machine=AArch64 loader=/lib/ld-linux-aarch64.so.1 run="qemu-aarch64 -L /" ;;
    armhf) machine=ARM loader=/lib/ld-linux-armhf.so.3 run="qemu-arm -L /" ;;
    esac
    multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    [ "$(dpkg-deb -f "$deb" Package)" = idplate ] || fail "$deb: wrong Package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"

    dpkg-deb --fsys-tarfile "$deb" | tar -t | LC_ALL=C sort >"$scratch/$arch.files"
    for file in ./usr/bin/idplate ./usr/share/man/man1/idplate.1.gz ./usr/share/doc/idplate/copyright \
        ./usr/share/doc/idplate/changelog.gz ./usr/share/doc/idplate/config.json.example; do
        grep -qxF "$file" "$scratch/$arch.files" || fail "$deb: no $file"
    done
    if [ "$arch" != amd64 ]; then
        diff -u "$scratch/amd64.files" "$scratch/$arch.files" >&2 ||
            fail "$deb: file list differs from the amd64 package's (above)"
    fi

    root=$scratch/$arch
    dpkg-deb -x "$deb" "$root"
    find "$root" -type f -exec sh -c 'readelf -h "$1" >/dev/null 2>&1' sh {} \; -print >"$scratch/$arch.elf"
    [ -s "$scratch/$arch.elf" ] || fail "$deb: holds no binary"
    while IFS= read -r bin; do
        file=${bin#"$root"}
        readelf -h "$bin" | grep -q "Machine:[[:space:]]*$machine\$" || fail "$deb: $file is not an $machine binary"
        if [ "$arch" = armhf ]; then
            readelf -h "$bin" | grep -q 'hard-float ABI' || fail "$deb: $file is not hard-float"
        fi
        readelf -lW "$bin" | grep -qF "[Requesting program interpreter: $loader]" ||
            fail "$deb: $file does not ask for $loader"
        if readelf -SW "$bin" | grep -q '\.symtab'; then fail "$deb: $file is not stripped"; fi
        readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
    done <"$scratch/$arch.elf" | LC_ALL=C sort -u >"$scratch/$arch.needed"

    # Depends names the package of each loaded library, and nothing else.
    while IFS= read -r lib; do
        owner=$(dpkg -S "/lib/$multiarch/$lib" 2>/dev/null || dpkg -S "/usr/lib/$multiarch/$lib" 2>/dev/null) ||
            fail "$deb: no $arch package holds $lib"
        echo "${owner%%:*}"
    done <"$scratch/$arch.needed" | LC_ALL=C sort -u >"$scratch/$arch.owners"
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort -u >"$scratch/$arch.depends"
    diff -u "$scratch/$arch.owners" "$scratch/$arch.depends" >&2 ||
        fail "$deb: Depends (+) differs from the packages of the loaded libraries (-)"
    grep -qx zlib1g "$scratch/$arch.depends" || fail "$deb: does not depend on zlib1g"

    $run "$root/usr/bin/idplate" -sysfs-path samples/duko.bin >"$scratch/$arch.report" ||
        fail "$deb: packaged idplate exited $?"
    cmp "$scratch/expected" "$scratch/$arch.report" || fail "$deb: packaged idplate's report differs"
    echo "package-test: $deb: $arch, $(wc -l <"$scratch/$arch.elf") binary(ies) for $machine, Depends: $(dpkg-deb -f "$deb" Depends)"
done

# deb-from-stage.sh refuses what would make a wrong package, and makes none.
refused=$scratch/refused.deb
refuse() {
    expected=$1
    shift
    if scripts/deb-from-stage.sh "$@" "$version" "$refused" 2>"$scratch/refusal"; then
        fail "deb-from-stage.sh $*: accepted, expected: $expected"
    fi
    grep -qF "$expected" "$scratch/refusal" || fail "deb-from-stage.sh $*: said $(cat "$scratch/refusal")"
    [ ! -e "$refused" ] || fail "deb-from-stage.sh $*: made $refused"
}
mkdir -p "$scratch/usr-lib-units/usr/lib/systemd/system"
printf '[Service]\nExecStart=/bin/true\n\n[Install]\nWantedBy=multi-user.target\n' \
    >"$scratch/usr-lib-units/usr/lib/systemd/system/idplate-standin.service"
refuse "holds no usr/: not a staging root" "$scratch/no-stage" amd64
refuse "unknown architecture 'i386'" build-pkg-amd64/stage i386
refuse "has units in usr/lib/systemd/system" "$scratch/usr-lib-units" amd64

# A stage with stand-ins for what the boot units bring: units wanted at boot
# and early in boot, one without [Install], a template, a shell helper and a
# program under libexec.
standin_stage=$scratch/stand-in/stage
mkdir -p "$standin_stage"
cp -R build-pkg-amd64/stage/. "$standin_stage/"
units=$standin_stage/lib/systemd/system
libexec=$standin_stage/usr/libexec/idplate
mkdir -p "$units" "$libexec"
standin_unit() {
    file=$units/$1 description=$2
    shift 2
    printf '[Unit]\nDescription=%s\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n' "$description" >"$file"
    printf 'ExecStart=/usr/libexec/idplate/idplate-standin-helper\n' >>"$file"
    if [ $# -gt 0 ]; then printf '\n[Install]\n' >>"$file" && printf '%s\n' "$@" >>"$file"; fi
}
standin_unit idplate-standin-boot.service "stand-in wanted at boot" WantedBy=multi-user.target
standin_unit idplate-standin-early.service "stand-in early in boot" \
    WantedBy=sysinit.target RequiredBy=network-pre.target
standin_unit idplate-standin-static.service "stand-in pulled in by others"
standin_unit idplate-standin@.service "stand-in template %i" WantedBy=multi-user.target
printf '#!/bin/sh\nset -eu\n' >"$libexec/idplate-standin-helper"
chmod 0755 "$libexec/idplate-standin-helper"
cp build-pkg-amd64/idplate "$libexec/idplate-standin-program"
standin=$scratch/stand-in/idplate_${version}_amd64.deb
scripts/deb-from-stage.sh "$standin_stage" amd64 "$version" "$standin" >/dev/null
dpkg-deb -x "$standin" "$scratch/stand-in/root"
if readelf -SW "$scratch/stand-in/root/usr/libexec/idplate/idplate-standin-program" | grep -q '\.symtab'; then
    fail "stand-in package: the libexec program is not stripped"
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO unshare -m --propagation private sh "$self" --in-throwaway-root "$scratch" \
    "$PWD/dist/idplate_${version}_amd64.deb" "$PWD/build-pkg-amd64/stage" "$standin" "$standin_stage"
echo "package-test: passed"
