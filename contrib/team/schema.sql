-- The central's table of every machine's event lines. The line is kept as
-- the shim wrote it (without its final line feed); the jsonb copy is for
-- queries. The key is the SHA-256 of the line: the path from the machines
-- delivers at least once, so a line may arrive twice, and the second copy
-- is dropped by ON CONFLICT DO NOTHING in the insert central.conf makes.
--
--   psql -d quorvane -f schema.sql
--   psql -d quorvane -c 'GRANT INSERT, SELECT (line_sha256) ON quorvane_events TO rsyslog'
-- (the role the central's rsyslog logs in as: ON CONFLICT reads the key,
-- and nothing else is needed).

-- jsonb refuses a few lines that are valid JSON (a string holding \u0000):
-- such a line is still stored, with no jsonb copy, rather than held back
-- and retried for ever.
CREATE OR REPLACE FUNCTION quorvane_line_json(line text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
BEGIN
  RETURN line::jsonb;
EXCEPTION WHEN others THEN
  RETURN NULL;
END
$$;

-- The bytes of the line (the database's encoding is UTF8, as the lines are).
CREATE OR REPLACE FUNCTION quorvane_line_sha256(line text) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN sha256(convert_to(line, 'UTF8'));

CREATE TABLE IF NOT EXISTS quorvane_events (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  machine     text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  line        text NOT NULL,
  event       jsonb GENERATED ALWAYS AS (quorvane_line_json(line)) STORED,
  line_sha256 bytea GENERATED ALWAYS AS (quorvane_line_sha256(line)) STORED,
  CONSTRAINT quorvane_events_line_once UNIQUE (line_sha256)
);

CREATE INDEX IF NOT EXISTS quorvane_events_session
  ON quorvane_events ((event ->> 'session_id'), ((event ->> '_shim_ts_ms')::numeric));
CREATE INDEX IF NOT EXISTS quorvane_events_machine_time
  ON quorvane_events (machine, received_at);
