#!/usr/bin/env bash
# A throwaway PostgreSQL server for the live-collection tests, on 127.0.0.1
# with TLS from a certificate authority made here.
#
#   test_server.sh start INFO_FILE [OWNER_PID] start it; describe it in INFO_FILE
#   test_server.sh stop INFO_FILE              stop it and remove everything
#
# The info file holds key=value lines (dir, port, password, psql, and
# pooler_port for a PgBouncer in transaction mode in front of the server, or
# pooler_skip=<reason> when PgBouncer is not installed). When the server
# binaries are missing it holds one line "skip=<reason>" instead. The
# server also goes away by itself once OWNER_PID (by default the caller) has
# ended, so a test run that dies cannot leave one behind.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema_dump="$here/../../fixtures/schema/pg_dump.sql"
realdb="$here/../../fixtures/schema/realdb"

as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

find_bindir() {
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(readlink -f "$(command -v initdb)")"
    return
  fi
  local dir
  for dir in $(printf "%s\n" /usr/lib/postgresql/*/bin | sort -V -r); do
    if [[ -x $dir/initdb && -x $dir/pg_ctl ]]; then
      echo "$dir"
      return
    fi
  done
}

stop_server() {
  local dir=$1
  [[ -n $dir && -d $dir ]] || return 0
  if [[ -f $dir/pgbouncer.pid ]]; then
    kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
  fi
  if [[ -f $dir/data/postmaster.pid ]]; then
    as_server_user "$(cat "$dir/bindir")/pg_ctl" -D "$dir/data" -m immediate -w stop \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

info_value() {
  sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1
}

free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# A PgBouncer in transaction mode in front of the server, for the role trob.
# It resets every server connection when a transaction ends (DISCARD ALL), so
# that whatever a client set outside its transaction is gone by the next one,
# as it is whenever a pooler hands that one another server connection. Prints
# the info line that describes it.
start_pooler() {
  local dir=$1 port=$2 password=$3 pgbouncer
  pgbouncer=$(command -v pgbouncer || true)
  [[ -n $pgbouncer || ! -x /usr/sbin/pgbouncer ]] || pgbouncer=/usr/sbin/pgbouncer
  if [[ -z $pgbouncer ]]; then
    echo "pooler_skip=PgBouncer is not installed (the Debian package pgbouncer)"
    return
  fi
  local pooler_port
  pooler_port=$(free_port)
  printf '"trob" "%s"\n' "$password" >"$dir/pgbouncer.users"
  cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$port
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $pooler_port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/pgbouncer.users
pool_mode = transaction
server_reset_query = DISCARD ALL
server_reset_query_always = 1
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
  [[ $(id -u) -ne 0 ]] || chown postgres "$dir/pgbouncer.users" "$dir/pgbouncer.ini"
  as_server_user "$pgbouncer" -d -q "$dir/pgbouncer.ini" >/dev/null 2>&1 ||
    { cat "$dir/pgbouncer.log" >&2; exit 1; }
  local _
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$pooler_port") 2>/dev/null; then
      echo "pooler_port=$pooler_port"
      return
    fi
    sleep 0.1
  done
  cat "$dir/pgbouncer.log" >&2
  exit 1
}

start() {
  local info=$1 owner=$2
  rm -f "$info"
  local bindir
  bindir=$(find_bindir)
  if [[ -z $bindir ]]; then
    echo "skip=no PostgreSQL server binaries (initdb, pg_ctl) on PATH or under /usr/lib/postgresql" >"$info"
    return 0
  fi
  if ! command -v openssl >/dev/null 2>&1; then
    echo "skip=openssl is not installed" >"$info"
    return 0
  fi
  if [[ $(id -u) -eq 0 ]] && ! id postgres >/dev/null 2>&1; then
    echo "skip=running as root without a postgres user to own the server" >"$info"
    return 0
  fi
  local psql=$bindir/psql
  [[ -x $psql ]] || psql=$(command -v psql)

  # Not local: the EXIT trap that removes it on a failed start runs after the
  # function's locals are gone.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/trob-pg.XXXXXX")
  trap 'stop_server "$dir"' EXIT
  echo "$bindir" >"$dir/bindir"
  [[ $(id -u) -ne 0 ]] || chown postgres "$dir"

  # Two authorities: the one that signed the server's certificate, and one
  # that did not. The server's certificate names localhost only. Elliptic
  # curve keys, made at once where RSA keys take seconds on a busy machine,
  # but for the authority's: the tests also write it in RSA's legacy form.
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=trob test CA" -keyout ca.key \
      -out ca.crt
    openssl req -x509 "${key[@]}" -days 2 -subj "/CN=trob other CA" -keyout other.key \
      -out other.crt
    openssl req "${key[@]}" -subj "/CN=localhost" -keyout server.key -out server.csr
    printf 'subjectAltName=DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt
    chmod 600 server.key
    [[ $(id -u) -ne 0 ]] || chown postgres server.key server.crt
  ) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; exit 1; }

  # A throwaway cluster needs nothing on disk for certain: no sync.
  as_server_user "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust --no-locale -E UTF8 \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  cat >"$dir/data/pg_hba.conf" <<HBA
local all all trust
hostnossl all trob_tls 127.0.0.1/32 reject
host all all 127.0.0.1/32 scram-sha-256
HBA

  local port started=no
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      continue
    fi
    if as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir \
          -c ssl=on -c ssl_cert_file=$dir/server.crt -c ssl_key_file=$dir/server.key \
          -c fsync=off -c logging_collector=off" start >/dev/null 2>&1; then
      started=yes
      break
    fi
  done
  [[ $started == yes ]] || { cat "$dir/server.log" >&2; exit 1; }

  local password
  password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  local client=("$psql" -X -q -h "$dir" -p "$port" -U postgres -v ON_ERROR_STOP=1)
  "${client[@]}" -d postgres >/dev/null <<SQL
CREATE ROLE trob LOGIN PASSWORD '$password';
CREATE ROLE trob_tls LOGIN PASSWORD '$password';
CREATE DATABASE trob_test;
SQL
  "${client[@]}" -d trob_test -f "$schema_dump" >/dev/null
  "${client[@]}" -d trob_test >/dev/null <<'SQL'
GRANT USAGE ON SCHEMA sales TO trob, trob_tls;
GRANT SELECT ON ALL TABLES IN SCHEMA public, sales TO trob, trob_tls;
-- A table the roles may not read, which the collector must leave out.
CREATE TABLE public.payroll (id integer PRIMARY KEY, salary numeric);
INSERT INTO public.customers (email, name, country)
  SELECT 'c' || g || '@example.com', 'customer ' || g, CASE WHEN g % 4 = 0 THEN 'de' END
  FROM generate_series(1, 200) AS g;
INSERT INTO sales.orders (id, customer_id, status, amount, placed_at)
  SELECT g, 1 + g % 200, 'new', 10 + g % 50, timestamp '2024-03-01' + g * interval '1 hour'
  FROM generate_series(1, 500) AS g;
ANALYZE;
SQL
  # The database that the DDL tree under fixtures/schema/realdb was captured
  # from, built again the same way: the live-collection tests compare what
  # its pg_dump, that tree and a live snapshot make of the same plans.
  "${client[@]}" -d postgres -c "CREATE DATABASE trob_realdb" >/dev/null
  local file
  while IFS= read -r file; do
    "${client[@]}" -d trob_realdb -f "$realdb/tree/$file" >/dev/null
  done < <(cd "$realdb/tree" && find . -name '*.sql' | LC_ALL=C sort)
  "${client[@]}" -d trob_realdb -f "$realdb/data.sql" >/dev/null
  "${client[@]}" -d trob_realdb >/dev/null <<'SQL'
GRANT USAGE ON SCHEMA archive TO trob;
GRANT SELECT ON ALL TABLES IN SCHEMA public, archive TO trob;
SQL

  local pooler
  pooler=$(start_pooler "$dir" "$port" "$password")

  {
    echo "dir=$dir"
    echo "port=$port"
    echo "password=$password"
    echo "psql=$psql"
    echo "pg_dump=$(dirname "$psql")/pg_dump"
    echo "$pooler"
  } >"$info.tmp"
  mv "$info.tmp" "$info"
  trap - EXIT

  # The watchdog that stops the server once its owner is gone.
  # It names the directory, not the info file, so that it never stops a later
  # run's server that took over the same info file.
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" reap "$3" "$4"' \
    watchdog "$owner" "$here/test_server.sh" "$dir" "$info" </dev/null >/dev/null 2>&1 &
}

case ${1:-} in
  start) start "$2" "${3:-$PPID}" ;;
  stop)
    stop_server "$(info_value "$2" dir)"
    rm -f "$2"
    ;;
  reap)
    stop_server "$2"
    if [[ $(info_value "$3" dir) == "$2" ]]; then rm -f "$3"; fi
    ;;
  *)
    echo "usage: $0 start INFO_FILE OWNER_PID | stop INFO_FILE" >&2
    exit 2
    ;;
esac
