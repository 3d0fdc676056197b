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

-- A listing reads a few pages; starting parallel workers for it costs more
-- than it saves and, with several clients on a few cores, only adds waiting.
-- Raise it for analytic queries of your own if the machine has cores to spare.
ALTER TABLE log_records SET (parallel_workers = 0);
