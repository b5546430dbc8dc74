-- Line database, schema version 2: the firmware version a run expected becomes a column of its
-- own (filled in from the records kept whole), with the yield per firmware version, the
-- failure Pareto and the serial-number history.

ALTER TABLE linedb.runs ADD COLUMN firmware_version text;
UPDATE linedb.runs SET firmware_version = record->'settings'->>'expected_version';
CREATE INDEX runs_firmware_version ON linedb.runs (firmware_version);

CREATE OR REPLACE FUNCTION linedb.ingest(batch jsonb) RETURNS integer LANGUAGE plpgsql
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
                            day, exit_code, firmware_file, firmware_sha256, firmware_version,
                            record)
    VALUES (rec->>'run_id', entry->>'station', rec->'station'->>'host_name', rec->>'tool_version',
            rec->>'page', (rec->>'start')::timestamptz, (rec->>'end')::timestamptz,
            ((rec->>'start')::timestamptz AT TIME ZONE 'UTC')::date, (rec->>'exit_code')::integer,
            rec->'settings'->'firmware'->>'file', rec->'settings'->'firmware'->>'sha256',
            rec->'settings'->>'expected_version', rec)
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

CREATE VIEW linedb.first_pass_yield_by_firmware AS
SELECT coalesce(r.firmware_version, '(none)') AS firmware_version,
       count(*) FILTER (WHERE a.attempt = 1) AS boards,
       count(*) FILTER (WHERE a.attempt = 1 AND a.passed) AS first_pass,
       trunc(100.0 * count(*) FILTER (WHERE a.attempt = 1 AND a.passed)
             / nullif(count(*) FILTER (WHERE a.attempt = 1), 0), 1) AS first_pass_yield_pct
FROM linedb.board_attempts a JOIN linedb.runs r USING (run_id)
GROUP BY 1;

-- Failures per item and code, most frequent first, with each one's share and the running share.
CREATE VIEW linedb.failure_pareto AS
SELECT item, code, failures,
       trunc(100.0 * failures / sum(failures) OVER (), 1) AS share_pct,
       trunc(100.0 * sum(failures) OVER (ORDER BY failures DESC, item, code)
             / sum(failures) OVER (), 1) AS cumulative_pct
FROM (SELECT name AS item, code, count(*) AS failures
      FROM linedb.items WHERE result <> 'pass' GROUP BY name, code) f
ORDER BY failures DESC, item, code;

CREATE VIEW linedb.serial_history AS
SELECT b.serial_number, r.started_at, r.station, r.run_id, b.position, b.location,
       b.version_before, b.version_after, b.passed,
       (SELECT string_agg(i.name || ' ' || i.code, ', ' ORDER BY i.seq) FROM linedb.items i
        WHERE i.run_id = b.run_id AND i.position = b.position AND i.result <> 'pass')
         AS failed_items
FROM linedb.boards b JOIN linedb.runs r USING (run_id)
WHERE b.serial_number IS NOT NULL;

INSERT INTO linedb.schema_version(version) VALUES (2);
