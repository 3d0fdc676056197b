-- An alternative to schema.sql for large tables: log_records partitioned by
-- month of the effective time (log_t, else create_t), so that expiring old
-- records is dropping whole partitions instead of deleting rows. The service
-- stores into and lists from it unchanged. Apply it instead of schema.sql,
-- leave retention.max_age off, and create and drop partitions ahead of time,
-- for example from cron:
--
--   CREATE TABLE log_records_2026_01 PARTITION OF log_records
--       FOR VALUES FROM ('2026-01-01 00:00+00') TO ('2026-02-01 00:00+00');
--   DROP TABLE log_records_2025_01;   -- everything of January 2025, at once
--
-- A record whose effective time falls into no partition lands in the default
-- one, which is emptied only by deleting rows: keep partitions ahead of time.
--
-- A partitioned table cannot have a primary key on id alone (the key would
-- have to hold the partition expression); ids stay unique because they come
-- from one identity sequence, and a plain index serves the listing's lookup
-- by id.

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

CREATE INDEX IF NOT EXISTS log_records_id_idx ON log_records (id);
CREATE INDEX IF NOT EXISTS log_records_effective_time_idx
    ON log_records ((COALESCE(log_t, create_t)) DESC);
