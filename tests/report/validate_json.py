#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Validates each JSON document named against the schema: validate_json.py SCHEMA DOCUMENT...
# Exits 77 when the jsonschema module is missing, 1 with the first error of a document that fails.
import json
import sys

try:
    import jsonschema
except ImportError:
    print("the jsonschema module is missing (python3-jsonschema)")
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
validator = jsonschema.Draft202012Validator(schema)
validator.check_schema(schema)
failed = 0
for name in sys.argv[2:]:
    with open(name, encoding="utf-8") as f:
        document = json.load(f)
    for error in validator.iter_errors(document):
        print(f"{name}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
        failed = 1
sys.exit(failed)
