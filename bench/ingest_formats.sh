#!/usr/bin/env bash
# Stored rows per second from the ingestion formats, against what the disk
# allows (PostgreSQL with fsync on), measured in one run:
#
#   ndjson   POST /log, batches of 100 NDJSON records (about 200 bytes each),
#            gzip, by wrk
#   otlp     POST /v1/logs, protobuf exports of 100 records, by wrk
#   pgbench  one client inserting 500 rows per commit through unnest: the
#            storing limit of the disk, which ndjson and otlp should reach
#            half of (target >= 0.5x)
#   syslog   one TCP stream of RFC 5424 messages, octet-counted, into the
#            service's syslog listener
#   rsyslog  the same stream into rsyslog's imptcp, stored by ompgsql into
#            the same table (its default batching); syslog should store at
#            least twice as fast (target >= 2x)
#
# Each figure is stored rows divided by the time from the first byte sent to
# the last row committed.
#
#   bash bench/ingest_formats.sh [BINARY]   (default: this tree's release build)
#
# Environment: DURATION (20s; the wrk and pgbench runs), CONNECTIONS (8),
# SYSLOG_MESSAGES (500000), BUILD_DIR, and the loopback ports PG_PORT
# (28433), INGEST_PORT (28517), API_PORT (28518), WS_PORT (28519), ADMIN_PORT
# (28520), SYSLOG_PORT (28521), RSYSLOG_PORT (28522). They lie below the
# kernel's range for outgoing connections: rsyslog's listener does not reuse
# an address, and an earlier run's connection lingering on its port in
# TIME_WAIT would keep it from starting. A quick check that it runs:
# DURATION=3s SYSLOG_MESSAGES=20000 bash bench/ingest_formats.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${DURATION:-20s}
connections=${CONNECTIONS:-8}
syslog_messages=${SYSLOG_MESSAGES:-500000}
pg_port=${PG_PORT:-28433} ingest_port=${INGEST_PORT:-28517} api_port=${API_PORT:-28518}
ws_port=${WS_PORT:-28519} admin_port=${ADMIN_PORT:-28520} syslog_port=${SYSLOG_PORT:-28521}
rsyslog_port=${RSYSLOG_PORT:-28522}
source scripts/lib/services.sh
source bench/lib/bench.sh

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v pgbench >/dev/null || missing+=(postgresql-contrib)
command -v rsyslogd >/dev/null || missing+=(rsyslog)
[ -f /usr/lib/x86_64-linux-gnu/rsyslog/ompgsql.so ] || missing+=(rsyslog-pgsql)
if ((${#missing[@]})); then
  # rsyslog-pgsql would otherwise offer to create a database of its own.
  echo "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false" | debconf-set-selections
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
binary=${1:-}
if [ -z "$binary" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARROW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target varrow >/dev/null
  binary=$build/varrow
fi

work=$(mktemp -d /tmp/varrow-formats.XXXXXX)
chmod 755 "$work"
bench_postgres "$work/pg" "$pg_port"
export PGOPTIONS='-c client_min_messages=warning'
service_pid=
rsyslog_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null
  [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null && wait "$rsyslog_pid" 2>/dev/null
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

# The bodies: 100 records of about 200 bytes, as NDJSON (gzip) and as an OTLP
# protobuf export; the syslog stream; all made once, up front.
python3 - "$work" "$syslog_messages" <<'PY'
import gzip, json, struct, sys
work, count = sys.argv[1], int(sys.argv[2])
lines = []
for i in range(100):
    lines.append(json.dumps({"lvl": i % 4, "log_t": "2024-03-01T10:15:42.123456+01:00", "app": "checkout-service",
                             "meta": {"host": "web-07", "request_id": "5f0c2a9e-8d41-4b7a-9a3e-%012d" % i},
                             "msg": "payment provider answered 503 after 1200 ms; retrying (attempt %d of 3)" % (i % 3)},
                            separators=(",", ":")))
open(f"{work}/batch.ndjson.gz", "wb").write(gzip.compress(("\n".join(lines) + "\n").encode()))

def varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | 0x80 if n else b])
        if not n:
            return out
def ld(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload
def string_kv(key, value):
    return ld(1, key.encode()) + ld(2, ld(1, value.encode()))
records = b""
for i in range(100):
    record = (varint(1 << 3 | 1) + struct.pack("<Q", 1709284542123456000 + i) + varint(2 << 3) + varint(9 + 4 * (i % 3))
              + ld(5, ld(1, ("payment provider answered 503 after 1200 ms; retrying (attempt %d of 3)" % (i % 3)).encode()))
              + ld(6, string_kv("host", "web-07")) + ld(6, string_kv("request_id", "5f0c2a9e-8d41-4b7a-9a3e-%012d" % i)))
    records += ld(2, record)
resource = ld(1, ld(1, string_kv("service.name", "checkout-service")))
scope = ld(1, ld(1, b"payments")) + records
open(f"{work}/export.pb", "wb").write(ld(1, resource + ld(2, scope)))

with open(f"{work}/syslog.stream", "wb") as out:
    for i in range(count):
        msg = ("<%d>1 2024-03-01T10:15:42.123456+01:00 web-07 checkout-service 4211 PAY - "
               "payment provider answered 503 after 1200 ms; retrying (attempt %d of 3) request %d" % (8 + i % 8, i % 3, i)).encode()
        out.write(b"%d %s" % (len(msg), msg))
PY

lua_post() {  # FILE BODY_FILE CONTENT_TYPE [ENCODING]
  cat >"$1" <<LUA
local f = io.open("$2", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "$3"
LUA
  [ -n "${4:-}" ] && echo "wrk.headers[\"Content-Encoding\"] = \"$4\"" >>"$1"
  return 0
}
lua_post "$work/ndjson.lua" "$work/batch.ndjson.gz" application/x-ndjson gzip
lua_post "$work/otlp.lua" "$work/export.pb" application/x-protobuf

rows() { psql -At -d vrow -c "SELECT count(*) FROM log_records"; }
now() { date +%s.%N; }
# Waits until the row count stops growing; prints the time of the last change.
settle() {
  local last=-1 last_change
  last_change=$(now)
  for _ in $(seq 1200); do
    local n
    n=$(rows)
    if [ "$n" != "$last" ]; then last=$n; last_change=$(now); elif awk -v a="$(now)" -v b="$last_change" 'BEGIN { exit !(a - b > 2) }'; then break; fi
    sleep 0.2
  done
  echo "$last_change"
}
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }

start_service() {
  bench_fresh_database
  bench_service_config "$work/config.yml" "$api_port" "$ws_port" "$ingest_port" "$admin_port"
  printf 'syslog: {host: 127.0.0.1, tcp_port: %s}\n' "$syslog_port" >>"$work/config.yml"
  "$binary" -c "$work/config.yml" >"$work/console.log" 2>&1 &
  service_pid=$!
  bench_wait_for_line "$work/console.log" "\] - Ready" 200
}
stop_service() {
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

declare -A result
measure_wrk() {  # NAME LUA PATH
  start_service
  local started ended
  started=$(now)
  wrk -t2 -c"$connections" -d"$duration" -s "$2" "http://127.0.0.1:$ingest_port$3" >"$work/$1.wrk"
  ended=$(settle)
  result[$1]=$(rate "$(rows)" "$started" "$ended")
  grep -q 'Non-2xx' "$work/$1.wrk" && echo "$1: $(grep 'Non-2xx' "$work/$1.wrk")"
  stop_service
}

send_stream() {  # PORT
  python3 -c 'import socket,sys; s=socket.create_connection(("127.0.0.1",int(sys.argv[1]))); s.sendall(open(sys.argv[2],"rb").read()); s.close()' \
    "$1" "$work/syslog.stream"
}

measure_wrk ndjson "$work/ndjson.lua" /log
measure_wrk otlp "$work/otlp.lua" /v1/logs

# The disk's storing limit: 500 rows per commit through unnest.
bench_fresh_database
cat >"$work/unnest.sql" <<'SQL'
INSERT INTO log_records (level, log_t, app, metadata, msg)
SELECT * FROM unnest(
  array_fill(1::smallint, ARRAY[500]),
  array_fill('2024-03-01T10:15:42.123456+01:00'::timestamptz, ARRAY[500]),
  array_fill('checkout-service'::text, ARRAY[500]),
  array_fill('{"host":"web-07","request_id":"5f0c2a9e-8d41-4b7a-9a3e-000000000042"}'::jsonb, ARRAY[500]),
  array_fill('payment provider answered 503 after 1200 ms; retrying (attempt 2 of 3)'::text, ARRAY[500]));
SQL
pgbench -n -c 1 -T "${duration%s}" -f "$work/unnest.sql" vrow >"$work/pgbench.out" 2>&1
result[pgbench]=$(awk '/^tps/ { printf "%.0f", $3 * 500 }' "$work/pgbench.out")

start_service
started=$(now)
send_stream "$syslog_port"
ended=$(settle)
result[syslog]=$(rate "$(rows)" "$started" "$ended")
stop_service

# rsyslog: imptcp in, ompgsql out into the same table, a private instance.
bench_fresh_database
cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work")
module(load="imptcp")
module(load="ompgsql")
input(type="imptcp" port="$rsyslog_port" address="127.0.0.1" supportOctetCountedFraming="on")
template(name="varrow" type="list" option.stdsql="on") {
  constant(value="INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES (")
  property(name="syslogseverity") constant(value=", '")
  property(name="timereported" dateFormat="rfc3339") constant(value="', '")
  property(name="app-name") constant(value="', '{}', '")
  property(name="msg") constant(value="')")
}
action(type="ompgsql" server="127.0.0.1" port="$PGPORT" user="postgres" pass="$PGPASSWORD" db="vrow" template="varrow")
CONF
rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" >"$work/rsyslog.out" 2>&1 &
rsyslog_pid=$!
bench_wait_for_port "$rsyslog_port" || { cat "$work/rsyslog.out" >&2; exit 1; }
started=$(now)
send_stream "$rsyslog_port"
ended=$(settle)
result[rsyslog]=$(rate "$(rows)" "$started" "$ended")
kill "$rsyslog_pid"; wait "$rsyslog_pid" 2>/dev/null || true; rsyslog_pid=

echo
echo "== stored rows/s (PostgreSQL with fsync on; wrk -c$connections -d$duration; $syslog_messages syslog messages)"
for name in ndjson otlp pgbench syslog rsyslog; do printf '%-8s %10s rows/s\n' "$name" "${result[$name]}"; done
awk -v n="${result[ndjson]}" -v o="${result[otlp]}" -v p="${result[pgbench]}" -v s="${result[syslog]}" -v r="${result[rsyslog]}" 'BEGIN {
  printf "ndjson / pgbench  %.2f  (target >= 0.5)\n", n / p
  printf "otlp / pgbench    %.2f  (target >= 0.5)\n", o / p
  printf "syslog / rsyslog  %.2f  (target >= 2)\n", s / r
}'
