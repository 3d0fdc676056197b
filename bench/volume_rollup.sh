#!/usr/bin/env bash
# What keeping the volume rollup costs storing: the service's grouped insert
# (one unnest statement of 500 rows with RETURNING *, as the pipeline stores a
# group) into a table that already holds PREFILL rows, in rows per second with
# the rollup's insert trigger enabled and disabled, in alternating rounds on
# one database. One client, fsync on unless PG_FSYNC=off.
#
#   bash bench/volume_rollup.sh [PREFILL]
#
# Starts a private PostgreSQL unless VARROW_BENCH_PG_PORT names a running one
# (then VARROW_BENCH_PG_PASSWORD is its postgres password). ROUNDS (default 3)
# and SECONDS_PER_RUN (default 15) set the length.
set -euo pipefail
cd "$(dirname "$0")/.."
prefill=${1:-300000}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-15}
source scripts/lib/services.sh

work=$(mktemp -d /tmp/varrow-bench.XXXXXX)
chmod 755 "$work"
own_server=0
if [ -z "${VARROW_BENCH_PG_PORT:-}" ]; then
  own_server=1
  port=55591
  password=bench-$RANDOM$RANDOM
  PG_FSYNC=${PG_FSYNC:-on} pg_start "$work/pg" "$port" "$password"
else
  port=$VARROW_BENCH_PG_PORT
  password=${VARROW_BENCH_PG_PASSWORD:?}
fi
db=varrow_bench_rollup_$$
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD=$password

cleanup() {
  psql -q -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  [ "$own_server" -eq 1 ] && pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

psql -q -v ON_ERROR_STOP=1 -d postgres -c "CREATE DATABASE $db" >/dev/null
psql -q -v ON_ERROR_STOP=1 -d "$db" -f sql/schema.sql >/dev/null 2>&1
# The rows already there, over the last 30 days, counted by the triggers as
# they are stored.
psql -q -v ON_ERROR_STOP=1 -d "$db" -c "
  INSERT INTO log_records (level, log_t, app, metadata, msg)
  SELECT i % 4, now() - random() * interval '30 days', 'app' || (i % 12), jsonb_build_object('host', 'h' || (i % 200)),
         'GET /items/' || i || ' 200 ' || (i % 97) || 'ms request_id=' || md5(i::text)
  FROM generate_series(1, $prefill) AS i" >/dev/null
psql -q -d "$db" -c "VACUUM ANALYZE" >/dev/null

# One group of 500 requests as the pipeline binds it: a column array each,
# their times within one minute, twelve applications and four levels.
array() { psql -At -d "$db" -c "SELECT array_agg($1 ORDER BY i) FROM generate_series(1, 500) AS i"; }
levels=$(array 'i % 4')
times=$(array "now() - interval '1 minute' + i * interval '100 milliseconds'")
apps=$(array "'app' || (i % 12)")
metas=$(array "jsonb_build_object('host', 'h' || (i % 200), 'n', i)")
msgs=$(array "'GET /items/' || i || ' 200 ' || (i % 97) || 'ms request_id=' || md5(i::text)")
cat >"$work/insert.sql" <<'SQL'
INSERT INTO log_records (level, log_t, app, metadata, msg)
SELECT level, log_t, app, metadata, msg
FROM unnest(:levels::smallint[], :times::timestamptz[], :apps::text[], :metas::jsonb[], :msgs::text[])
WITH ORDINALITY AS r(level, log_t, app, metadata, msg, position)
ORDER BY position RETURNING *;
SQL

rate() {  # enable|disable -> rows/s
  psql -q -d "$db" -c "ALTER TABLE log_records $1 TRIGGER log_volume_insert" >/dev/null
  pgbench -n -M prepared -c 1 -T "$seconds" -f "$work/insert.sql" -D levels="$levels" -D times="$times" \
    -D apps="$apps" -D metas="$metas" -D msgs="$msgs" "$db" |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1 | awk '{ printf "%.0f", $1 * 500 }'
}

with=() without=()
for round in $(seq 1 "$rounds"); do
  on=$(rate enable)
  off=$(rate disable)
  with+=("$on")
  without+=("$off")
  printf 'round %d: with the rollup %s rows/s, without %s rows/s\n' "$round" "$on" "$off"
done
psql -q -d "$db" -c "ALTER TABLE log_records ENABLE TRIGGER log_volume_insert" >/dev/null
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
on=$(median "${with[@]}")
off=$(median "${without[@]}")
echo "table of $prefill rows and more, groups of 500 rows, $rounds rounds of $seconds s, fsync ${PG_FSYNC:-on}"
echo "median: with the rollup $on rows/s, without $off rows/s ($(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.1f", 100 * (1 - a / b) }')% less)"
