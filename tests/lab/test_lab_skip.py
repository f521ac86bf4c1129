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
LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab.py")
AS_NOBODY = ["/usr/bin/setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def reaching(keeps, argv):
    """argv where the kept folders, the sources and the build can be reached
    (root may have cloned the project into a folder only root may enter)."""
    return ["/usr/bin/python3", LAB, "reach"] + [a for k in keeps + [BIN] for a in ("--keep", k)] + ["--"] + argv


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
            cmd = reaching([work], AS_NOBODY + [shutil.which("ctest")] + cmd[1:])
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=work, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"lab_lab_labtest \.+\s*\*+Skipped", r.stdout)
        self.assertIn("SKIPPED: the lab needs root", r.stdout)
        self.assertNotRegex(r.stdout, r"lab_lab_labtest \.+\s*Passed")


    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_reach_lets_a_user_through_closed_folders_only_inside(self):
        base = tempfile.mkdtemp(prefix="reach-", dir=BIN)
        self.addCleanup(shutil.rmtree, base)
        tree = os.path.join(base, "closed", "tree")
        os.makedirs(tree)
        os.chmod(base, 0o700)
        os.chmod(os.path.dirname(tree), 0o700)
        script = os.path.join(tree, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho reached\n")
        os.chmod(script, 0o755)
        plain = subprocess.run(AS_NOBODY + [script], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(plain.returncode, 0, "the fixture's folders must be closed")
        r = subprocess.run(reaching([tree], AS_NOBODY + [script]), capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "reached\n"), r.stderr)
        for d in (base, os.path.dirname(tree)):
            self.assertEqual(os.stat(d).st_mode & 0o7777, 0o700, d)


if __name__ == "__main__":
    unittest.main()
