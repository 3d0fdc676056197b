-- An alternative to schema.sql for large tables: log_records partitioned by
-- UTC day of the effective time (log_t, else create_t), so that expiring old
-- records is dropping whole partitions instead of deleting rows. The service
-- stores into and lists from it unchanged, and finds out by itself that the
-- table is partitioned. Apply it instead of schema.sql, once, before starting
-- the service (scripts/partition-log-records.sh moves an existing plain table
-- to it). The service never creates or alters what this file makes; it only
-- creates and drops the day partitions below.
--
-- Day partitions are called log_records_pYYYYMMDD and hold exactly that UTC
-- day:
--
--   CREATE TABLE log_records_p20261217 PARTITION OF log_records
--       FOR VALUES FROM ('2026-12-17 00:00:00+00') TO ('2026-12-18 00:00:00+00');
--
-- The service creates them for today and the next retention.partitions_ahead
-- days (default 3), and with retention.max_age drops those whose whole day is
-- past the age. It drops no table of another name, and creates none while the
-- table has a partition of another name or range (one made by hand or from
-- cron). A record whose effective time falls into no partition lands in the
-- default one, where retention deletes it row by row; when its day's partition
-- is created later, the rows of that day move into it.
--
-- Uniqueness of id: a partitioned table can only have a unique index or
-- primary key that holds every column of the partition key, and this key is
-- an expression, which no unique index of a partitioned table may hold. So id
-- has no unique index here; it stays unique because it comes from one
-- identity sequence that hands out one id at a time and GENERATED ALWAYS
-- refuses ids given by an insert (unless it says OVERRIDING SYSTEM VALUE,
-- which only the moves of whole rows between partitions do, with the ids the
-- rows already had). The index on id below serves lookups by id; a lookup
-- probes it in every partition, since nothing of the partition key is known
-- from an id (README: "The partitioned table").

CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE TABLE IF NOT EXISTS log_records (
    id        bigint GENERATED ALWAYS AS IDENTITY,
    level     smallint    NOT NULL,
    log_t     timestamptz,
    create_t  timestamptz NOT NULL DEFAULT now(),
    app       text        NOT NULL,
    metadata  jsonb       NOT NULL,
    msg       text        NOT NULL
) PARTITION BY RANGE ((COALESCE(log_t, create_t)));

CREATE TABLE IF NOT EXISTS log_records_default PARTITION OF log_records DEFAULT;

-- Indexes made on the partitioned table are made on every partition, those
-- to come included. (A table made from this file when it was partitioned by
-- month has log_records_effective_time_idx, which the first one below
-- supersedes: drop it by hand. Not here: scripts/partition-log-records.sh
-- applies this file in a schema of its own, and a bare DROP INDEX could reach
-- the live table's index through the search path.)
-- The listing by time, id breaking ties; retention's range condition.
CREATE INDEX IF NOT EXISTS log_records_effective_time_id_idx
    ON log_records ((COALESCE(log_t, create_t)) DESC, id DESC);
-- The application filter, and the list of applications (a loose index scan).
CREATE INDEX IF NOT EXISTS log_records_app_time_idx
    ON log_records (app, (COALESCE(log_t, create_t)) DESC, id DESC);
-- The text search.
CREATE INDEX IF NOT EXISTS log_records_msg_trgm_idx
    ON log_records USING gin (msg gin_trgm_ops);
-- The metadata filter.
CREATE INDEX IF NOT EXISTS log_records_metadata_idx
    ON log_records USING gin (metadata jsonb_path_ops);
-- Lookups by id (the listing's last_loaded_record, the replay's lower bound).
CREATE INDEX IF NOT EXISTS log_records_id_idx ON log_records (id);

-- The planner judges a key:value condition by how many of the sampled
-- metadata documents contain it. With the default sample a value that
-- half a percent of the rows carry (one host of two hundred) is seldom
-- sampled and taken for a rare one: the listing then gathers every row of
-- that host and sorts them instead of walking the newest rows. A larger
-- sample makes ANALYZE take about four times as long (7 s at ten million
-- rows here), still small beside the rows that trigger it.
ALTER TABLE log_records ALTER COLUMN metadata SET STATISTICS 400;

-- How often each trigram occurs in the messages: the service searches a
-- pattern through its rarest trigrams. PostgreSQL's automatic ANALYZE does
-- not analyse a partitioned table as a whole, only its partitions, so this and
-- the planner's estimates for the whole table come from an ANALYZE log_records
-- run from time to time (daily, say, from cron).
CREATE STATISTICS IF NOT EXISTS log_records_msg_trigrams ON (show_trgm(msg)) FROM log_records;

-- Durable ingestion from a JetStream stream (nats.jetstream), as in
-- schema.sql: which messages of each stream a committed transaction stored,
-- so that a message delivered again is acknowledged without storing its
-- record twice. The table stays about the size of the messages in flight and
-- is not partitioned.
CREATE TABLE IF NOT EXISTS ingest_positions (
    log        text   NOT NULL,
    first_seq  bigint NOT NULL,
    last_seq   bigint NOT NULL,
    PRIMARY KEY (log, first_seq)
);
