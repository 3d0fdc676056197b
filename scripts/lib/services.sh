# Shared by scripts/test.sh and scripts/run.sh: a private PostgreSQL 15 and a
# nats-server on loopback, owned by the calling script and stopped by it.
# Source this file; it defines functions only.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

# Runs a command as the unprivileged owner of the database files: PostgreSQL
# refuses to run as root.
as_pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_start DATA_DIR PORT PASSWORD: creates the cluster if DATA_DIR is empty,
# then starts it on 127.0.0.1:PORT with its socket in DATA_DIR.
pg_start() {
  local data=$1 port=$2 password=$3
  mkdir -p "$data"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
  chmod 700 "$data"
  if [ ! -f "$data/PG_VERSION" ]; then
    local pwfile
    pwfile=$(mktemp)
    printf '%s\n' "$password" >"$pwfile"
    [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
    as_pg_owner "$PG_BIN/initdb" -D "$data" -U postgres --pwfile="$pwfile" \
      --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$data.initdb.log" 2>&1 ||
      { cat "$data.initdb.log"; rm -f "$pwfile"; return 1; }
    rm -f "$pwfile"
  fi
  as_pg_owner "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $data -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=${PG_FSYNC:-on}" start >/dev/null ||
    { echo "PostgreSQL did not start on port $port; the end of its log:" >&2; tail -n 20 "$data/server.log" >&2; return 1; }
}

pg_stop() {
  local data=$1
  [ -f "$data/postmaster.pid" ] && as_pg_owner "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
}

# nats_start PORT LOGFILE: starts nats-server in the background, sets NATS_PID.
nats_start() {
  local port=$1 logfile=$2
  nats-server -a 127.0.0.1 -p "$port" >"$logfile" 2>&1 &
  NATS_PID=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nats-server did not start on port $port" >&2
  cat "$logfile" >&2
  return 1
}

nats_stop() {
  if [ -n "${NATS_PID:-}" ]; then
    kill "$NATS_PID" 2>/dev/null || true
    wait "$NATS_PID" 2>/dev/null || true
    NATS_PID=
  fi
}

# port_taken PORT: true if something on this machine accepts TCP connections
# on 127.0.0.1:PORT or holds it bound for listening.
port_taken() {
  local port=$1
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
  command -v ss >/dev/null 2>&1 && [ -n "$(ss -Htln "sport = :$port" 2>/dev/null)" ]
}

# free_port FROM: prints the first port from FROM upwards that nothing holds.
# A server left by another run on the same machine would otherwise make ours
# fail to bind, or worse, answer in its place.
free_port() {
  local port=$1
  while port_taken "$port"; do port=$((port + 1)); done
  echo "$port"
}

# wait_for_port PORT [TENTHS]: true once something accepts TCP connections on
# 127.0.0.1:PORT, false after TENTHS tenths of a second (default 100).
wait_for_port() {
  local port=$1 tenths=${2:-100}
  for _ in $(seq 1 "$tenths"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# pg_create_database DATA_DIR PORT NAME SCHEMA_FILE: creates the database if it
# is missing and applies the schema (which is written to be applied again).
pg_create_database() {
  local data=$1 port=$2 name=$3 schema=$4
  if ! as_pg_owner psql -h "$data" -p "$port" -U postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = '$name'" | grep -q 1; then
    as_pg_owner createdb -h "$data" -p "$port" -U postgres "$name"
  fi
  as_pg_owner psql -q -h "$data" -p "$port" -U postgres -d "$name" -v ON_ERROR_STOP=1 -f - <"$schema"
}

# pg_replica_create PRIMARY_PORT PASSWORD DATA_DIR SLOT: copies the primary on
# 127.0.0.1:PRIMARY_PORT into DATA_DIR as a streaming standby (standby.signal
# and primary_conninfo written by pg_basebackup -R). The replication slot SLOT
# keeps the WAL the standby has not received, so it catches up after an outage.
# A fast checkpoint: the default spreads it over minutes.
pg_replica_create() {
  local primary_port=$1 password=$2 data=$3 slot=$4
  mkdir -p "$data"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
  chmod 700 "$data"
  as_pg_owner env PGPASSWORD="$password" "$PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U postgres \
    -D "$data" -R -X stream -C -S "$slot" --checkpoint=fast >"$data.basebackup.log" 2>&1 ||
    { cat "$data.basebackup.log" >&2; return 1; }
}
