#!/bin/sh
# Installs the build into a scratch root and checks the boot-time pieces
# there, as systemd and udev read them:
# - both systemd units with systemd-analyze verify: every directive known
#   and well formed, every program they start installed and executable where
#   they say, the manual page they name found; any message at all fails;
# - their sandboxes with systemd-analyze security: an exposure of at most
#   1.0 for idplate.service and at most 2.0 for idplate-macs.service;
# - the udev rules: every program a rule runs installed and executable,
#   every unit a rule wants installed.
#
# Usage: verify-units.sh BUILD-DIR UNIT-DIR MAN-DIR RULES-DIR   (installed paths)
set -eu
build=$1
unitdir=$2
mandir=$3
rulesdir=$4

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null

fail() {
    printf '%s\n' "$*" >&2
    exit 1
}

status=0
out=$(MANPATH="$root$mandir" systemd-analyze verify --root="$root" \
    "$root$unitdir/idplate.service" "$root$unitdir/idplate-macs.service" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    fail "systemd-analyze verify (status $status):
$out"
fi

# The threshold is the exposure times ten.
for check in idplate.service:10 idplate-macs.service:20; do
    unit=${check%:*}
    status=0
    out=$(systemd-analyze security --offline=true --threshold="${check#*:}" --no-pager \
        "$root$unitdir/$unit" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        fail "systemd-analyze security: $unit is exposed more than $(( ${check#*:} / 10 )).0:
$out"
    fi
done

rules=$root$rulesdir/60-idplate.rules
[ -f "$rules" ] || fail "udev rules not installed at $rulesdir/60-idplate.rules"
# shellcheck disable=SC2016 # sed's patterns, not expansions
programs=$(sed -n 's/.*RUN+="\([^ "]*\).*/\1/p' "$rules")
# shellcheck disable=SC2016
units=$(sed -n 's/.*ENV{SYSTEMD_WANTS}+="\([^"]*\)".*/\1/p' "$rules")
if [ -z "$programs" ] || [ -z "$units" ]; then
    fail "$rules runs no program or wants no unit"
fi
for program in $programs; do
    [ -x "$root$program" ] || fail "$rules runs $program, which is not installed"
done
for unit in $units; do
    [ -f "$root$unitdir/$unit" ] || fail "$rules wants $unit, which is not installed"
done
