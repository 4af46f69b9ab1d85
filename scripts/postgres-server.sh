#!/bin/sh
# A throwaway PostgreSQL server for the tests and the benchmark: initdb in a
# fresh directory under /tmp, run as an unprivileged user (nobody when
# called as root, the caller otherwise), listening only on a Unix socket in
# that directory, never on TCP; and beside it a PgBouncer in transaction
# pooling mode, as large floors put in front of their server, run by the
# same user, on a socket of its own in the same directory. Nothing outside
# the directory is touched.
#
# Usage:
#   scripts/postgres-server.sh start STATE [--watch PID] [--fast]
#   scripts/postgres-server.sh createdb STATE NAME [--pgbouncer]
#   scripts/postgres-server.sh crash STATE
#   scripts/postgres-server.sh stop STATE
#
# STATE is a file, or a directory to hold one (postgres-server.state).
# start writes STATE, lines of key=value:
#   dir=/tmp/idplate-pg-XXXXXX     the server's directory and socket directory
#   user=postgres                  its superuser (trusted on the socket)
#   uri=postgresql://postgres@/postgres?host=/tmp/idplate-pg-XXXXXX
#   pgbouncer_port=6432            PgBouncer's socket: DIR/.s.PGSQL.6432
#   pgbouncer_uri=postgresql://postgres@/postgres?host=/tmp/idplate-pg-XXXXXX&port=6432
# or, when there is no PostgreSQL to run and IDPLATE_POSTGRES_REQUIRED and CI
# are unset, a single line skip=REASON (status 0: the tests then skip with
# that reason). With the requirement set, a missing server is status 1.
# Likewise a server without PgBouncer (not installed) has, in place of the
# pgbouncer_ lines, pgbouncer_skip=REASON; with the requirement set, status
# 1 and no server.
#
# The role station (LOGIN, no other right) is there for databases to be
# owned by. Members of the role password_auth log in with a password
# (SCRAM); every other role is trusted on the socket, whose directory only
# the server's user (and root) may enter.
#
# The server is stopped as soon as the process that started it (the
# caller: a shell, CTest for its fixture) has ended, whatever way it ended,
# or process PID with --watch PID. It keeps PostgreSQL's durability
# settings, so a benchmark measures what a floor's server does; --fast
# turns off fsync and full page writes, for the tests, as nothing of their
# server outlives the run anyway.
#
# PgBouncer passes every database of the server through (pool_mode =
# transaction: a client holds a server connection for one transaction).
# postgres and station are trusted on its socket as on the server's; every
# other role gives its password (SCRAM), checked against the server's own
# secret, which PgBouncer looks up as postgres (auth_query) and uses again
# to log in to the server. No password is written anywhere. A server login
# that failed is tried again after 1 s (PgBouncer's default is 15 s), so
# that a restarted server is back for the tests at once.
#
# createdb makes database NAME (letters, digits, _) owned by the role
# station and prints its URI: postgresql://station@/NAME?host=DIR, or with
# --pgbouncer the same database through PgBouncer,
# postgresql://station@/NAME?host=DIR&port=6432.
#
# crash stops the server as a crash would (an immediate shutdown: nothing
# of its memory is written out) and starts it again on the same data, which
# it recovers from its log: for tests of what survives. PgBouncer stays up,
# as it would in front of a server that restarts.
#
# stop stops PgBouncer and the server STATE names (immediate shutdowns,
# then SIGKILL), removes its directory and STATE. It does nothing when
# STATE names no server, so it is safe to call twice.
#
# The server's binaries: $IDPLATE_PG_BINDIR, or the newest
# /usr/lib/postgresql/*/bin (Debian's layout). PgBouncer: $IDPLATE_PGBOUNCER,
# or pgbouncer on PATH or in /usr/sbin.
set -eu

usage() {
    echo "usage: $0 start STATE [--watch PID] [--fast] | createdb STATE NAME [--pgbouncer] | crash STATE | stop STATE" >&2
    exit 2
}

# PgBouncer's port: only the name of its socket in the server's directory.
pgbouncer_port=6432

required() {
    [ -n "${IDPLATE_POSTGRES_REQUIRED:-}" ] || [ -n "${CI:-}" ]
}

# The server's directory from STATE, only if it has the form start gives
# it: the path is removed later, so nothing else may pass.
server_dir() {
    [ -f "$1" ] || return 0
    dir=$(sed -n 's/^dir=//p' "$1")
    case $dir in
        /tmp/idplate-pg-??????) [ -d "$dir" ] && printf '%s\n' "$dir" ;;
    esac
    return 0
}

# Runs a command as the server's user: PostgreSQL refuses to run as root.
as_server_user() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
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

postmaster_pid() {
    [ -f "$1/data/postmaster.pid" ] && sed -n 1p "$1/data/postmaster.pid"
    return 0
}

# Waits up to 5 s for process $1 to end, then kills it.
wait_or_kill() {
    waited=0
    while kill -0 "$1" 2>/dev/null; do
        if [ "$waited" -ge 50 ]; then
            kill -KILL "$1" 2>/dev/null || true
            sleep 1
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

stop_dir() {
    dir=$1
    # PgBouncer first: SIGTERM is its immediate shutdown, and nothing of
    # it is kept either.
    if [ -f "$dir/pgbouncer.pid" ]; then
        pid=$(sed -n 1p "$dir/pgbouncer.pid")
        if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
            wait_or_kill "$pid"
        fi
    fi
    pid=$(postmaster_pid "$dir")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        # Immediate: nothing of the server is kept, so it need not write a
        # shutdown checkpoint first.
        (cd / && as_server_user "$bindir/pg_ctl" stop -s -w -t 20 -m immediate -D "$dir/data") >/dev/null 2>&1 ||
            true
        wait_or_kill "$pid"
    fi
    rm -rf "$dir"
}

find_bindir() {
    if [ -n "${IDPLATE_PG_BINDIR:-}" ]; then
        printf '%s\n' "$IDPLATE_PG_BINDIR"
        return 0
    fi
    found=""
    for candidate in /usr/lib/postgresql/*/bin; do
        [ -x "$candidate/initdb" ] || continue
        version=${candidate#/usr/lib/postgresql/}
        version=${version%/bin}
        if [ -z "$found" ] || [ "$version" -gt "${found_version:-0}" ] 2>/dev/null; then
            found=$candidate
            found_version=$version
        fi
    done
    printf '%s\n' "$found"
}

find_pgbouncer() {
    if [ -n "${IDPLATE_PGBOUNCER:-}" ]; then
        printf '%s\n' "$IDPLATE_PGBOUNCER"
    elif command -v pgbouncer >/dev/null; then
        command -v pgbouncer
    else
        printf '%s\n' /usr/sbin/pgbouncer
    fi
}

# Skips (or, when the server is required, fails) with a reason in STATE.
no_server() {
    if required; then
        echo "postgres-server: $1" >&2
        exit 1
    fi
    printf 'skip=%s\n' "$1" >"$state.tmp"
    mv "$state.tmp" "$state"
    echo "postgres-server: $1; the PostgreSQL tests are skipped" >&2
    exit 0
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
[ ! -d "$state" ] || state=$state/postgres-server.state
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
bindir=$(find_bindir)

case $command in
    stop)
        [ $# -eq 0 ] || usage
        dir=$(server_dir "$state")
        [ -z "$dir" ] || stop_dir "$dir"
        rm -f "$state"
        exit 0
        ;;
    # The watcher, started by start in the background for the server in
    # DIR: polls the watched process once a second and stops the server
    # once it is gone, or leaves when the server has been stopped by
    # someone else. STATE is removed only while it still names DIR: a
    # later start may have written it for a server of its own.
    watch)
        [ $# -eq 3 ] || usage
        watched_dir=$1
        while [ -d "$watched_dir" ] && [ "$(start_time "$2")" = "$3" ]; do
            sleep 1
        done
        [ "$(server_dir "$state")" != "$watched_dir" ] || rm -f "$state"
        case $watched_dir in
            /tmp/idplate-pg-??????) [ ! -d "$watched_dir" ] || stop_dir "$watched_dir" ;;
        esac
        exit 0
        ;;
    createdb)
        [ $# -eq 1 ] || { [ $# -eq 2 ] && [ "$2" = --pgbouncer ]; } || usage
        case $1 in
            "" | *[!a-z0-9_]*)
                echo "postgres-server: database name $1: only a-z, 0-9 and _" >&2
                exit 2
                ;;
        esac
        dir=$(server_dir "$state")
        [ -n "$dir" ] || { echo "postgres-server: no server in $state" >&2; exit 1; }
        port=""
        if [ $# -eq 2 ]; then
            grep -qx "pgbouncer_port=$pgbouncer_port" "$state" ||
                { echo "postgres-server: no PgBouncer beside the server in $state" >&2; exit 1; }
            port="&port=$pgbouncer_port"
        fi
        "$bindir/createdb" -h "$dir" -U postgres -O station "$1"
        echo "postgresql://station@/$1?host=$dir$port"
        exit 0
        ;;
    crash)
        [ $# -eq 0 ] || usage
        dir=$(server_dir "$state")
        [ -n "$dir" ] || { echo "postgres-server: no server in $state" >&2; exit 1; }
        (cd "$dir" && as_server_user "$bindir/pg_ctl" restart -s -w -t 60 -m immediate \
            -D "$dir/data" -l "$dir/server.log") >/dev/null ||
            { echo "postgres-server: the server did not come back" >&2; exit 1; }
        exit 0
        ;;
    start) ;;
    *) usage ;;
esac

watch=$PPID
fast=""
while [ $# -gt 0 ]; do
    case $1 in
        --watch)
            [ $# -ge 2 ] || usage
            watch=$2
            shift
            ;;
        --fast) fast=1 ;;
        *) usage ;;
    esac
    shift
done

# A server left by a run that was killed before it could stop it.
dir=$(server_dir "$state")
[ -z "$dir" ] || stop_dir "$dir"
rm -f "$state"

[ -x "${bindir:-/nonexistent}/initdb" ] ||
    no_server "no PostgreSQL server installed (initdb not found under /usr/lib/postgresql/*/bin; Debian package postgresql)"
if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null; then
    no_server "running as root, and setpriv (util-linux) is missing to run the server as user nobody"
fi
pgbouncer=$(find_pgbouncer)
no_pgbouncer=""
if [ ! -x "$pgbouncer" ]; then
    no_pgbouncer="no PgBouncer installed ($pgbouncer not found; Debian package pgbouncer)"
    if required; then
        echo "postgres-server: $no_pgbouncer" >&2
        exit 1
    fi
fi

dir=$(mktemp -d /tmp/idplate-pg-XXXXXX)
chmod 0700 "$dir"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir"
# From here on the directory goes away on every way out but success.
trap 'stop_dir "$dir"' EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "postgres-server: $1" >&2
    for log in "$dir/initdb.log" "$dir/server.log" "$dir/pgbouncer.log"; do
        [ -f "$log" ] && sed 's/^/    /' "$log" >&2
    done
    exit 1
}

# The server's user may not be able to enter the caller's directory (a
# checkout in a home of mode 0700), so everything runs from its own.
cd "$dir"
# The log is opened by the server's user, as it writes there.
# shellcheck disable=SC2016 # expanded by the inner shell
as_server_user sh -c 'exec "$1/initdb" -D "$2/data" -U postgres -A trust -E UTF8 --locale=C -N >"$2/initdb.log" 2>&1' \
    sh "$bindir" "$dir" || fail "initdb failed"

# No TCP at all: no listen address, and no host line in pg_hba.conf.
{
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '$dir'"
    echo "unix_socket_permissions = 0700"
    echo "shared_buffers = 32MB"
    echo "max_connections = 100"
    if [ -n "$fast" ]; then
        echo "fsync = off"
        echo "full_page_writes = off"
    fi
} >>"$dir/data/postgresql.conf"
{
    echo "local all +password_auth scram-sha-256"
    echo "local all all trust"
} >"$dir/data/pg_hba.conf"

as_server_user "$bindir/pg_ctl" start -s -w -t 60 -D "$dir/data" -l "$dir/server.log" >/dev/null ||
    fail "the server did not start"
"$bindir/psql" -X -q -h "$dir" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c 'CREATE ROLE password_auth NOLOGIN' -c 'CREATE ROLE station LOGIN' >/dev/null ||
    fail "psql could not set the server up"

# PgBouncer in front of it, as a floor's stations meet it. Its own
# authentication mirrors the server's pg_hba.conf, but its HBA file knows
# no group (+password_auth): the trusted roles are named instead, and the
# secrets of the others come from the server (the default auth_query, run
# as postgres).
pgbouncer_lines="pgbouncer_port=$pgbouncer_port
pgbouncer_uri=postgresql://postgres@/postgres?host=$dir&port=$pgbouncer_port"
if [ -n "$no_pgbouncer" ]; then
    pgbouncer_lines="pgbouncer_skip=$no_pgbouncer"
    echo "postgres-server: $no_pgbouncer; the PgBouncer tests are skipped" >&2
else
    # No listen_addr: no TCP, the socket only.
    {
        echo "[databases]"
        echo "* = host=$dir port=5432"
        echo "[pgbouncer]"
        echo "unix_socket_dir = $dir"
        echo "unix_socket_mode = 0700"
        echo "listen_port = $pgbouncer_port"
        echo "pool_mode = transaction"
        echo "auth_type = hba"
        echo "auth_hba_file = $dir/pgbouncer_hba.conf"
        echo "auth_user = postgres"
        echo "admin_users = postgres"
        echo "server_login_retry = 1"
        echo "logfile = $dir/pgbouncer.log"
        echo "pidfile = $dir/pgbouncer.pid"
    } >"$dir/pgbouncer.ini"
    {
        echo "local all postgres,station trust"
        echo "local all all scram-sha-256"
    } >"$dir/pgbouncer_hba.conf"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir/pgbouncer.ini" "$dir/pgbouncer_hba.conf"
    # None of the caller's descriptors: what it says before its log is
    # open goes to the log too.
    # shellcheck disable=SC2016 # expanded by the inner shell
    as_server_user sh -c 'exec "$1" -d -q "$2/pgbouncer.ini" </dev/null >>"$2/pgbouncer.log" 2>&1' \
        sh "$pgbouncer" "$dir" || fail "PgBouncer did not start"
    # -d returns once it has forked: ready when it answers on its socket.
    tries=0
    until "$bindir/psql" -X -q -h "$dir" -p "$pgbouncer_port" -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || fail "PgBouncer did not answer on $dir/.s.PGSQL.$pgbouncer_port"
        sleep 0.1
    done
fi

since=$(start_time "$watch")
[ -n "$since" ] || fail "no process $watch to watch"
# Its own session, and none of the caller's descriptors: CTest waits for the
# output pipes of a test to close.
setsid sh "$self" watch "$state" "$dir" "$watch" "$since" </dev/null >/dev/null 2>&1 &

{
    echo "dir=$dir"
    echo "user=postgres"
    echo "uri=postgresql://postgres@/postgres?host=$dir"
    echo "$pgbouncer_lines"
} >"$state.tmp"
mv "$state.tmp" "$state"
trap - EXIT
message="postgres-server: $("$bindir/postgres" -V) on $dir"
[ ! -f "$dir/pgbouncer.pid" ] || message="$message, $("$pgbouncer" -V | sed -n 1p) on port $pgbouncer_port"
echo "$message"
