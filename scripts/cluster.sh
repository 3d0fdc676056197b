#!/usr/bin/env bash
# Several varrow instances on one machine, with plain processes: a 3-node NATS
# cluster, a PostgreSQL primary with a streaming replica, three varrow
# instances sharing the NATS work (queue group) and the live feed (over NATS),
# their listings on the replica, and nginx in front of them all.
#
#   scripts/cluster.sh start             start everything (builds a release binary first if needed)
#   scripts/cluster.sh stop              stop everything and remove the cluster's folder
#   scripts/cluster.sh status            what runs
#   scripts/cluster.sh kill WHAT [N]     end one part at once, as a crash would:
#                                        varrow N, nats N (N = 1..3), replica
#   scripts/cluster.sh revive WHAT [N]   start that part again
#
# Settings, from the environment:
#   CLUSTER_DIR        the cluster's folder (default .cluster in the project)
#   CLUSTER_PORT_BASE  the first of the 100 loopback ports it uses (default 56100)
#   VARROW_BIN         the varrow binary (default build-release/varrow, built when missing)
#   CLUSTER_PG_FSYNC   PostgreSQL's fsync, on (default) or off (quicker, and loses data on a crash)
#
# Ports, from the base B: nginx B (POST /log, GET /logs, GET /apps and the
# WebSocket feed on /); NATS clients B+11..B+13, routes B+21..B+23; PostgreSQL
# primary B+30, replica B+31; instance N ingests on B+40+N, answers queries on
# B+50+N, feeds WebSocket clients on B+60+N and has its admin listener on B+70+N.
# `start` writes them all to $CLUSTER_DIR/cluster.env.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/services.sh

dir=${CLUSTER_DIR:-$root/.cluster}
base=${CLUSTER_PORT_BASE:-56100}
if ! [[ "$base" =~ ^[0-9]+$ ]] || ((base < 1024 || base > 65435)); then
  echo "CLUSTER_PORT_BASE must be a port from 1024 to 65435" >&2
  exit 2
fi
fsync=${CLUSTER_PG_FSYNC:-on}
database=vrow
instances=(1 2 3)

front_port=$base
nats_port() { echo $((base + 10 + $1)); }
route_port() { echo $((base + 20 + $1)); }
primary_port=$((base + 30))
replica_port=$((base + 31))
ingest_port() { echo $((base + 40 + $1)); }
query_port() { echo $((base + 50 + $1)); }
feed_port() { echo $((base + 60 + $1)); }
admin_port() { echo $((base + 70 + $1)); }

pids=$dir/pids
primary_data=$dir/pg-primary
replica_data=$dir/pg-replica

# A background process of the cluster, its pid kept under NAME.
launch() {
  local name=$1
  shift
  nohup "$@" >"$dir/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$pids/$name.pid"
}

alive() {
  local name=$1
  [ -f "$pids/$name.pid" ] && kill -0 "$(cat "$pids/$name.pid")" 2>/dev/null
}

# Ends the processes NAMES with SIGNAL, all at once, and waits until they
# are gone (killing what still runs after 10 s).
end() {
  local signal=$1
  shift
  local pids_to_wait=()
  for name in "$@"; do
    [ -f "$pids/$name.pid" ] || continue
    pids_to_wait+=("$(cat "$pids/$name.pid")")
    kill "-$signal" "${pids_to_wait[-1]}" 2>/dev/null || true
    rm -f "$pids/$name.pid"
  done
  for pid in "${pids_to_wait[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done
}

password() { cat "$dir/pg-password"; }

step() { echo "[$SECONDS s] $*" >&2; }

start_nats() {
  local n=$1 routes=()
  for m in "${instances[@]}"; do
    ((m == n)) || routes+=("nats://127.0.0.1:$(route_port "$m")")
  done
  launch "nats-$n" nats-server -a 127.0.0.1 -p "$(nats_port "$n")" -n "varrow-nats-$n" \
    --cluster_name varrow --cluster "nats://127.0.0.1:$(route_port "$n")" \
    --routes "$(IFS=,; echo "${routes[*]}")"
  wait_for_port "$(nats_port "$n")" || { cat "$dir/logs/nats-$n.log" >&2; return 1; }
}

write_varrow_config() {
  local n=$1
  cat >"$dir/varrow-$n.yml" <<EOF
nats:
  host: 127.0.0.1
  port: $(nats_port "$n")
  queue_group: varrow
db:
  host: 127.0.0.1
  port: $primary_port
  database: $database
  password_file: $dir/pg-password
api:
  host: 127.0.0.1
  port: $(query_port "$n")
  ws_host: 127.0.0.1
  ws_port: $(feed_port "$n")
  feed: nats
  db:
    host: 127.0.0.1
    port: $replica_port
    database: $database
    password_file: $dir/pg-password
http_adapter:
  host: 127.0.0.1
  port: $(ingest_port "$n")
  ack: stored
admin:
  host: 127.0.0.1
  port: $(admin_port "$n")
EOF
}

start_varrow() {
  local n=$1
  launch "varrow-$n" "$varrow_bin" --config-file "$dir/varrow-$n.yml"
  for _ in $(seq 1 300); do
    if curl -fsS "http://127.0.0.1:$(admin_port "$n")/ready" >/dev/null 2>&1; then return 0; fi
    if ! alive "varrow-$n"; then break; fi
    sleep 0.1
  done
  echo "varrow instance $n did not become ready" >&2
  tail -n 30 "$dir/logs/varrow-$n.log" >&2
  return 1
}

write_nginx_config() {
  local servers
  servers() {
    for n in "${instances[@]}"; do echo "    server 127.0.0.1:$($1 "$n") max_fails=1 fail_timeout=5s;"; done
  }
  mkdir -p "$dir/nginx/tmp"
  cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/logs/nginx-error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $dir/nginx/tmp/uwsgi;
  scgi_temp_path $dir/nginx/tmp/scgi;
  client_max_body_size 16m;
  upstream ingestion {
$(servers ingest_port)
    keepalive 64;
  }
  upstream queries {
$(servers query_port)
    keepalive 16;
  }
  upstream feed {
$(servers feed_port)
  }
  map \$http_upgrade \$connection_upgrade {
    default upgrade;
    '' close;
  }
  server {
    listen 127.0.0.1:$front_port;
    # A request that reached no instance goes to the next one; one that an
    # instance took and lost is answered 502 (it may have been stored).
    location = /log {
      proxy_pass http://ingestion;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location ~ ^/(logs|apps)\$ {
      proxy_pass http://queries;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location / {
      proxy_pass http://feed;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
    }
  }
}
EOF
}

start_replica() {
  pg_start "$replica_data" "$replica_port" "$(password)"
  # Ready once it has replayed up to the primary's position of now.
  local target
  target=$(as_pg_owner psql -h "$primary_data" -p "$primary_port" -U postgres -tAc "SELECT pg_current_wal_lsn()")
  for _ in $(seq 1 300); do
    if [ "$(as_pg_owner psql -h "$replica_data" -p "$replica_port" -U postgres -tAc \
      "SELECT pg_last_wal_replay_lsn() >= '$target'::pg_lsn" 2>/dev/null)" = t ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "the replica did not catch up with the primary" >&2
  tail -n 20 "$replica_data/server.log" >&2
  return 1
}

find_varrow() {
  varrow_bin=${VARROW_BIN:-$root/build-release/varrow}
  if [ -z "${VARROW_BIN:-}" ] && [ ! -x "$varrow_bin" ]; then
    cmake -S . -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARROW_TESTS=OFF >/dev/null
    cmake --build "$root/build-release" -j "$(nproc)" --target varrow
  fi
  [ -x "$varrow_bin" ] || { echo "no varrow binary at $varrow_bin" >&2; exit 1; }
}

cmd_start() {
  if [ -d "$pids" ] && ls "$pids"/*.pid >/dev/null 2>&1; then
    echo "a cluster already runs from $dir; stop it first (scripts/cluster.sh stop)" >&2
    exit 1
  fi
  command -v nginx >/dev/null && command -v nats-server >/dev/null || bash scripts/install-deps.sh
  find_varrow
  for port in $front_port $(for n in "${instances[@]}"; do
    echo "$(nats_port "$n") $(route_port "$n") $(ingest_port "$n") $(query_port "$n") $(feed_port "$n") $(admin_port "$n")"
  done) $primary_port $replica_port; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "port $port is in use; choose other ports with CLUSTER_PORT_BASE" >&2
      exit 1
    fi
  done

  rm -rf "$dir"
  mkdir -p "$pids" "$dir/logs"
  # PostgreSQL runs as its own user and reads the password file below.
  [ "$(id -u)" -eq 0 ] && chmod 755 "$dir"
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$dir/pg-password")
  started=false
  trap '$started || { echo "start failed; stopping what started" >&2; cmd_stop; }' EXIT

  step "NATS cluster"
  for n in "${instances[@]}"; do start_nats "$n"; done

  step "PostgreSQL primary"
  PG_FSYNC=$fsync pg_start "$primary_data" "$primary_port" "$(password)"
  PGOPTIONS="-c client_min_messages=warning" pg_create_database "$primary_data" "$primary_port" "$database" \
    "$root/sql/schema.sql"
  step "PostgreSQL replica"
  pg_replica_create "$primary_port" "$(password)" "$replica_data" varrow_replica
  PG_FSYNC=$fsync start_replica

  for n in "${instances[@]}"; do
    step "varrow instance $n"
    write_varrow_config "$n"
    start_varrow "$n"
  done

  step "nginx"
  write_nginx_config
  launch nginx nginx -e "$dir/logs/nginx-error.log" -c "$dir/nginx/nginx.conf"
  wait_for_port "$front_port" || { cat "$dir/logs/nginx-error.log" >&2; false; }
  started=true
  step "running"

  {
    echo "CLUSTER_DIR=$dir"
    echo "FRONT_PORT=$front_port"
    echo "PG_PRIMARY_PORT=$primary_port"
    echo "PG_REPLICA_PORT=$replica_port"
    echo "PG_DATABASE=$database"
    for n in "${instances[@]}"; do
      echo "NATS_PORT_$n=$(nats_port "$n")"
      echo "INGEST_PORT_$n=$(ingest_port "$n")"
      echo "QUERY_PORT_$n=$(query_port "$n")"
      echo "FEED_PORT_$n=$(feed_port "$n")"
      echo "ADMIN_PORT_$n=$(admin_port "$n")"
    done
  } >"$dir/cluster.env"
  cat <<EOF
cluster running from $dir
  POST /log, GET /logs, GET /apps, WebSocket feed:  http://127.0.0.1:$front_port  (nginx)
  NATS:        nats://127.0.0.1:$(nats_port 1), :$(nats_port 2), :$(nats_port 3)
  PostgreSQL:  primary 127.0.0.1:$primary_port, replica 127.0.0.1:$replica_port (user postgres, password in $dir/pg-password)
  instances:   ingestion :$(ingest_port 1)-$(ingest_port 3), queries :$(query_port 1)-$(query_port 3), feed :$(feed_port 1)-$(feed_port 3), admin :$(admin_port 1)-$(admin_port 3)
  logs:        $dir/logs
EOF
}

cmd_stop() {
  [ -d "$dir" ] || return 0
  end TERM nginx varrow-1 varrow-2 varrow-3 nats-1 nats-2 nats-3
  pg_stop "$replica_data" &
  pg_stop "$primary_data"
  wait
  rm -rf "$dir"
}

cmd_status() {
  [ -d "$pids" ] || { echo "no cluster in $dir"; return 0; }
  for name in nginx nats-1 nats-2 nats-3 varrow-1 varrow-2 varrow-3; do
    if alive "$name"; then echo "$name: running"; else echo "$name: stopped"; fi
  done
  for part in primary replica; do
    local data=$dir/pg-$part
    if [ -f "$data/postmaster.pid" ] && kill -0 "$(head -n 1 "$data/postmaster.pid")" 2>/dev/null; then
      echo "pg-$part: running"
    else
      echo "pg-$part: stopped"
    fi
  done
}

# The one instance or node named by WHAT and N.
part_name() {
  local what=$1 n=${2:-}
  case $what in
    varrow | nats)
      [[ "$n" =~ ^[1-3]$ ]] || { echo "say which $what: 1, 2 or 3" >&2; exit 2; }
      echo "$what-$n"
      ;;
    replica) echo replica ;;
    *) echo "kill and revive take varrow N, nats N or replica" >&2; exit 2 ;;
  esac
}

cmd_kill() {
  local name
  name=$(part_name "$@")
  case $name in
    replica) as_pg_owner "$PG_BIN/pg_ctl" -D "$replica_data" -m immediate -w stop >/dev/null ;;
    *) end KILL "$name" ;;
  esac
}

cmd_revive() {
  local name
  name=$(part_name "$@")
  case $name in
    replica) PG_FSYNC=$fsync start_replica ;;
    nats-*) start_nats "${name#nats-}" ;;
    varrow-*) find_varrow; start_varrow "${name#varrow-}" ;;
  esac
}

case ${1:-} in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  kill) shift; cmd_kill "$@" ;;
  revive) shift; cmd_revive "$@" ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
