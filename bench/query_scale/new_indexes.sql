-- The indexes measured beside the schema's own, one statement per line. Each
-- is built after the fill unless the schema already makes an index of that
-- name, in which case the schema's definition is the one built.
CREATE INDEX log_records_app_time_idx ON log_records (app, (COALESCE(log_t, create_t)) DESC, id DESC);
CREATE INDEX log_records_msg_trgm_idx ON log_records USING gin (msg gin_trgm_ops);
CREATE INDEX log_records_metadata_idx ON log_records USING gin (metadata jsonb_path_ops);
