#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: made in a temporary folder, listening on a free
# 127.0.0.1 port, durable settings (fsync on), removed again by "stop".
#
#   pg-test.sh start STATE         initdb + start; writes STATE/uri (TCP, with the password),
#                                  STATE/socket-uri (the unix socket, no password) and STATE/dir
#   pg-test.sh restart STATE MODE  pg_ctl restart -m MODE (fast or immediate), same port
#   pg-test.sh halt STATE          stop the server, keeping its folder, port and data
#   pg-test.sh resume STATE        start a halted server again
#   pg-test.sh stop STATE          stop the server and remove its folder; quiet when there is none
#
# PostgreSQL refuses to run as root: as root the server runs as the system user tavpg (made when
# missing).
set -euo pipefail

bin=${TAV_PG_BIN:-/usr/lib/postgresql/15/bin}
user=tavpg
command=${1:-}
state=${2:-}
[ -n "$command" ] && [ -n "$state" ] || { echo "usage: $0 start|restart|halt|resume|stop STATE [fast|immediate]" >&2; exit 2; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

stop_server() {
  [ -f "$state/dir" ] || return 0
  local dir
  dir=$(cat "$state/dir")
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  case "$dir" in /tmp/tav-pg.*) rm -rf "$dir" ;; esac
  rm -f "$state/dir" "$state/uri" "$state/socket-uri"
}

case "$command" in
  start)
    [ -x "$bin/initdb" ] || { echo "$0: PostgreSQL 15 is not installed ($bin/initdb is missing)" >&2; exit 1; }
    mkdir -p "$state"
    stop_server  # a server left over from an interrupted run
    if [ "$(id -u)" -eq 0 ] && ! id "$user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" 2>/dev/null ||
        id "$user" >/dev/null  # made meanwhile by a parallel start
    fi
    dir=$(mktemp -d /tmp/tav-pg.XXXXXX)
    echo "$dir" >"$state/dir"
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    umask 077
    echo "$password" >"$dir/pwfile"
    [ "$(id -u)" -eq 0 ] && chown -R "$user" "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U tav --pwfile="$dir/pwfile" -E UTF8 --locale=C \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pwfile"
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
max_connections = 300
# Room for a venue of a million tickets in memory and no checkpoint in the middle of a load test;
# durability stays as it is by default:
shared_buffers = 512MB
max_wal_size = 4GB
fsync = on
synchronous_commit = on
full_page_writes = on
EOF
    # A port that is free now; should another program take it first, the next one is tried.
    for attempt in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
      if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "-p $port" -w -t 60 start >/dev/null; then
        echo "$port" >"$dir/port"
        echo "postgresql://tav:$password@127.0.0.1:$port/postgres" >"$state/uri"
        echo "postgresql://tav@/postgres?host=$dir&port=$port" >"$state/socket-uri"
        chmod 600 "$state/uri"
        echo "PostgreSQL test server on 127.0.0.1:$port in $dir"
        exit 0
      fi
    done
    cat "$dir/server.log" >&2 || true
    echo "$0: the PostgreSQL test server did not start" >&2
    exit 1
    ;;
  restart)
    mode=${3:-fast}
    dir=$(cat "$state/dir")
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "-p $(cat "$dir/port")" -m "$mode" -w -t 60 \
      restart >/dev/null
    ;;
  halt)
    dir=$(cat "$state/dir")
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    ;;
  resume)
    dir=$(cat "$state/dir")
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "-p $(cat "$dir/port")" -w -t 60 start >/dev/null
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|restart|halt|resume|stop STATE [fast|immediate]" >&2
    exit 2
    ;;
esac
