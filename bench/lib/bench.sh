# What the benchmark scripts share: a private PostgreSQL with fsync on, a fresh
# database for each service run, the service's configuration, the realistic
# log request wrk posts, and nginx answering 201 as the machine's ceiling.
# Source it after scripts/lib/services.sh; it defines functions only.

# bench_postgres DATA_DIR PORT: starts the server with fsync on (storing speed
# means nothing without it) and points psql at it through the PG* variables.
bench_postgres() {
  local data=$1 port=$2 password=bench-$RANDOM$RANDOM
  PG_FSYNC=on pg_start "$data" "$port" "$password"
  export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD=$password
}

# bench_fresh_database: the database vrow, empty, with this tree's schema.
bench_fresh_database() {
  psql -q -d postgres -c "DROP DATABASE IF EXISTS vrow WITH (FORCE)" -c "CREATE DATABASE vrow" >/dev/null
  psql -q -v ON_ERROR_STOP=1 -d vrow -f sql/schema.sql >/dev/null 2>&1
}

# bench_service_config FILE API_PORT WS_PORT INGEST_PORT ADMIN_PORT: a service
# on loopback storing into vrow, with NATS where nothing listens.
bench_service_config() {
  cat >"$1" <<YAML
nats: {host: 127.0.0.1, port: 1}
db: {host: 127.0.0.1, port: $PGPORT, database: vrow, username: postgres, password: "$PGPASSWORD"}
api: {host: 127.0.0.1, port: $2, ws_host: 127.0.0.1, ws_port: $3}
http_adapter: {host: 127.0.0.1, port: $4}
admin: {host: 127.0.0.1, port: $5}
YAML
}

# bench_wait_for_line FILE TEXT TENTHS: waits up to TENTHS tenths of a second
# for TEXT in FILE; on failure shows the file and fails.
bench_wait_for_line() {
  for _ in $(seq 1 "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "\"$2\" did not appear" >&2
  cat "$1" >&2
  return 1
}

# bench_wait_for_port PORT: as wait_for_port, saying what failed.
bench_wait_for_port() {
  wait_for_port "$1" || { echo "nothing listens on port $1" >&2; return 1; }
}

# bench_post_lua FILE: the wrk script posting a realistic log request.
bench_post_lua() {
  cat >"$1" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lvl":2,"log_t":"2024-03-01T10:15:42.123456+01:00","app":"checkout-service",' ..
  '"meta":{"host":"web-07","pid":4211,"request_id":"5f0c2a9e-8d41-4b7a-9a3e-1c2d3e4f5a6b",' ..
  '"tags":["payment","retry"]},"msg":"payment provider answered 503 after 1200 ms; retrying (attempt 2 of 3)"}'
LUA
}

# bench_nginx_conf WORK_DIR PORT: nginx answering 201 to everything, with as
# many workers as the service has threads and no access log: the ceiling.
bench_nginx_conf() {
  local work=$1
  cat >"$work/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$2;
    location / { return 201; }
  }
}
NGINX
}

# bench_storing_setup WORK PG_PORT NGINX_PORT: what a bench of the storing
# service beside nginx starts from: PostgreSQL in WORK/pg, the wrk script
# WORK/post.lua and nginx's configuration in WORK. On exit, whichever of
# perf_pid, service_pid and nginx_pid the bench has set is stopped, then
# PostgreSQL, and WORK is removed.
bench_storing_setup() {
  bench_work=$1
  bench_postgres "$bench_work/pg" "$2"
  export PGOPTIONS='-c client_min_messages=warning'
  service_pid=
  nginx_pid=
  perf_pid=
  trap bench_storing_cleanup EXIT
  bench_post_lua "$bench_work/post.lua"
  bench_nginx_conf "$bench_work" "$3"
}

bench_storing_cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  pg_stop "$bench_work/pg"
  rm -rf "$bench_work"
}
