#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests.
#   pg-cluster.sh start DIR   initdb in a fresh folder under TMPDIR (one the postgres
#                             user can reach, which DIR may not be) as the postgres
#                             user, start it on a free loopback port, create the
#                             database crm and write its URL to DIR/url (and print it)
#   pg-cluster.sh stop DIR    stop the cluster and remove its folder and DIR
#   pg-cluster.sh pause DIR   stop the server at once, as a crash would (-m immediate),
#                             keeping its data
#   pg-cluster.sh resume DIR  start it again on the same port
# The server binaries come from Debian's postgresql-15. The cluster runs as
# `postgres` because PostgreSQL refuses to run as root, which CI is.
# Durability is off (fsync, full-page writes): the data is thrown away anyway.
# CRM_PG_SETTINGS adds server options after those at start (and resume): the
# benchmarks turn durability back on ("-c fsync=on ...") so that writes cost
# what they cost, and a test that crashes the server sets
# "-c synchronous_commit=on" to count on every commit it acknowledged.
set -euo pipefail

action=${1:?start or stop}
dir=${2:?directory}
bin=${CRM_PG_BIN:-/usr/lib/postgresql/15/bin}

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop() {
  if [ -f "$dir/cluster" ]; then
    local cluster
    cluster=$(cat "$dir/cluster")
    if [ -f "$cluster/data/postmaster.pid" ]; then
      as_postgres "$bin/pg_ctl" -D "$cluster/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    case "$cluster" in */crm-pg.*) rm -rf "$cluster" ;; esac
  fi
  rm -rf "$dir"
}

start_server() {
  as_postgres "$bin/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
    -o "-p $2 -k $1 -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=300 $(cat "$dir/options")" \
    start >/dev/null
}

case "$action" in
  pause)
    as_postgres "$bin/pg_ctl" -D "$(cat "$dir/cluster")/data" -m immediate -w stop >/dev/null
    ;;
  resume)
    start_server "$(cat "$dir/cluster")" "$(cat "$dir/port")"
    ;;
  start)
    # A cluster left behind by an interrupted run goes first.
    stop
    mkdir -p "$dir"
    cluster=$(mktemp -d "${TMPDIR:-/tmp}/crm-pg.XXXXXX")
    echo "$cluster" >"$dir/cluster"
    chmod 755 "$cluster"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$cluster"; fi
    as_postgres "$bin/initdb" -D "$cluster/data" -A trust -U crm -E UTF8 --locale=C.UTF-8 >"$cluster/initdb.log" 2>&1 ||
      { cat "$cluster/initdb.log" >&2; exit 1; }
    echo "${CRM_PG_SETTINGS:-}" >"$dir/options"
    # A free port: asked of the kernel, retried when someone takes it first.
    for attempt in 1 2 3 4 5; do
      port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      if start_server "$cluster" "$port"; then
        echo "$port" >"$dir/port"
        url="postgresql://crm@127.0.0.1:$port/crm"
        # The trigram extension goes into public before the copy is made, so
        # that the tests' schemas (each on its own search path before public)
        # all find it there.
        "$bin/psql" -X -q -v ON_ERROR_STOP=1 "postgresql://crm@127.0.0.1:$port/template1" \
          -c 'CREATE EXTENSION IF NOT EXISTS pg_trgm' >/dev/null
        "$bin/psql" -X -q -v ON_ERROR_STOP=1 "postgresql://crm@127.0.0.1:$port/postgres" \
          -c 'CREATE DATABASE crm' >/dev/null
        echo "$url" >"$dir/url"
        echo "$url"
        exit 0
      fi
      echo "pg-cluster: start on port $port failed (attempt $attempt)" >&2
      tail -5 "$cluster/server.log" >&2 || true
    done
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop|pause|resume DIR" >&2
    exit 2
    ;;
esac
