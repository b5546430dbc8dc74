#!/usr/bin/env python3
"""Checks every line of a run record file against docs/run-record.schema.json.

Usage: validate_run_record.py SCHEMA RECORDS.jsonl; exit 0 when every line is a valid record
(and there is at least one), 1 otherwise, with the reasons on stderr.
"""
import json
import sys

import jsonschema


def main():
    schema_path, records_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    jsonschema.Draft202012Validator.check_schema(schema)
    with open(records_path, "rb") as f:
        lines = f.read().split(b"\n")
    records = [line for line in lines[:-1]]  # the part after the last newline is no record
    if not records:
        print("no record", file=sys.stderr)
        return 1
    bad = 0
    for number, line in enumerate(records, 1):
        record = json.loads(line.decode("utf-8"))
        for error in validator.iter_errors(record):
            bad += 1
            print(f"line {number}: {error.json_path}: {error.message}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
