-- Line database, schema version 1: stations, runs, boards and items, each run's record kept
-- whole, and the first-pass yield per station and day.
-- Applied by `nvl-linedb schema` in one transaction; docs/line-database.md.

CREATE SCHEMA IF NOT EXISTS linedb;

CREATE TABLE linedb.schema_version (
  version integer PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE linedb.stations (
  station text PRIMARY KEY,
  first_seen timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE linedb.runs (
  run_id text PRIMARY KEY,
  station text NOT NULL REFERENCES linedb.stations,
  host_name text NOT NULL,
  tool_version text NOT NULL,
  page text NOT NULL,
  started_at timestamptz NOT NULL,
  ended_at timestamptz NOT NULL,
  day date NOT NULL,  -- the UTC day the run started
  exit_code integer NOT NULL,
  firmware_file text,
  firmware_sha256 text,
  record jsonb NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX runs_day ON linedb.runs (day);
CREATE INDEX runs_station_day ON linedb.runs (station, day);

CREATE TABLE linedb.boards (
  run_id text NOT NULL REFERENCES linedb.runs ON DELETE CASCADE,
  position smallint NOT NULL,
  location text NOT NULL,
  serial_number text,
  version_before text,
  version_after text,
  flash_part text,
  -- Every item of the run ran on the board and passed.
  passed boolean NOT NULL,
  PRIMARY KEY (run_id, position)
);
CREATE INDEX boards_serial_number ON linedb.boards (serial_number);
CREATE INDEX boards_location ON linedb.boards (location);

CREATE TABLE linedb.items (
  run_id text NOT NULL,
  position smallint NOT NULL,
  seq smallint NOT NULL,
  name text NOT NULL,
  result text NOT NULL,
  code integer NOT NULL,
  duration_ms bigint NOT NULL,
  PRIMARY KEY (run_id, position, seq),
  FOREIGN KEY (run_id, position) REFERENCES linedb.boards ON DELETE CASCADE
);

-- Stores a batch of {"station": ..., "record": {...}}: each run once by run_id.  A run already
-- stored is skipped whole, so a batch sent again after a lost answer duplicates nothing.
-- Returns the number of runs stored by this call.  It runs with its owner's rights: a station's
-- role needs only USAGE on the schema and EXECUTE on this function (docs/line-database.md).
CREATE FUNCTION linedb.ingest(batch jsonb) RETURNS integer LANGUAGE plpgsql
  SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  entry jsonb;
  rec jsonb;
  stored integer := 0;
BEGIN
  FOR entry IN SELECT value FROM jsonb_array_elements(batch) LOOP
    rec := entry->'record';
    INSERT INTO linedb.stations(station) VALUES (entry->>'station') ON CONFLICT DO NOTHING;
    INSERT INTO linedb.runs(run_id, station, host_name, tool_version, page, started_at, ended_at,
                            day, exit_code, firmware_file, firmware_sha256, record)
    VALUES (rec->>'run_id', entry->>'station', rec->'station'->>'host_name', rec->>'tool_version',
            rec->>'page', (rec->>'start')::timestamptz, (rec->>'end')::timestamptz,
            ((rec->>'start')::timestamptz AT TIME ZONE 'UTC')::date, (rec->>'exit_code')::integer,
            rec->'settings'->'firmware'->>'file', rec->'settings'->'firmware'->>'sha256', rec)
    ON CONFLICT (run_id) DO NOTHING;
    CONTINUE WHEN NOT FOUND;
    stored := stored + 1;
    INSERT INTO linedb.boards(run_id, position, location, serial_number, version_before,
                              version_after, flash_part, passed)
    SELECT rec->>'run_id', (b->>'position')::smallint, b->>'location', b->>'serial_number',
           b->'before'->>'version', b->'after'->>'version', b->>'flash_part',
           jsonb_array_length(b->'items') > 0
             AND jsonb_array_length(b->'items') = jsonb_array_length(rec->'items')
             AND NOT jsonb_path_exists(b->'items', '$[*] ? (@.result != "pass")')
    FROM jsonb_array_elements(rec->'boards') AS b;
    INSERT INTO linedb.items(run_id, position, seq, name, result, code, duration_ms)
    SELECT rec->>'run_id', (b->>'position')::smallint, i.seq::smallint, i.item->>'name',
           i.item->>'result', (i.item->>'code')::integer, (i.item->>'duration_ms')::bigint
    FROM jsonb_array_elements(rec->'boards') AS b,
         jsonb_array_elements(b->'items') WITH ORDINALITY AS i(item, seq);
  END LOOP;
  RETURN stored;
END $$;

REVOKE ALL ON FUNCTION linedb.ingest(jsonb) FROM PUBLIC;

-- Each board's runs in order: a board is its serial number and host position when the run
-- scanned one; a board without a serial number cannot be recognised again, so each of its runs
-- is a first attempt.
CREATE VIEW linedb.board_attempts AS
SELECT r.station, r.day, r.started_at, r.run_id, b.position, b.location, b.serial_number,
       b.passed, r.record->'settings'->>'expected_version' AS firmware_version,
       row_number() OVER (PARTITION BY coalesce(b.serial_number, r.run_id), b.position
                          ORDER BY r.started_at, r.run_id) AS attempt
FROM linedb.boards b JOIN linedb.runs r USING (run_id);

-- Percentages are cut, not rounded, to one decimal: 1999 of 2000 reads 99.9, never 100.0.
CREATE VIEW linedb.first_pass_yield_by_station_day AS
SELECT station, day,
       count(*) FILTER (WHERE attempt = 1) AS boards,
       count(*) FILTER (WHERE attempt = 1 AND passed) AS first_pass,
       trunc(100.0 * count(*) FILTER (WHERE attempt = 1 AND passed)
             / nullif(count(*) FILTER (WHERE attempt = 1), 0), 1) AS first_pass_yield_pct,
       count(*) AS board_runs
FROM linedb.board_attempts
GROUP BY station, day;

INSERT INTO linedb.schema_version(version) VALUES (1);
