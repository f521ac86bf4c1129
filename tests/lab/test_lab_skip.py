"""Lab tests that cannot run show as skipped, never as passed: every test that
needs the lab's root (its name ends in "labtest", and the demo) carries the
skip code, and the lab's own test program run by a user who is not root is
reported as skipped by ctest."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KYVEL_BINARY_DIR", "")
SKIP_CODE = 77
NOBODY = 65534


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


@unittest.skipUnless(BIN, "KYVEL_BINARY_DIR is not set")
class LabSkip(unittest.TestCase):
    def test_every_lab_test_has_the_skip_code(self):
        out = subprocess.run(["ctest", "--test-dir", BIN, "--show-only=json-v1"], capture_output=True,
                             check=True).stdout
        lab = [t for t in json.loads(out)["tests"]
               if "lab" in props(t).get("LABELS", []) and (t["name"].endswith("labtest") or
                                                           t["name"].startswith("demo_"))]
        self.assertGreater(len(lab), 5)
        for t in lab:
            self.assertEqual(props(t).get("SKIP_RETURN_CODE"), SKIP_CODE, t["name"])

    def test_run_by_a_user_it_shows_as_skipped(self):
        # ctest writes its logs beside the test file: a copy in a folder of
        # the user's own, naming the built program and its properties.
        work = tempfile.mkdtemp(prefix="lab-skip-")
        self.addCleanup(shutil.rmtree, work)
        shutil.copy(os.path.join(BIN, "tests", "lab", "CTestTestfile.cmake"), work)
        cmd = ["ctest", "--test-dir", work, "-R", "^lab_lab_labtest$", "-V"]
        if os.geteuid() == 0:
            os.chown(work, NOBODY, NOBODY)
            cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=work, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"lab_lab_labtest \.+\s*\*+Skipped", r.stdout)
        self.assertIn("SKIPPED: the lab needs root", r.stdout)
        self.assertNotRegex(r.stdout, r"lab_lab_labtest \.+\s*Passed")


if __name__ == "__main__":
    unittest.main()
