#!/bin/sh
# Makes the idplate Debian package out of a staging root that `cmake --install`
# filled (DESTDIR, prefix /usr). Whatever is staged goes into the package; on
# top of it this strips the ELF files with the target's own strip, compresses
# the man pages, adds the copyright file and the changelog, computes Depends
# from the libraries the binaries load, and writes the maintainer scripts that
# enable the systemd units found in the stage.
#
# Usage: scripts/deb-from-stage.sh STAGE ARCH VERSION OUTPUT.deb
#   ARCH is a Debian architecture (amd64, arm64, armhf). Its libraries must be
#   installed (multiarch) so that dpkg-shlibdeps can find them.
# SOURCE_DATE_EPOCH, when set, dates the changelog entry and clamps the file
# times in the package (scripts/package.sh sets it to the last commit's time).
set -eu

fail() {
    echo "deb-from-stage: $*" >&2
    exit 1
}
[ $# -eq 4 ] || { echo "usage: $0 STAGE ARCH VERSION OUTPUT.deb" >&2; exit 2; }
stage=$1 arch=$2 version=$3 out=$4
license="$(cd "$(dirname "$0")/.." && pwd)/LICENSE"
maintainer="idplate authors <idplate@example.org>"

[ -d "$stage/usr" ] || fail "$stage holds no usr/: not a staging root"
case $version in
[0-9]*) ;;
*) fail "version '$version' does not start with a digit" ;;
esac
case $arch in
amd64 | arm64 | armhf) ;;
*) fail "unknown architecture '$arch' (amd64, arm64 or armhf)" ;;
esac
# dpkg-architecture warns that the build machine's compiler is not the
# target's; only the triplet matters here.
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
strip=$triplet-strip
command -v "$strip" >/dev/null || fail "$strip not found (binutils for $arch)"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
export SOURCE_DATE_EPOCH

# dpkg-shlibdeps wants to run from a source tree with the package's files
# under debian/<package>.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/debian/idplate
mkdir -p "$root"
cp -R "$stage/." "$root/"
if [ -e "$root/DEBIAN" ]; then fail "$stage holds a DEBIAN directory"; fi

# Binaries as debhelper leaves them: no symbol table, no compiler notes.
: >"$work/elf.list"
find "$root" -type f | while IFS= read -r file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    "$strip" --remove-section=.comment --remove-section=.note "$file"
    echo "${file#"$work"/}" >>"$work/elf.list"
done

if [ -d "$root/usr/share/man" ]; then
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
fi

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE so that the two never differ.
doc=$root/usr/share/doc/idplate
mkdir -p "$doc"
holder=$(sed -n 's/^Copyright (c) //p' "$license")
[ -n "$holder" ] || fail "no 'Copyright (c)' line in $license"
{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: idplate"
    echo
    echo "Files: *"
    echo "Copyright: $holder"
    echo "License: Expat"
    sed -n '/^Permission/,$p' "$license" | sed 's/^$/./; s/^/ /'
} >"$doc/copyright"
{
    echo "idplate ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm /111 -exec chmod 0755 {} +
find "$root" -type f ! -perm /111 -exec chmod 0644 {} +

# Systemd units: the ones with an [Install] section are enabled on
# installation. Templates are left alone, as debhelper does: they cannot be
# enabled without an instance. Debian 12 packages keep their units in
# /lib/systemd/system (the build is configured for it); units staged under
# /usr/lib would be shipped but never enabled.
if [ -d "$root/usr/lib/systemd/system" ]; then
    fail "$stage has units in usr/lib/systemd/system; Debian 12 packages keep them in lib/systemd/system"
fi
units="" enable=""
for path in "$root/lib/systemd/system"/*; do
    [ -f "$path" ] || continue
    unit=${path##*/}
    case $unit in
    *@*) continue ;;
    *.service | *.socket | *.timer | *.path | *.mount | *.target) ;;
    *) continue ;;
    esac
    case $unit in
    *[!A-Za-z0-9:._-]*) fail "unit name '$unit' would need quoting in a maintainer script" ;;
    esac
    units="$units $unit"
    if grep -qi '^[[:space:]]*\[Install\][[:space:]]*$' "$path"; then enable="$enable $unit"; fi
done

# The maintainer scripts are those dh_installsystemd writes with --no-start
# and --no-stop-on-upgrade: enable on installation, forget the enablement on
# purge, but never start, restart or stop a unit. The units read the board's
# EEPROM at boot; the machine that installs the package while building an
# image has no board, and on a running board an upgrade must not set the
# interfaces' addresses again under a live network.
mkdir "$root/DEBIAN"
if [ -n "$enable" ]; then
    {
        printf '#!/bin/sh\nset -e\n'
        for unit in $enable; do
            sed "s/#UNIT#/'$unit'/g" <<'EOF'
if [ "$1" = "configure" ] || [ "$1" = "abort-upgrade" ] || [ "$1" = "abort-deconfigure" ] || [ "$1" = "abort-remove" ] ; then
	# Drops a mask that older debhelper put on units at removal.
	deb-systemd-helper unmask #UNIT# >/dev/null || true

	# was-enabled defaults to true, so new installations run enable.
	if deb-systemd-helper --quiet was-enabled #UNIT#; then
		# Enables the unit on first installation, creates new
		# symlinks on upgrades if the unit file has changed.
		deb-systemd-helper enable #UNIT# >/dev/null || true
	else
		# Update the statefile to add new symlinks (if any), which need to be
		# cleaned up on purge. Also remove old symlinks.
		deb-systemd-helper update-state #UNIT# >/dev/null || true
	fi
fi
EOF
        done
    } >"$root/DEBIAN/postinst"
fi
if [ -n "$units" ]; then
    quoted=$(for unit in $enable; do printf " '%s'" "$unit"; done)
    {
        printf '#!/bin/sh\nset -e\n'
        cat <<'EOF'
if [ "$1" = remove ] && [ -d /run/systemd/system ] ; then
	systemctl --system daemon-reload >/dev/null || true
fi
EOF
        if [ -n "$enable" ]; then
            sed "s/#UNITS#/$quoted/" <<'EOF'
if [ "$1" = "purge" ]; then
	if [ -x "/usr/bin/deb-systemd-helper" ]; then
		deb-systemd-helper purge#UNITS# >/dev/null || true
	fi
fi
EOF
        fi
    } >"$root/DEBIAN/postrm"
fi
for script in "$root/DEBIAN/postinst" "$root/DEBIAN/postrm"; do
    if [ -f "$script" ]; then chmod 0755 "$script"; fi
done

# Depends: the packages that hold the libraries the binaries load, at the
# versions their symbols need, for the target architecture.
depends=""
if [ -s "$work/elf.list" ]; then
    printf 'Source: idplate\n\nPackage: idplate\nArchitecture: any\n' >"$work/debian/control"
    depends=$(cd "$work" && DEB_HOST_ARCH=$arch xargs -d '\n' dpkg-shlibdeps -O <elf.list |
        sed -n 's/^shlibs:Depends=//p')
fi

# Sizes the way dpkg-gencontrol counts them: whole KiB per file, one per
# directory or link.
size=$(find "$root" -mindepth 1 -path "$root/DEBIAN" -prune -o -printf '%y %s\n' |
    awk '{ n += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print n + 0 }')
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs -d '\n' md5sum) >"$root/DEBIAN/md5sums"

{
    echo "Package: idplate"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -z "$depends" ] || echo "Depends: $depends"
    echo "Section: utils"
    echo "Priority: optional"
    cat <<'EOF'
Description: read and verify a board's identification EEPROM
 idplate reads the identification EEPROM of an embedded Linux board through
 the kernel's sysfs node of the I2C EEPROM device, checks both of its records
 (length, version, size, CRC-32) and prints their contents as one JSON
 document.
 .
 The package's systemd units, enabled on installation, run at boot: one
 publishes the board's document in /run/idplate/board.json for unprivileged
 services, the other gives the network interfaces listed in
 /etc/idplate/interfaces the board's factory MAC addresses.
EOF
} >"$root/DEBIAN/control"

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "deb-from-stage: $out"
