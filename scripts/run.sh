#!/usr/bin/env bash
# The run command: installs the dependencies, builds a release binary, starts a
# private PostgreSQL 15 (data under .run/, as the unprivileged postgres user)
# with the database and table of config/varrow.yml, starts a nats-server, and
# runs varrow in the foreground. Ctrl-C stops varrow and everything started here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
source scripts/lib/services.sh

config=${VARROW_CONFIG:-$root/config/varrow.yml}
run_dir=${VARROW_RUN_DIR:-$root/.run}
build=$root/build-release
# These match config/varrow.yml; change both together.
pg_port=5432
pg_password=brindlex
pg_database=vrow
nats_port=4222

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varrow

for port in $pg_port $nats_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port is already in use on this machine; stop what uses it first." >&2
    exit 1
  fi
done

mkdir -p "$run_dir"
[ "$(id -u)" -eq 0 ] && chmod 755 "$run_dir"
pg_data=$run_dir/pg

cleanup() {
  nats_stop
  pg_stop "$pg_data"
}
trap cleanup EXIT

pg_start "$pg_data" "$pg_port" "$pg_password"
if ! as_pg_owner psql -h "$pg_data" -p "$pg_port" -U postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = '$pg_database'" | grep -q 1; then
  as_pg_owner createdb -h "$pg_data" -p "$pg_port" -U postgres "$pg_database"
fi
as_pg_owner psql -q -h "$pg_data" -p "$pg_port" -U postgres -d "$pg_database" -v ON_ERROR_STOP=1 \
  -f - <"$root/sql/schema.sql"

nats_start "$nats_port" "$run_dir/nats.log"

echo "varrow: HTTP ingestion on localhost:8021, query API on localhost:8022, live feed on ws://localhost:8023"
set +e
"$build/varrow" --config-file "$config"
status=$?
set -e
exit $status
