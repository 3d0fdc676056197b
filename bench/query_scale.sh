#!/usr/bin/env bash
# The query API on a table the size of a month of real traffic, and what the
# indexes that serve it cost the storing. One run:
#   1. fills log_records with N rows (default 10,000,000) of service-like logs
#      over the 30 days that end now (bench/query_scale/fill.sql), builds the
#      schema's indexes and those of bench/query_scale/new_indexes.sql after
#      the fill, then VACUUM and ANALYZE;
#   2. measures each query case against a release build of the service, wrk
#      rotating through many values of the case: p50 and p99 latency with one
#      client and with 8 concurrent clients, and captures the plan the
#      service's statements really got (auto_explain with ANALYZE and BUFFERS,
#      after the load, warm: the first request's and the slowest) into a file;
#   3. measures the storing rate (rows/s counted in the table while wrk posts
#      for a fixed time) on a copy of the filled database, first with every
#      index, then with those of new_indexes.sql dropped (the primary key and
#      the effective-time index remain).
# PostgreSQL runs with fsync on, checkpoints spaced (max_wal_size 8GB,
# checkpoint_timeout 15min) so that the fill is not one checkpoint after the
# other; each storing measurement starts right after a CHECKPOINT, so both pay
# the same full-page writes. Prints the figures, the sizes on disk of the
# table and of each index, the load average (also before each case), and
# where the plans and wrk's raw outputs are.
#
#   bash bench/query_scale.sh [options] [N]
#     --keep             keep the filled cluster (stopped) and print how to reuse it
#     --reuse DIR        start the cluster a run with --keep left in DIR instead of filling (implies --keep)
#     --dir DIR          where a new cluster goes (default: a new /tmp/varrow-query-scale.XXXXXX)
#     --only queries     measure the query cases only
#     --only storing     measure the storing rate only
#
# Environment: CASE_SECONDS (10) per wrk run, PLAN_SECONDS (10) of plan capture per case,
# STORE_SECONDS (30), STORE_CONNECTIONS (64),
# STORE_BODY (varied: bench/query_scale/post_varied.lua; fixed: the one body of bench/lib),
# SLICE_ROWS (1000000 rows per fill statement), SHARED_BUFFERS (1GB), MAINTENANCE_WORK_MEM
# (1GB, for each of the two index-building sessions), VARROW_BINARY (default: a release build
# in BUILD_DIR, default build-bench), RESULTS_DIR, and the loopback ports PG_PORT (55504),
# API_PORT (56501), WS_PORT (56502), INGEST_PORT (56503), ADMIN_PORT (56504).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here=$root/bench/query_scale

usage() { sed -n '/^#   bash bench\/query_scale.sh/,/^#     --only storing/p' "$0" | sed 's/^# \{0,1\}//'; }

rows=10000000 rows_given='' keep='' reuse='' dir='' only=all
while (($#)); do
  case $1 in
    --keep) keep=1 ;;
    --reuse) reuse=${2:?--reuse needs a directory}; keep=1; shift ;;
    --dir) dir=${2:?--dir needs a directory}; shift ;;
    --only)
      only=${2:-}
      [[ $only == queries || $only == storing ]] || { usage >&2; exit 1; }
      shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 1 ;;
    *) [[ $1 =~ ^[0-9]+$ ]] && (($1 > 0)) || { echo "N must be a positive number of rows" >&2; exit 1; }
       rows=$1 rows_given=1 ;;
  esac
  shift
done
[ -n "$reuse" ] && [ -n "$dir" ] && { echo "--reuse and --dir exclude each other" >&2; exit 1; }

case_seconds=${CASE_SECONDS:-10}
plan_seconds=${PLAN_SECONDS:-10}
store_seconds=${STORE_SECONDS:-30}
store_connections=${STORE_CONNECTIONS:-64}
store_body=${STORE_BODY:-varied}
slice_rows=${SLICE_ROWS:-1000000}
shared_buffers=${SHARED_BUFFERS:-1GB}
maintenance_work_mem=${MAINTENANCE_WORK_MEM:-1GB}
build=${BUILD_DIR:-$root/build-bench}
pg_port=${PG_PORT:-55504} api_port=${API_PORT:-56501} ws_port=${WS_PORT:-56502}
ingest_port=${INGEST_PORT:-56503} admin_port=${ADMIN_PORT:-56504}

source scripts/lib/services.sh
source bench/lib/bench.sh

started=$(date +%s)
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v jq >/dev/null || missing+=(jq)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]})); then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

binary=${VARROW_BINARY:-}
if [ -z "$binary" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_BENCH=ON -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target varrow >/dev/null
  binary=$build/varrow
fi

if [ -n "$reuse" ]; then
  dir=$(cd "$reuse" && pwd)
  [ -f "$dir/filled" ] || { echo "$dir holds no completely filled cluster (no $dir/filled)" >&2; exit 1; }
else
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/varrow-query-scale.XXXXXX)
  else
    [ -e "$dir/pg" ] && { echo "$dir/pg exists: reuse it with --reuse $dir, or name another directory" >&2; exit 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
  fi
fi
chmod 755 "$dir"
results=${RESULTS_DIR:-$(mktemp -d /tmp/varrow-query-scale-results.XXXXXX)}
mkdir -p "$results"
plans=$results/plans.txt
query_table=$results/queries.txt
store_table=$results/storing.txt
: >"$plans"
rm -f "$query_table" "$store_table"

service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  pg_stop "$dir/pg"
  # A cluster whose fill did not finish is of no use to a later run.
  if [ -n "$keep" ] && [ -f "$dir/filled" ]; then
    echo "cluster kept in $dir: bash bench/query_scale.sh --reuse $dir [--only queries|storing]"
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT

say() { printf '[%5ds] %s\n' $(($(date +%s) - started)) "$*"; }
sql() { psql -X -At -v ON_ERROR_STOP=1 -d "${DB:-vrow}" -c "$1"; }
pg_setting() { DB=postgres sql "SHOW $1"; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# --- PostgreSQL ------------------------------------------------------------
# The password stays with the cluster so that a reused one can be reached.
# Settings go through ALTER SYSTEM; pg_start's own (fsync on, the port) come
# from its command line. auto_explain is loaded in every session but logs
# nothing until a capture turns auto_explain.log_min_duration on.
if [ ! -f "$dir/password" ]; then
  echo "bench-$RANDOM$RANDOM" >"$dir/password"
  chmod 600 "$dir/password"
fi
password=$(cat "$dir/password")
export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres PGPASSWORD=$password
export PGOPTIONS='-c client_min_messages=warning'
if [ ! -f "$dir/pg/PG_VERSION" ]; then
  PG_FSYNC=on pg_start "$dir/pg" "$pg_port" "$password"
  psql -X -q -d postgres -v ON_ERROR_STOP=1 \
    -c "ALTER SYSTEM SET shared_preload_libraries = 'auto_explain'" \
    -c "ALTER SYSTEM SET shared_buffers = '$shared_buffers'" \
    -c "ALTER SYSTEM SET max_wal_size = '8GB'" \
    -c "ALTER SYSTEM SET checkpoint_timeout = '15min'" >/dev/null
  pg_stop "$dir/pg"
fi
pg_stop "$dir/pg"  # left running by a run that was killed
PG_FSYNC=on pg_start "$dir/pg" "$pg_port" "$password"
psql -X -q -d postgres -v ON_ERROR_STOP=1 \
  -c "ALTER SYSTEM SET shared_buffers = '$shared_buffers'" \
  -c "ALTER SYSTEM SET auto_explain.log_analyze = on" \
  -c "ALTER SYSTEM SET auto_explain.log_buffers = on" \
  -c "ALTER SYSTEM SET auto_explain.log_min_duration = -1" >/dev/null
if [ "$(pg_setting shared_buffers | tr -d ' ')" != "$(echo "$shared_buffers" | tr -d ' ')" ]; then
  pg_stop "$dir/pg"
  PG_FSYNC=on pg_start "$dir/pg" "$pg_port" "$password"
fi
server_log=$dir/pg/server.log
say "PostgreSQL $(pg_setting server_version) on port $pg_port, data in $dir/pg, fsync $(pg_setting fsync), shared_buffers $(pg_setting shared_buffers)"

# --- fill ------------------------------------------------------------------
# Index names of the statements in a file, one a line, as CREATE [UNIQUE] INDEX NAME ON ...
index_names() { sed -n 's/^CREATE \(UNIQUE \)\{0,1\}INDEX \([A-Za-z0-9_]*\) ON .*/\2/p' "$1"; }

fill() {
  say "filling $rows rows in slices of $slice_rows"
  psql -X -q -d postgres -c "DROP DATABASE IF EXISTS vrow WITH (FORCE)" -c "CREATE DATABASE vrow" >/dev/null
  psql -X -q -v ON_ERROR_STOP=1 -d vrow -f sql/schema.sql >/dev/null
  # The schema's secondary indexes are taken down for the fill and built again
  # after it, with the new ones, from the schema's own definitions.
  sql "SELECT pg_get_indexdef(indexrelid) || ';' FROM pg_index
       WHERE indrelid = 'log_records'::regclass AND NOT indisprimary ORDER BY indexrelid" >"$dir/indexes.sql"
  local name schema_names
  schema_names=$(index_names "$dir/indexes.sql")
  for name in $schema_names; do sql "DROP INDEX $name" >/dev/null; done
  grep '^CREATE' "$here/new_indexes.sql" | while IFS= read -r statement; do
    name=$(index_names - <<<"$statement")
    grep -qx "$name" <<<"$schema_names" || echo "$statement"
  done >"$dir/indexes-new.sql"
  cat "$dir/indexes-new.sql" >>"$dir/indexes.sql"
  # An autovacuum between two slices would only compete with the fill; the
  # VACUUM and ANALYZE after it do that work once.
  sql "ALTER TABLE log_records SET (autovacuum_enabled = off)" >/dev/null

  local t_end lo hi t0 fill_started
  t_end=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  fill_started=$(date +%s)
  for ((lo = 1; lo <= rows; lo += slice_rows)); do
    hi=$((lo + slice_rows - 1))
    ((hi > rows)) && hi=$rows
    t0=$(date +%s.%N)
    psql -X -q -v ON_ERROR_STOP=1 -d vrow -v lo="$lo" -v hi="$hi" -v rows="$rows" -v t_end="$t_end" \
      -v seed="0.$lo" -f "$here/fill.sql" >/dev/null
    say "  rows $lo..$hi in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
  done
  local fill_seconds=$(($(date +%s) - fill_started))
  local index_started
  index_started=$(date +%s)
  say "building indexes (two sessions, maintenance_work_mem $maintenance_work_mem each)"
  sql "CREATE EXTENSION IF NOT EXISTS pg_trgm" >/dev/null
  # The trigram index takes longest: it gets a session of its own.
  build_indexes() {  # FILE
    { echo "SET maintenance_work_mem = '$maintenance_work_mem';"; cat "$1"; } |
      psql -X -q -v ON_ERROR_STOP=1 -d vrow -f - >/dev/null
  }
  grep 'gin_trgm_ops' "$dir/indexes.sql" >"$dir/indexes-a.sql" || true
  grep -v 'gin_trgm_ops' "$dir/indexes.sql" >"$dir/indexes-b.sql" || true
  build_indexes "$dir/indexes-a.sql" &
  local session_a=$!
  build_indexes "$dir/indexes-b.sql"
  wait "$session_a"
  local index_seconds=$(($(date +%s) - index_started))
  local vacuum_started
  vacuum_started=$(date +%s)
  # Hint bits and the visibility map are set here, not by the first queries;
  # expression indexes get their statistics only from an ANALYZE after them.
  sql "VACUUM (ANALYZE) log_records" >/dev/null
  sql "ALTER TABLE log_records RESET (autovacuum_enabled)" >/dev/null
  sql "CHECKPOINT" >/dev/null
  local vacuum_seconds=$(($(date +%s) - vacuum_started))
  printf 'rows=%s\nt_end=%s\nfill_seconds=%s\nindex_seconds=%s\nvacuum_seconds=%s\n' \
    "$rows" "$t_end" "$fill_seconds" "$index_seconds" "$vacuum_seconds" >"$dir/filled"
  say "filled: $fill_seconds s for the rows, $index_seconds s for the indexes, $vacuum_seconds s for VACUUM, ANALYZE, CHECKPOINT"
}

if [ -n "$reuse" ]; then
  filled_rows=$(sed -n 's/^rows=//p' "$dir/filled")
  [ -z "$rows_given" ] || [ "$filled_rows" = "$rows" ] || say "reusing a cluster of $filled_rows rows (N $rows ignored)"
  rows=$filled_rows
else
  fill
fi
filled_value() { sed -n "s/^$1=//p" "$dir/filled"; }

# --- the service -------------------------------------------------------------
console=
start_service() {  # DATABASE
  bench_service_config "$results/config.yml" "$api_port" "$ws_port" "$ingest_port" "$admin_port"
  sed -i "s/database: vrow,/database: $1,/" "$results/config.yml"
  console=$results/console-$1.log
  "$binary" -c "$results/config.yml" >"$console" 2>&1 &
  service_pid=$!
  bench_wait_for_line "$console" "\] - Ready" 300
}

# The console keeps what is not the two lines of every answered request: a
# storing run alone writes millions of those.
stop_service() {
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  grep -v -e '\] - <-- Request received$' -e '\] - --> Response sent$' "$console" >"$console.kept" || true
  mv "$console.kept" "$console"
}

# wrk prints latencies as 812.00us, 1.20ms or 1.01s: in milliseconds.
to_ms() { awk '{ v = $1; if (v ~ /us$/) printf "%.2f", v / 1000; else if (v ~ /ms$/) printf "%.2f", v + 0;
                 else if (v ~ /m$/) printf "%.0f", v * 60000; else printf "%.2f", v * 1000 }'; }
pct() { local v; v=$(awk -v p="$2" '$1 == p { print $2 }' "$1"); [ -n "$v" ] && to_ms <<<"$v" || echo -; }
rps() { awk '/^Requests\/sec:/ { printf "%.1f", $2 }' "$1"; }
completed() { sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$1"; }
# Answers that are not 2xx plus socket errors (timeouts included).
failed() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$1"
}

# --- query cases ---------------------------------------------------------------
# Case values come from the table itself, so a reused or differently sized
# table gets matching ones.
write_case_paths() {
  local apps middle last_time
  mapfile -t apps < <(sql "SELECT app FROM log_records GROUP BY app ORDER BY count(*) DESC")
  read -r id_min id_max < <(sql "SELECT min(id) || ' ' || max(id) FROM log_records")
  middle=$(((id_min + id_max) / 2))
  last_time=$(sql "SELECT COALESCE(log_t, create_t) FROM log_records ORDER BY COALESCE(log_t, create_t) DESC, id DESC LIMIT 1")
  local p=$results/paths
  mkdir -p "$p"
  echo "/logs" >"$p/1"
  # A host runs one application: the host asked for is one of the first app's.
  local -a hosts
  for k in $(seq 0 5); do
    mapfile -t hosts < <(sql "SELECT DISTINCT metadata->>'host' FROM (
                                SELECT metadata FROM log_records WHERE app = '${apps[k]}'
                                ORDER BY COALESCE(log_t, create_t) DESC, id DESC LIMIT 2000) AS recent")
    for j in $(seq 0 9); do
      echo "/logs?apps[]=${apps[k]}&apps[]=${apps[(k + 1) % 6]}&meta[]=host:${hosts[j * 7 % ${#hosts[@]}]}"
    done
  done >"$p/2"
  for k in $(seq -25 24); do echo "/logs?last_loaded_record=$((middle + k * 1009))"; done >"$p/3"
  sql "SELECT format('/logs?min_time=%s&max_time=%s',
                     to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),
                     to_char((t + interval '1 hour') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'))
       FROM (SELECT '$last_time'::timestamptz - interval '15 days' + k * interval '13 minutes' AS t
             FROM generate_series(0, 49) AS k) AS hours" >"$p/4"
  echo "/logs?search_regex=throttled" >"$p/5"
  sql "SELECT '/logs?search_regex=' || rid FROM (
         SELECT DISTINCT substring(msg FROM 'request_id=([0-9a-f]{16})') AS rid
         FROM log_records
         WHERE id IN (SELECT $id_min + ($id_max - $id_min) * k / 137 FROM generate_series(1, 136) AS k)) AS ids
       WHERE rid IS NOT NULL LIMIT 100" >"$p/6"
  # The fill's request ids are hashes with seed 7; these, with another seed, occur nowhere.
  sql "SELECT '/logs?search_regex=' || lpad(to_hex(hashint8extended(k, 99991)), 16, '0')
       FROM generate_series(1, 100) AS k" >"$p/7"
  for k in 0 1 2; do echo "/logs?apps[]=${apps[k]}&meta[]=canary:build-7f3a"; done >"$p/8"
  echo "/apps" >"$p/9"
  echo "/volume?bucket=3600" >"$p/10"
  for app in "${apps[@]}"; do echo "/volume?bucket=3600&apps[]=$app"; done >"$p/11"
}

case_titles=(
  [1]="open the page"
  [2]="two apps, one host"
  [3]="page back to the middle"
  [4]="one hour 15 days ago"
  [5]="a word in 1 of 37 messages"
  [6]="one request id (~20 rows)"
  [7]="a search that finds nothing"
  [8]="rare metadata in one app"
  [9]="GET /apps"
  [10]="volume, 30 days, by hour"
  [11]="volume, 30 days, one app"
)

# "STATUSES ROWS" of the first answers of a case: the distinct statuses and
# the range of the answers' lengths (records, names or buckets).
check_answers() {  # PATHS_FILE
  local statuses=() counts=() path status
  while IFS= read -r path; do
    status=$(curl -s -o "$results/answer.json" -w '%{http_code}' "http://127.0.0.1:$api_port$path")
    statuses+=("$status")
    if [ "$status" = 200 ]; then
      counts+=("$(jq 'if type == "array" then length elif type == "object" then (.buckets // [] | length) else 0 end' \
        "$results/answer.json")")
    fi
  done < <(head -n 5 "$1")
  local range=-
  ((${#counts[@]})) && range=$(printf '%s\n' "${counts[@]}" | sort -n | sed -n '1p;$p' | paste -sd- | sed 's/^\([0-9]*\)-\1$/\1/')
  echo "$(printf '%s\n' "${statuses[@]}" | sort -u | paste -sd/) $range"
}

# The plans the service's statements really got, with their real parameters,
# as auto_explain logged them: the case's paths are asked once each, one at a
# time, for at most PLAN_SECONDS, and the file keeps the plan of the first
# request and that of the slowest statement, which shows a value the planner
# treats differently.
capture_plans() {  # TITLE PATHS_FILE
  local before deadline asked=0 path
  before=$(stat -c %s "$server_log")
  psql -X -q -d postgres -c "ALTER SYSTEM SET auto_explain.log_min_duration = 0" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1
  deadline=$(($(date +%s) + plan_seconds))
  while IFS= read -r path; do
    curl -s -o /dev/null "http://127.0.0.1:$api_port$path"
    asked=$((asked + 1))
    (($(date +%s) < deadline)) || break
  done <"$2"
  psql -X -q -d postgres -c "ALTER SYSTEM SET auto_explain.log_min_duration = -1" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 0.5
  local logged
  logged=$(tail -c +$((before + 1)) "$server_log" | awk -v asked="$asked" '
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / { flush(); entry = $0; next }
    { entry = entry "\n" $0 }
    function flush(   ms) {
      if (entry ~ /plan:/ && entry !~ /pg_reload_conf/) {
        n++
        ms = entry; sub(/.*duration: /, "", ms); ms += 0
        if (n == 1) first = entry
        if (n == 1 || ms > slowest_ms) { slowest = entry; slowest_ms = ms; slowest_n = n }
      }
      entry = ""
    }
    END {
      flush()
      if (n == 0) exit
      printf "-- the first request'"'"'s\n%s\n\n", first
      if (slowest_n != 1) printf "-- the slowest of the %d statements of %d requests\n%s\n\n", n, asked, slowest
      else if (n > 1) printf "-- (the first was also the slowest of the %d statements of %d requests)\n\n", n, asked
    }')
  {
    echo "=================================================================="
    echo "== $1"
    echo "== first path: GET $(head -n 1 "$2")"
    echo "${logged:-(no plan was logged; see $server_log)}"
  } >>"$plans"
}

run_queries() {
  write_case_paths
  start_service vrow
  say "query cases: wrk ${case_seconds}s each, 1 client (-t1 -c1) and 8 clients (-t2 -c8)"
  printf '%-30s | %9s %9s %8s | %9s %9s %8s | %6s | %-7s | %-9s | %s\n' case "1c p50 ms" "p99 ms" "req/s" \
    "8c p50 ms" "p99 ms" "req/s" failed status "rows" load1 >"$query_table"
  local n title check status range
  for n in $(seq 1 11); do
    title="$n ${case_titles[n]}"
    check=$(check_answers "$results/paths/$n")
    status=${check% *} range=${check#* }
    if ((n >= 10)) && [[ $status == 404 || $status == 405 ]]; then
      say "  case $title: skipped, the service answers $status for /volume (no such endpoint in this build)"
      printf '%-30s | skipped: GET /volume answers %s in this build\n' "$title" "$status" >>"$query_table"
      continue
    fi
    local load_before one eight
    load_before=$(load1)
    one=$results/case$n-1c.txt eight=$results/case$n-8c.txt
    wrk -t1 -c1 -d"${case_seconds}s" --timeout 60s --latency -s "$here/rotate.lua" \
      "http://127.0.0.1:$api_port" -- "$results/paths/$n" >"$one"
    wrk -t2 -c8 -d"${case_seconds}s" --timeout 60s --latency -s "$here/rotate.lua" \
      "http://127.0.0.1:$api_port" -- "$results/paths/$n" >"$eight"
    capture_plans "case $title ($(wc -l <"$results/paths/$n") paths rotated; rows in the first answers: $range)" \
      "$results/paths/$n"
    printf '%-30s | %9s %9s %8s | %9s %9s %8s | %6s | %-7s | %-9s | %s\n' "$title" \
      "$(pct "$one" 50%)" "$(pct "$one" 99%)" "$(rps "$one")" "$(pct "$eight" 50%)" "$(pct "$eight" 99%)" "$(rps "$eight")" \
      $(($(failed "$one") + $(failed "$eight"))) "$status" "$range" "$load_before" >>"$query_table"
    say "  case $title: done ($(completed "$one") + $(completed "$eight") requests)"
  done
  stop_service
}

# --- storing -------------------------------------------------------------------
stored_rows=
measure_storing() {  # LABEL: sets stored_rows
  local out=$results/store-$1.txt id0 before_load
  sql "CHECKPOINT" >/dev/null
  start_service vrow_store
  id0=$(DB=vrow_store sql "SELECT COALESCE(max(id), 0) FROM log_records")
  before_load=$(load1)
  wrk -t2 -c"$store_connections" -d"${store_seconds}s" --latency -s "$post_lua" "http://127.0.0.1:$ingest_port/log" >"$out"
  # Rows committed during the load; the queue the service still holds is
  # dropped with it.
  stored_rows=$(DB=vrow_store sql "SELECT count(*) FROM log_records WHERE id > $id0")
  stop_service
  local indexes
  indexes=$(DB=vrow_store sql "SELECT string_agg(indexrelid::regclass::text, ', ' ORDER BY indexrelid)
                               FROM pg_index WHERE indrelid = 'log_records'::regclass")
  printf '%-16s | %10.0f | %10.0f | %8s | %8s | %-5s | %s\n' "$1" "$(awk -v n="$stored_rows" -v s="$store_seconds" 'BEGIN { print n / s }')" \
    "$(rps "$out")" "$(pct "$out" 99%)" "$(failed "$out")" "$before_load" "$indexes" >>"$store_table"
}

run_storing() {
  post_lua=$here/post_varied.lua
  if [ "$store_body" = fixed ]; then
    post_lua=$results/post.lua
    bench_post_lua "$post_lua"
  fi
  say "storing: copying the filled database"
  psql -X -q -d postgres -c "DROP DATABASE IF EXISTS vrow_store WITH (FORCE)" \
    -c "CREATE DATABASE vrow_store TEMPLATE vrow STRATEGY FILE_COPY" >/dev/null
  # An autovacuum that starts in one of the two measurements and not in the
  # other would decide the comparison; the copy is thrown away afterwards.
  DB=vrow_store sql "ALTER TABLE log_records SET (autovacuum_enabled = off)" >/dev/null
  say "storing: wrk -t2 -c$store_connections ${store_seconds}s POST /log ($store_body bodies), every index"
  printf '%-16s | %10s | %10s | %8s | %8s | %-5s | %s\n' indexes "stored/s" "posted/s" "p99 ms" failed load1 "indexes of log_records" \
    >"$store_table"
  local with without name
  measure_storing all
  with=$stored_rows
  for name in $(index_names "$here/new_indexes.sql"); do DB=vrow_store sql "DROP INDEX IF EXISTS $name" >/dev/null; done
  say "storing: the same without $(index_names "$here/new_indexes.sql" | paste -sd' ')"
  measure_storing base
  without=$stored_rows
  psql -X -q -d postgres -c "DROP DATABASE vrow_store WITH (FORCE)" >/dev/null
  awk -v a="$with" -v b="$without" 'BEGIN { printf "stored rows/s with every index / with the base indexes only: %.2f\n", b ? a / b : 0 }' \
    >>"$store_table"
}

sizes() {
  sql "SELECT format('%-36s %10s', 'table log_records (heap)', pg_size_pretty(pg_relation_size('log_records')))
       UNION ALL SELECT format('%-36s %10s', 'all its indexes', pg_size_pretty(pg_indexes_size('log_records')))
       UNION ALL (SELECT format('  %-34s %10s', indexrelid::regclass, pg_size_pretty(pg_relation_size(indexrelid)))
                  FROM pg_index WHERE indrelid = 'log_records'::regclass ORDER BY pg_relation_size(indexrelid) DESC)
       UNION ALL (SELECT format('%-36s %10s', 'table ' || relname || ' with its indexes', pg_size_pretty(pg_total_relation_size(oid)))
                  FROM pg_class WHERE relkind IN ('r', 'p') AND relnamespace = 'public'::regnamespace
                                  AND relname <> 'log_records' ORDER BY relname)
       UNION ALL SELECT format('%-36s %10s', 'database vrow', pg_size_pretty(pg_database_size('vrow')))"
}

say "load average before the measurements: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$only" != storing ] && run_queries
[ "$only" != queries ] && run_storing

{
  echo
  echo "== log_records: $rows rows over the 30 days up to $(filled_value t_end); filled in $(filled_value fill_seconds) s," \
    "indexes built in $(filled_value index_seconds) s, VACUUM (ANALYZE) and CHECKPOINT $(filled_value vacuum_seconds) s"
  echo "PostgreSQL $(pg_setting server_version | cut -d' ' -f1): fsync $(pg_setting fsync), shared_buffers $(pg_setting shared_buffers), max_wal_size $(pg_setting max_wal_size), checkpoint_timeout $(pg_setting checkpoint_timeout)"
  sizes
  if [ -f "$query_table" ]; then
    echo
    echo "== query API (release build, wrk ${case_seconds}s per run, latencies in ms; failed = non-2xx + socket errors; rows = answer lengths of the first 5 paths)"
    cat "$query_table"
  fi
  if [ -f "$store_table" ]; then
    echo
    echo "== storing rate on a copy (wrk -t2 -c$store_connections ${store_seconds}s, rows counted in the table, fsync on)"
    cat "$store_table"
  fi
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); whole run $(($(date +%s) - started)) s"
  [ -f "$query_table" ] && echo "plans (auto_explain, ANALYZE and BUFFERS): $plans"
  echo "wrk outputs, paths and console logs: $results"
} | tee "$results/summary.txt"
