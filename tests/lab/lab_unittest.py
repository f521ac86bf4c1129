"""Runs a lab test written with unittest (module names as arguments, from the
working folder): without root the lab cannot be built, so it says so and ends
with the code ctest counts as skipped."""
import os
import sys
import unittest

SKIP_CODE = 77

if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIPPED: the lab needs root")
        sys.exit(SKIP_CODE)
    sys.path.insert(0, os.getcwd())
    unittest.main(module=None, argv=[sys.argv[0], "-v"] + sys.argv[1:])
