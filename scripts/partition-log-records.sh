#!/usr/bin/env bash
# Moves a plain log_records table (sql/schema.sql) to the table partitioned by
# day (sql/partitioned-schema.sql) while the service keeps storing into it.
#
#   PGHOST=... PGPORT=... PGUSER=... PGDATABASE=vrow bash scripts/partition-log-records.sh [DAYS_BACK] [BATCH]
#
# psql reaches the database through the usual PG* variables (PGPASSWORD, or
# ~/.pgpass). Steps:
#   1. the partitioned table is made in the schema varrow_staging from
#      sql/partitioned-schema.sql, with day partitions from DAYS_BACK days
#      before today (default 30) to 3 days after it; older rows go to its
#      default partition, where retention deletes them row by row;
#   2. rows are copied by id in batches of BATCH ids (default 50000), each
#      batch its own transaction, ids kept;
#   3. one transaction locks the plain table (storing waits meanwhile), copies
#      the rows stored since, sets the new identity sequence to the old one's
#      value, moves the plain table to the schema varrow_plain and the new one
#      with its partitions to the plain table's schema.
# The service needs no restart: its statements name log_records and find the
# new table at their next run. Check the result, then drop the old table:
#   DROP SCHEMA varrow_plain CASCADE;
# Rows that retention deletes from the plain table while the copy runs come
# back in the new one and go at its next pass. Only the columns the service
# uses are copied.
set -euo pipefail
cd "$(dirname "$0")/.."

days_back=${1:-30}
batch=${2:-50000}
ahead=3
[[ $days_back =~ ^[0-9]+$ && $batch =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: $0 [DAYS_BACK] [BATCH] (whole numbers)" >&2
  exit 1
}
columns="id, level, log_t, create_t, app, metadata, msg"

sql() { psql -X -v ON_ERROR_STOP=1 -q -At "$@"; }

home=$(sql -c "SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
               WHERE c.oid = to_regclass('log_records') AND c.relkind = 'r'")
[ -n "$home" ] || { echo "log_records is missing or not a plain table" >&2; exit 1; }
for schema in varrow_staging varrow_plain; do
  if [ -n "$(sql -c "SELECT 1 FROM pg_namespace WHERE nspname = '$schema'")" ]; then
    echo "the schema $schema exists: a move was started before; drop it once nothing in it is needed" >&2
    exit 1
  fi
done
echo "moving $home.log_records to a table partitioned by day"

# 1. The extension goes where the plain table's search path has it, not into
# the staging schema that leads the search path while the file is applied.
sql -c "CREATE EXTENSION IF NOT EXISTS pg_trgm"
sql -c "CREATE SCHEMA varrow_staging"
{
  echo "SET search_path = varrow_staging, $(sql -c "SELECT current_setting('search_path')");"
  cat sql/partitioned-schema.sql
} | sql
sql <<SQL
SELECT format('CREATE TABLE varrow_staging.%I PARTITION OF varrow_staging.log_records FOR VALUES FROM (%L) TO (%L)',
              'log_records_p' || to_char(d, 'YYYYMMDD'), to_char(d, 'YYYY-MM-DD 00:00:00+00'),
              to_char(d + 1, 'YYYY-MM-DD 00:00:00+00'))
FROM generate_series(-$days_back, $ahead) AS s(n),
     LATERAL (SELECT (now() AT TIME ZONE 'UTC')::date + s.n AS d) AS day
\gexec
SQL

# 2. Batches by id: ids only ever grow, so each range is complete once
# copied, whatever is stored meanwhile.
last=0
high=$(sql -c "SELECT coalesce(max(id), 0) FROM \"$home\".log_records")
while ((last < high)); do
  sql -c "INSERT INTO varrow_staging.log_records ($columns) OVERRIDING SYSTEM VALUE
          SELECT $columns FROM \"$home\".log_records WHERE id > $last AND id <= $((last + batch))"
  last=$((last + batch))
  echo "copied ids up to $((last < high ? last : high)) of $high"
done

# 3. The swap. psql stops at the first error and the transaction rolls back.
sql <<SQL
BEGIN;
SET LOCAL lock_timeout = '30s';
LOCK TABLE "$home".log_records IN ACCESS EXCLUSIVE MODE;
INSERT INTO varrow_staging.log_records ($columns) OVERRIDING SYSTEM VALUE
    SELECT $columns FROM "$home".log_records WHERE id > $last;
\o /dev/null
SELECT setval(pg_get_serial_sequence('varrow_staging.log_records', 'id'),
              greatest((SELECT last_value FROM pg_sequences
                        WHERE format('%I.%I', schemaname, sequencename)::regclass
                              = pg_get_serial_sequence('"$home".log_records', 'id')::regclass),
                       (SELECT coalesce(max(id), 0) FROM varrow_staging.log_records), 1));
\o
CREATE SCHEMA varrow_plain;
ALTER TABLE "$home".log_records SET SCHEMA varrow_plain;
ALTER TABLE varrow_staging.log_records SET SCHEMA "$home";
SELECT format('ALTER TABLE varrow_staging.%I SET SCHEMA %I', c.relname, '$home')
FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
WHERE i.inhparent = '"$home".log_records'::regclass
\gexec
DROP SCHEMA varrow_staging;
COMMIT;
SQL
echo "done: $home.log_records is partitioned by day; the plain table is varrow_plain.log_records"
echo "rows: $(sql -c "SELECT count(*) FROM \"$home\".log_records") now, $(sql -c "SELECT count(*) FROM varrow_plain.log_records") before"
