-- The team's table of every machine's event lines, in PostgreSQL on the
-- central. Each machine's rsyslog (client.conf) logs in over TLS with its
-- own certificate as the role of the same name; the certificate's name is
-- the machine's identity, and the database writes it into every row from
-- the session, so a machine cannot store anything under another's name.
--
--   psql -d quorvane -f schema.sql
--   psql -d quorvane -c 'CREATE ROLE "alice.team.example" LOGIN IN ROLE quorvane_machine'
-- (one role per machine, named as its certificate; see README.md).
--
-- The line is kept as the shim wrote it (without its final line feed); the
-- jsonb copy is for queries. The key is the SHA-256 of the line: the path
-- from the machines delivers at least once, so a line may arrive twice, and
-- the second copy is dropped by ON CONFLICT DO NOTHING in the insert
-- client.conf makes.

-- Every machine's role is a member of this one, which may add lines and
-- nothing else: not choose the machine, not read anyone's events.
DO $$
BEGIN
  CREATE ROLE quorvane_machine NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
  NULL;
END
$$;

-- A standby central's replication role (from team-certs replica NAME) is a
-- member of this one, for pg_hba.conf's replication line, and of no other:
--   CREATE ROLE "replica-b.team.example" LOGIN REPLICATION IN ROLE quorvane_replica
-- It may stream the cluster's WAL and nothing else; pg_hba.conf lets it
-- into no database, and a machine's role, lacking REPLICATION, cannot
-- stream.
DO $$
BEGIN
  CREATE ROLE quorvane_replica NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
  NULL;
END
$$;

-- The bytes of the line (the database's encoding is UTF8, as the lines are).
CREATE OR REPLACE FUNCTION quorvane_line_sha256(line text) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN sha256(convert_to(line, 'UTF8'));

CREATE TABLE IF NOT EXISTS quorvane_events (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  machine     text NOT NULL DEFAULT session_user,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  line        text NOT NULL,
  event       jsonb,
  line_sha256 bytea GENERATED ALWAYS AS (quorvane_line_sha256(line)) STORED,
  CONSTRAINT quorvane_events_line_once UNIQUE (line_sha256)
);

-- Lines that are not whole JSON texts: cut by a writer or on the way, or
-- holding a raw control character (client.conf turns those into a
-- backslash escape JSON refuses). The shim never writes one; a broken or
-- hostile writer on a machine may. Kept here, with the machine, rather
-- than stored as events.
CREATE TABLE IF NOT EXISTS quorvane_quarantine (
  machine     text NOT NULL DEFAULT session_user,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  reason      text NOT NULL,
  line        text NOT NULL,
  line_sha256 bytea GENERATED ALWAYS AS (quorvane_line_sha256(line)) STORED,
  CONSTRAINT quorvane_quarantine_line_once UNIQUE (line_sha256)
);

-- Every row's machine is the session's role, whatever the insert says, and
-- its jsonb copy is made here. jsonb refuses a few lines that are valid
-- JSON (a string holding \u0000): such a line is still an event, stored
-- with no jsonb copy rather than held back and retried for ever. A line
-- that is not JSON at all goes to the quarantine.
CREATE OR REPLACE FUNCTION quorvane_events_admit() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public AS $$
BEGIN
  NEW.machine := session_user;
  BEGIN
    NEW.event := NEW.line::jsonb;
    RETURN NEW;
  EXCEPTION WHEN others THEN
    NEW.event := NULL;
  END;
  BEGIN
    PERFORM NEW.line::json;
    RETURN NEW;
  EXCEPTION WHEN others THEN
    INSERT INTO quorvane_quarantine (machine, reason, line)
    VALUES (session_user, 'not a whole JSON text', NEW.line)
    ON CONFLICT (line_sha256) DO NOTHING;
    RETURN NULL;
  END;
END
$$;

CREATE OR REPLACE TRIGGER quorvane_events_admit BEFORE INSERT ON quorvane_events
  FOR EACH ROW EXECUTE FUNCTION quorvane_events_admit();

-- A line the machine's rsyslog found not to be UTF-8 arrives with its bad
-- bytes replaced, here; it never reaches the events table.
CREATE OR REPLACE FUNCTION quorvane_quarantine_admit() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public AS $$
BEGIN
  NEW.machine := session_user;
  RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER quorvane_quarantine_admit BEFORE INSERT ON quorvane_quarantine
  FOR EACH ROW EXECUTE FUNCTION quorvane_quarantine_admit();

-- A machine adds the line alone; ON CONFLICT reads the key.
REVOKE ALL ON quorvane_events, quorvane_quarantine FROM PUBLIC;
GRANT INSERT (line), SELECT (line_sha256) ON quorvane_events TO quorvane_machine;
GRANT INSERT (reason, line), SELECT (line_sha256) ON quorvane_quarantine TO quorvane_machine;

CREATE INDEX IF NOT EXISTS quorvane_events_session
  ON quorvane_events ((event ->> 'session_id'), ((event ->> '_shim_ts_ms')::numeric));
CREATE INDEX IF NOT EXISTS quorvane_events_machine_time
  ON quorvane_events (machine, received_at);

-- Keeping N days: quorvane_forget deletes older rows in batches of its
-- own transactions, by the index below, so that inserts go on meanwhile
-- (a batch locks only the rows it deletes). Run it daily, for example:
--   psql -d quorvane -c "CALL quorvane_forget('30 days')"
-- A line older than that which some machine sends again is stored again.
CREATE INDEX IF NOT EXISTS quorvane_events_received
  ON quorvane_events (received_at);
CREATE INDEX IF NOT EXISTS quorvane_quarantine_received
  ON quorvane_quarantine (received_at);

-- The cutoff of the latest quorvane_forget: what was received before it is
-- gone. A machine's logrotate check (quorvane-store --stored) asks for it
-- before a turn moves a file out of what rsyslog follows: a file last
-- written before it holds nothing the table would still keep.
CREATE TABLE IF NOT EXISTS quorvane_forgotten (
  one    boolean PRIMARY KEY DEFAULT true CHECK (one),
  before timestamptz NOT NULL
);
CREATE OR REPLACE FUNCTION quorvane_forgotten_before() RETURNS timestamptz
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, public
RETURN (SELECT before FROM public.quorvane_forgotten);
REVOKE ALL ON quorvane_forgotten FROM PUBLIC;
REVOKE ALL ON FUNCTION quorvane_forgotten_before() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION quorvane_forgotten_before() TO quorvane_machine;

-- (No SET clause: a procedure with one cannot commit.)
CREATE OR REPLACE PROCEDURE quorvane_forget(keep interval, batch integer DEFAULT 10000)
LANGUAGE plpgsql AS $$
DECLARE
  cutoff timestamptz := pg_catalog.clock_timestamp() - keep;
  deleted bigint;
BEGIN
  LOOP
    DELETE FROM public.quorvane_events WHERE id IN (
      SELECT id FROM public.quorvane_events WHERE received_at < cutoff ORDER BY received_at LIMIT batch);
    GET DIAGNOSTICS deleted = ROW_COUNT;
    COMMIT;
    EXIT WHEN deleted < batch;
  END LOOP;
  DELETE FROM public.quorvane_quarantine WHERE received_at < cutoff;
  INSERT INTO public.quorvane_forgotten (before) VALUES (cutoff)
    ON CONFLICT (one) DO UPDATE SET before = greatest(public.quorvane_forgotten.before, EXCLUDED.before);
  COMMIT;
END
$$;
