-- The table varrow stores into and lists from. The service never creates or
-- alters it: apply this file once to the database before starting the service.

CREATE TABLE IF NOT EXISTS log_records (
    id        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    level     smallint    NOT NULL,
    log_t     timestamptz,
    create_t  timestamptz NOT NULL DEFAULT now(),
    app       text        NOT NULL,
    metadata  jsonb       NOT NULL,
    msg       text        NOT NULL
);

-- The listing orders and pages by the effective time with the id as tie
-- breaker, and looks up the last record a client holds by id (served by the
-- primary key's index).
DROP INDEX IF EXISTS log_records_effective_time_idx;  -- superseded by the one below
CREATE INDEX IF NOT EXISTS log_records_effective_time_id_idx
    ON log_records ((COALESCE(log_t, create_t)) DESC, id DESC);

-- Searching stays sublinear in the table's size for every filter that names
-- something specific. Each index below costs storing time; docs/scaling.md
-- has their sizes and costs per row.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- The application filter, and the list of applications, which walks this
-- index from one name to the next instead of reading every row.
CREATE INDEX IF NOT EXISTS log_records_app_time_idx
    ON log_records (app, (COALESCE(log_t, create_t)) DESC, id DESC);

-- The text search: a pattern with a rare run of characters reads the
-- posting lists of a few of its trigrams instead of scanning.
CREATE INDEX IF NOT EXISTS log_records_msg_trgm_idx
    ON log_records USING gin (msg gin_trgm_ops);

-- The metadata filter (key:value) through containment of the member.
CREATE INDEX IF NOT EXISTS log_records_metadata_idx
    ON log_records USING gin (metadata jsonb_path_ops);

-- How often each trigram occurs in the messages, kept by ANALYZE (the
-- planner already tells a rare pattern from a common one by trying it on the
-- sample of messages it keeps for msg). The service reads the trigrams' shares
-- to search a pattern through its rarest trigrams.
CREATE STATISTICS IF NOT EXISTS log_records_msg_trigrams ON (show_trgm(msg)) FROM log_records;

-- The planner judges a key:value condition by how many of the sampled
-- metadata documents contain it. With the default sample a value that
-- half a percent of the rows carry (one host of two hundred) is seldom
-- sampled and taken for a rare one: the listing then gathers every row of
-- that host and sorts them instead of walking the newest rows. A larger
-- sample makes ANALYZE take about four times as long (7 s at ten million
-- rows here), still small beside the rows that trigger it.
ALTER TABLE log_records ALTER COLUMN metadata SET STATISTICS 400;

-- A listing reads a few pages; starting parallel workers for it costs more
-- than it saves and, with several clients on a few cores, only adds waiting.
-- Raise it for analytic queries of your own if the machine has cores to spare.
ALTER TABLE log_records SET (parallel_workers = 0);

-- Volume over time: how many records each application stored of each level,
-- per minute, hour and day of the effective time. GET /volume answers from it
-- instead of counting millions of rows; the coarser widths keep a month's
-- answer to a few thousand rows. Each bucket starts at a whole multiple of its
-- width since the Unix epoch (UTC days), so an answer's bucket that is a
-- multiple of a width is a sum of whole rows of that width. A level outside
-- 0 to 3 (written by another program) is not counted.
--
-- All of it in one transaction that holds writers off, so that no record is
-- stored between the rollup's first fill and its triggers.
BEGIN;
LOCK TABLE log_records IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE IF NOT EXISTS log_volume (
    width_s  integer     NOT NULL,  -- 60, 3600 or 86400
    bucket   timestamptz NOT NULL,
    app      text        NOT NULL,  -- as stored in log_records, untrimmed
    debug    bigint      NOT NULL,  -- the records of each level
    info     bigint      NOT NULL,
    warning  bigint      NOT NULL,
    error    bigint      NOT NULL,
    -- The counts in the key's index: an answer reads the index alone.
    PRIMARY KEY (width_s, bucket, app) INCLUDE (debug, info, warning, error)
);

-- Follows every statement that adds or removes records (the service's grouped
-- insert, retention's delete) with one aggregated upsert of the statement's
-- rows, in key order: two writers that touch the same buckets take their row
-- locks in the same order, so they cannot deadlock. Counts never fall below
-- zero (records stored before the rollup was filled were never counted), and
-- a row whose counts all reach zero is removed.
CREATE OR REPLACE FUNCTION log_volume_follow() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        INSERT INTO log_volume AS v (width_s, bucket, app, debug, info, warning, error)
        SELECT w.width_s,
               date_bin(w.width_s * interval '1 second', COALESCE(r.log_t, r.create_t),
                        timestamptz '1970-01-01 00:00:00+00'),
               r.app,
               -count(*) FILTER (WHERE r.level = 0), -count(*) FILTER (WHERE r.level = 1),
               -count(*) FILTER (WHERE r.level = 2), -count(*) FILTER (WHERE r.level = 3)
        FROM old_rows AS r, (VALUES (60), (3600), (86400)) AS w(width_s)
        WHERE r.level BETWEEN 0 AND 3
        GROUP BY 1, 2, 3
        ORDER BY 1, 2, 3
        ON CONFLICT (width_s, bucket, app) DO UPDATE SET
            debug = greatest(v.debug + EXCLUDED.debug, 0), info = greatest(v.info + EXCLUDED.info, 0),
            warning = greatest(v.warning + EXCLUDED.warning, 0), error = greatest(v.error + EXCLUDED.error, 0);
        -- Only where this statement removed records: the range of their times.
        DELETE FROM log_volume AS v
        USING (SELECT min(COALESCE(log_t, create_t)) AS oldest, max(COALESCE(log_t, create_t)) AS newest
               FROM old_rows) AS gone
        WHERE v.width_s IN (60, 3600, 86400) AND v.bucket > gone.oldest - interval '1 day'
          AND v.bucket <= gone.newest
          AND v.debug <= 0 AND v.info <= 0 AND v.warning <= 0 AND v.error <= 0;
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO log_volume AS v (width_s, bucket, app, debug, info, warning, error)
        SELECT w.width_s,
               date_bin(w.width_s * interval '1 second', COALESCE(r.log_t, r.create_t),
                        timestamptz '1970-01-01 00:00:00+00'),
               r.app,
               count(*) FILTER (WHERE r.level = 0), count(*) FILTER (WHERE r.level = 1),
               count(*) FILTER (WHERE r.level = 2), count(*) FILTER (WHERE r.level = 3)
        FROM new_rows AS r, (VALUES (60), (3600), (86400)) AS w(width_s)
        WHERE r.level BETWEEN 0 AND 3
        GROUP BY 1, 2, 3
        ORDER BY 1, 2, 3
        ON CONFLICT (width_s, bucket, app) DO UPDATE SET
            debug = v.debug + EXCLUDED.debug, info = v.info + EXCLUDED.info,
            warning = v.warning + EXCLUDED.warning, error = v.error + EXCLUDED.error;
    END IF;
    RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION log_volume_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    TRUNCATE log_volume;
    RETURN NULL;
END;
$$;

CREATE OR REPLACE TRIGGER log_volume_insert AFTER INSERT ON log_records
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION log_volume_follow();
CREATE OR REPLACE TRIGGER log_volume_delete AFTER DELETE ON log_records
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION log_volume_follow();
CREATE OR REPLACE TRIGGER log_volume_update AFTER UPDATE ON log_records
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION log_volume_follow();
CREATE OR REPLACE TRIGGER log_volume_truncate AFTER TRUNCATE ON log_records
    FOR EACH STATEMENT EXECUTE FUNCTION log_volume_clear();

-- An empty rollup beside stored records was just created (or never kept):
-- count what is there. Records stored while the triggers were missing or
-- disabled (a table loaded with an older schema, a restore with triggers
-- disabled) are not counted otherwise; to count everything again, run once:
--
--   BEGIN;
--   LOCK TABLE log_records IN SHARE MODE;
--   TRUNCATE log_volume;
--   INSERT INTO log_volume (width_s, bucket, app, debug, info, warning, error)
--   SELECT w.width_s,
--          date_bin(w.width_s * interval '1 second', COALESCE(log_t, create_t),
--                   timestamptz '1970-01-01 00:00:00+00'),
--          app,
--          count(*) FILTER (WHERE level = 0), count(*) FILTER (WHERE level = 1),
--          count(*) FILTER (WHERE level = 2), count(*) FILTER (WHERE level = 3)
--   FROM log_records, (VALUES (60), (3600), (86400)) AS w(width_s)
--   WHERE level BETWEEN 0 AND 3
--   GROUP BY 1, 2, 3;
--   COMMIT;
--
-- It took 20 s for ten million records on two cores, during which storing
-- waits.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM log_volume) THEN
        INSERT INTO log_volume (width_s, bucket, app, debug, info, warning, error)
        SELECT w.width_s,
               date_bin(w.width_s * interval '1 second', COALESCE(log_t, create_t),
                        timestamptz '1970-01-01 00:00:00+00'),
               app,
               count(*) FILTER (WHERE level = 0), count(*) FILTER (WHERE level = 1),
               count(*) FILTER (WHERE level = 2), count(*) FILTER (WHERE level = 3)
        FROM log_records, (VALUES (60), (3600), (86400)) AS w(width_s)
        WHERE level BETWEEN 0 AND 3
        GROUP BY 1, 2, 3;
    END IF;
END;
$$;

COMMIT;

-- Durable ingestion from a JetStream stream (nats.jetstream): which messages
-- of each stream a committed transaction stored, so that a message delivered
-- again (after a crash between the commit and its acknowledgement, or to
-- another instance) is acknowledged without storing its record twice. Per
-- stream (`log`: its name and creation time) one row per stored message
-- (first_seq = last_seq = its stream sequence) and one floor row (first_seq
-- 0) below which every message is settled; the service raises the floor to
-- the consumer's acknowledgement floor and deletes the rows under it, so the
-- table holds about the messages in flight. Only needed with nats.jetstream;
-- the service writes it, and never creates or alters it.
CREATE TABLE IF NOT EXISTS ingest_positions (
    log        text   NOT NULL,
    first_seq  bigint NOT NULL,
    last_seq   bigint NOT NULL,
    PRIMARY KEY (log, first_seq)
);
