#!/bin/sh
# Installs the build into a scratch root and checks both systemd units there
# with systemd-analyze verify: every directive known and well formed, every
# program they start installed and executable where they say, the manual
# page they name found. Any message at all fails.
#
# Usage: verify-units.sh BUILD-DIR UNIT-DIR MAN-DIR   (the last two installed paths)
set -eu
build=$1
unitdir=$2
mandir=$3

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null

status=0
out=$(MANPATH="$root$mandir" systemd-analyze verify --root="$root" \
    "$root$unitdir/idplate.service" "$root$unitdir/idplate-macs.service" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    printf 'systemd-analyze verify (status %s):\n%s\n' "$status" "$out" >&2
    exit 1
fi
