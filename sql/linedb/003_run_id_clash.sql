-- Line database, schema version 3: a run_id the line already holds for another run is refused,
-- never dropped in silence.  Run ids are made by each station alone (its clock, process id and
-- a counter), so two stations can make the same one; before this version the second run was
-- taken as "already stored" and left its station's outbox without reaching the tables.
--
-- The storing function of version 2 is kept as it was under a new name, and `ingest` checks what
-- the tables hold for the batch once it has been handed over.  The same run sent again (a forwarder that died before its
-- delete) is still taken as stored.

ALTER FUNCTION linedb.ingest(jsonb) RENAME TO ingest_records;

CREATE FUNCTION linedb.ingest(batch jsonb) RETURNS integer LANGUAGE plpgsql
  SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  clash record;
  stored integer;
BEGIN
  stored := linedb.ingest_records(batch);
  -- Looked at after the inserts: an insert of the same run_id by another station's transaction
  -- going at the same time has been waited for by then, and the rows read are committed ones or
  -- this batch's own.  A clash undoes the whole batch.
  SELECT e->'record'->>'run_id' AS run_id, r.station AS stored_station,
         e->>'station' AS station
    INTO clash
    FROM jsonb_array_elements(batch) AS e
    JOIN linedb.runs r ON r.run_id = e->'record'->>'run_id'
   WHERE r.station IS DISTINCT FROM e->>'station' OR r.record IS DISTINCT FROM e->'record'
   LIMIT 1;
  IF FOUND THEN
    RAISE unique_violation USING
      MESSAGE = format('run_id %s of station %s is already stored for another run (station %s)',
                       clash.run_id, clash.station, clash.stored_station);
  END IF;
  RETURN stored;
END $$;

REVOKE ALL ON FUNCTION linedb.ingest(jsonb) FROM PUBLIC;

-- The roles that could ingest keep that right, on the new function only.
DO $$
DECLARE
  g record;
BEGIN
  FOR g IN SELECT a.grantee::regrole::text AS role
             FROM pg_proc p, aclexplode(p.proacl) a
            WHERE p.oid = 'linedb.ingest_records(jsonb)'::regprocedure
              AND a.privilege_type = 'EXECUTE' AND a.grantee <> p.proowner AND a.grantee <> 0
  LOOP
    EXECUTE format('GRANT EXECUTE ON FUNCTION linedb.ingest(jsonb) TO %s', g.role);
    EXECUTE format('REVOKE EXECUTE ON FUNCTION linedb.ingest_records(jsonb) FROM %s', g.role);
  END LOOP;
END $$;

INSERT INTO linedb.schema_version(version) VALUES (3);
