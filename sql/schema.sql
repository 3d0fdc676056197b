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
