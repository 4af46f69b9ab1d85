#!/bin/sh
# A throwaway CUPS scheduler for the tests: cupsd in the foreground, the
# child of a watcher, on a configuration of its own in a fresh directory
# under /tmp (its cupsd.conf and cups-files.conf, its ServerRoot, state,
# cache, spool, temporary files and logs all there), listening only on a
# Unix socket in that directory: no TCP port, no browsing, no sharing, no
# web interface. The machine's /etc/cups, /run and /var are never read for
# the server's state nor written, and the packages' own cupsd service is
# never used, started or stopped.
#
# Usage:
#   scripts/cups-server.sh start STATE [--watch PID]
#   scripts/cups-server.sh add-queue STATE NAME PORT
#   scripts/cups-server.sh remove-queue STATE NAME
#   scripts/cups-server.sh stop STATE
#
# STATE is a file, or a directory to hold one (cups-server.state).
# start writes STATE, lines of key=value:
#   dir=/tmp/idplate-cups-XXXXXX                     the server's directory
#   CUPS_SERVER=/tmp/idplate-cups-XXXXXX/cups.sock   what a client (lp) needs
# or, when there is no CUPS to run and IDPLATE_CUPS_REQUIRED and CI are
# unset, a single line skip=REASON (status 0: the tests then skip with that
# reason). With the requirement set, a missing CUPS is status 1.
#
# As root the scheduler runs as root, as it does on a station, and runs
# its backends as user lp (its User and Group); as anyone else it runs as
# the caller, backends included, and where cupsd will not run so the tests
# are skipped with the reason (unless CUPS is required). Every client of the socket may do
# anything (no authentication): only the test's own programs reach it.
#
# add-queue makes a raw queue NAME (letters, digits, _ and -; no driver, so
# CUPS passes a job's bytes through unchanged) that sends its jobs to a
# printer's raw port on 127.0.0.1:PORT with CUPS's socket backend. A job
# that fails is dropped rather than stopping the queue, so that one test's
# printer that refuses leaves the queue usable for the next. remove-queue
# deletes it.
#
# The server is stopped as soon as the process that started it (the
# caller: a shell, CTest for its fixture) has ended, whatever way it ended,
# or process PID with --watch PID.
#
# stop stops the server STATE names (SIGTERM, then SIGKILL), removes its
# directory and STATE. It does nothing when STATE names no server, so it is
# safe to call twice.
#
# The programs: cupsd from Debian's cups-daemon (pulled in by cups, which
# also brings the socket backend), lpadmin and lpstat from cups-client;
# $IDPLATE_CUPSD, $IDPLATE_LPADMIN and $IDPLATE_LPSTAT name others.
set -eu

usage() {
    echo "usage: $0 start STATE [--watch PID] | add-queue STATE NAME PORT | remove-queue STATE NAME | stop STATE" >&2
    exit 2
}

# Where CUPS keeps its helpers (cups-exec) and backends on Debian.
server_bin=/usr/lib/cups

required() {
    [ -n "${IDPLATE_CUPS_REQUIRED:-}" ] || [ -n "${CI:-}" ]
}

# The server's directory from STATE, only if it has the form start gives
# it: the path is removed later, so nothing else may pass.
server_dir() {
    [ -f "$1" ] || return 0
    dir=$(sed -n 's/^dir=//p' "$1")
    case $dir in
        /tmp/idplate-cups-??????) [ -d "$dir" ] && printf '%s\n' "$dir" ;;
    esac
    return 0
}

# The start time of process $1 (field 22 of /proc/PID/stat, counted after
# the command name, which may hold blanks), so a watcher is not fooled by
# another process that gets the same number later.
start_time() {
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # shellcheck disable=SC2086 # the fields after the command name, one per word
    set -- ${stat##*) }
    shift 19
    printf '%s\n' "$1"
}

# Waits up to 5 s for process $1 to end, then kills it.
wait_or_kill() {
    waited=0
    while kill -0 "$1" 2>/dev/null; do
        if [ "$waited" -ge 50 ]; then
            kill -KILL "$1" 2>/dev/null || true
            sleep 0.1
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# The number in file $1, if it holds one.
pid_in() {
    [ -f "$1" ] || return 0
    pid=$(sed -n 1p "$1")
    case $pid in
        "" | *[!0-9]*) ;;
        *) printf '%s\n' "$pid" ;;
    esac
    return 0
}

stop_dir() {
    dir=$1
    # cupsd first: its watcher, which waits for it, leaves once it is gone.
    cupsd_pid=$(pid_in "$dir/cupsd.pid")
    if [ -n "$cupsd_pid" ] && kill -TERM "$cupsd_pid" 2>/dev/null; then
        wait_or_kill "$cupsd_pid"
    fi
    watcher_pid=$(pid_in "$dir/watcher.pid")
    [ -z "$watcher_pid" ] || wait_or_kill "$watcher_pid"
    rm -rf "$dir"
}

# A program named by variable $1, or $2 on PATH or in /usr/sbin.
find_program() {
    eval "given=\${$1:-}"
    if [ -n "$given" ]; then
        printf '%s\n' "$given"
    elif command -v "$2" >/dev/null; then
        command -v "$2"
    else
        printf '%s\n' "/usr/sbin/$2"
    fi
}

# Skips (or, when CUPS is required, fails) with a reason in STATE.
no_server() {
    if required; then
        echo "cups-server: $1" >&2
        exit 1
    fi
    printf 'skip=%s\n' "$1" >"$state.tmp"
    mv "$state.tmp" "$state"
    echo "cups-server: $1; the CUPS tests are skipped" >&2
    exit 0
}

# The running server's socket, for the clients.
client_env() {
    dir=$(server_dir "$state")
    [ -n "$dir" ] || { echo "cups-server: no server in $state" >&2; exit 1; }
    CUPS_SERVER=$dir/cups.sock
    export CUPS_SERVER
}

[ $# -ge 2 ] || usage
command=$1
state=$2
shift 2
# Both paths stay valid after the script changes directory.
case $state in
    /*) ;;
    *) state=$PWD/$state ;;
esac
[ ! -d "$state" ] || state=$state/cups-server.state
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cupsd=$(find_program IDPLATE_CUPSD cupsd)
lpadmin=$(find_program IDPLATE_LPADMIN lpadmin)
lpstat=$(find_program IDPLATE_LPSTAT lpstat)

case $command in
    stop)
        [ $# -eq 0 ] || usage
        dir=$(server_dir "$state")
        [ -z "$dir" ] || stop_dir "$dir"
        rm -f "$state"
        exit 0
        ;;
    # The watcher, started by start in a session of its own for the server
    # in DIR: runs cupsd as its child and waits for it; a poller beside it
    # ends cupsd once the watched process is gone. When cupsd has ended,
    # for whatever reason, the watcher removes DIR, and STATE while it
    # still names DIR: a later start may have written it for a server of
    # its own. A server that ended while start still waits for it keeps
    # DIR, whose logs start shows before it removes it.
    watch)
        [ $# -eq 3 ] || usage
        watched_dir=$1
        case $watched_dir in
            /tmp/idplate-cups-??????) ;;
            *) usage ;;
        esac
        echo "$$" >"$watched_dir/watcher.pid"
        # Foreground mode: the scheduler stays this shell's child, whose
        # end the wait below sees, instead of forking itself away.
        "$cupsd" -f -c "$watched_dir/cupsd.conf" -s "$watched_dir/cups-files.conf" \
            </dev/null >>"$watched_dir/log/cupsd.out" 2>&1 &
        server=$!
        echo "$server" >"$watched_dir/cupsd.pid"
        (
            while kill -0 "$server" 2>/dev/null && [ "$(start_time "$2")" = "$3" ]; do
                sleep 1
            done
            kill -TERM "$server" 2>/dev/null || true
        ) &
        poller=$!
        wait "$server" || true
        kill "$poller" 2>/dev/null || true
        [ ! -e "$watched_dir/starting" ] || exit 0
        [ "$(server_dir "$state")" != "$watched_dir" ] || rm -f "$state"
        rm -rf "$watched_dir"
        exit 0
        ;;
    add-queue)
        [ $# -eq 2 ] || usage
        case $1 in
            "" | -* | *[!A-Za-z0-9_-]*)
                echo "cups-server: queue name $1: only letters, digits, _ and -" >&2
                exit 2
                ;;
        esac
        case $2 in
            "" | *[!0-9]*)
                echo "cups-server: port $2: not a number" >&2
                exit 2
                ;;
        esac
        client_env
        # No -m: a raw queue, which hands the printer a job's bytes as they
        # came.
        "$lpadmin" -p "$1" -E -v "socket://127.0.0.1:$2" -o printer-error-policy=abort-job
        exit 0
        ;;
    remove-queue)
        [ $# -eq 1 ] || usage
        client_env
        "$lpadmin" -x "$1"
        exit 0
        ;;
    start) ;;
    *) usage ;;
esac

watch=$PPID
while [ $# -gt 0 ]; do
    case $1 in
        --watch)
            [ $# -ge 2 ] || usage
            watch=$2
            shift
            ;;
        *) usage ;;
    esac
    shift
done

# A server left by a run that was killed before it could stop it.
dir=$(server_dir "$state")
[ -z "$dir" ] || stop_dir "$dir"
rm -f "$state"

[ -x "$cupsd" ] || no_server "no CUPS scheduler installed ($cupsd not found; Debian package cups)"
[ -x "$server_bin/backend/socket" ] ||
    no_server "no CUPS socket backend ($server_bin/backend/socket not found; Debian package cups)"
{ [ -x "$lpadmin" ] && [ -x "$lpstat" ]; } ||
    no_server "no CUPS client programs installed ($lpadmin or $lpstat not found; Debian package cups-client)"
if [ "$(id -u)" -eq 0 ]; then
    # The user CUPS runs its backends as; the scheduler refuses root.
    { id lp >/dev/null 2>&1 && getent group lp >/dev/null; } ||
        no_server "running as root, and there is no user and group lp for CUPS to run its backends as"
    user="lp"
    group="lp"
else
    user=$(id -un)
    group=$(id -gn)
fi

dir=$(mktemp -d /tmp/idplate-cups-XXXXXX)
# The backends, run as lp, enter it; nothing in it is secret.
chmod 0755 "$dir"
# From here on the directory goes away on every way out but success.
trap 'stop_dir "$dir"' EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "cups-server: $1" >&2
    for log in "$dir/log/cupsd.out" "$dir/log/error_log"; do
        [ -f "$log" ] && sed 's/^/    /' "$log" >&2
    done
    exit 1
}

# cupsd that will not run: as root a failure, as anyone else (where cupsd
# may refuse what it needs) a reason to skip, the logs shown all the same.
no_start() {
    [ "$(id -u)" -eq 0 ] || required || {
        for log in "$dir/log/cupsd.out" "$dir/log/error_log"; do
            [ -f "$log" ] && sed 's/^/    /' "$log" >&2
        done
        no_server "cupsd does not run as user $(id -un) here: $1"
    }
    fail "$1"
}

cd "$dir"
mkdir root state cache spool tmp log ssl
# The backends' temporary files; cupsd fixes the modes of the others itself.
chmod 1770 tmp
chgrp "$group" tmp

{
    echo "ServerRoot $dir/root"
    echo "ServerBin $server_bin"
    echo "StateDir $dir/state"
    echo "CacheDir $dir/cache"
    echo "RequestRoot $dir/spool"
    echo "TempDir $dir/tmp"
    echo "ServerKeychain $dir/ssl"
    echo "CreateSelfSignedCerts no"
    echo "AccessLog $dir/log/access_log"
    echo "ErrorLog $dir/log/error_log"
    echo "PageLog $dir/log/page_log"
    echo "Printcap $dir/printcap"
    echo "User $user"
    echo "Group $group"
    echo "SystemGroup $([ "$(id -u)" -eq 0 ] && echo root || echo "$group")"
    echo "FileDevice No"
} >cups-files.conf
# The socket only: without a Listen or Port line for TCP, cupsd opens none.
# Every operation is allowed to every client of the socket, without
# authentication; the private values of jobs are shown to all, which also
# keeps cupsd from warning that the policy leaves them to its defaults.
{
    echo "Listen $dir/cups.sock"
    echo "Browsing No"
    echo "BrowseLocalProtocols none"
    echo "DefaultShared No"
    echo "WebInterface No"
    echo "LogLevel warn"
    echo "MaxLogSize 0"
    echo "<Location />"
    echo "  Order allow,deny"
    echo "  Allow all"
    echo "</Location>"
    echo "<Policy default>"
    echo "  JobPrivateAccess all"
    echo "  JobPrivateValues none"
    echo "  SubscriptionPrivateAccess all"
    echo "  SubscriptionPrivateValues none"
    echo "  <Limit All>"
    echo "    Order deny,allow"
    echo "  </Limit>"
    echo "</Policy>"
} >cupsd.conf
"$cupsd" -t -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >log/cupsd.out 2>&1 ||
    no_start "cupsd refused its configuration"

since=$(start_time "$watch")
[ -n "$since" ] || fail "no process $watch to watch"
: >starting
# Its own session, and none of the caller's descriptors: CTest waits for the
# output pipes of a test to close.
setsid sh "$self" watch "$state" "$dir" "$watch" "$since" </dev/null >/dev/null 2>&1 &

# Ready when the scheduler answers on its socket.
CUPS_SERVER=$dir/cups.sock
export CUPS_SERVER
tries=0
until "$lpstat" -r 2>/dev/null | grep -qx 'scheduler is running'; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || no_start "cupsd did not answer on $CUPS_SERVER"
    sleep 0.05
done

rm starting
{
    echo "dir=$dir"
    echo "CUPS_SERVER=$CUPS_SERVER"
} >"$state.tmp"
mv "$state.tmp" "$state"
trap - EXIT
echo "cups-server: cupsd on $CUPS_SERVER, as $(id -un), backends as $user"
