"""A small tree of its own for each test of a rule check: the test writes the
few files the rule reads, plants a violation and runs the check on it."""
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKS = pathlib.Path(__file__).resolve().parents[1]
PLACE = re.compile(r"^(\S+:\d+): ")


class TreeCase(unittest.TestCase):
    check = ""  # the check's file name in scripts/checks

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self._folder.name)

    def tearDown(self):
        self._folder.cleanup()

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))

    def run_check(self):
        done = subprocess.run([sys.executable, str(CHECKS / self.check), str(self.root)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout + done.stderr

    def assert_passes(self):
        status, output = self.run_check()
        self.assertEqual(status, 0, output)

    def assert_reports(self, *places):
        """Fails unless the check fails and reports exactly these file:line places."""
        status, output = self.run_check()
        self.assertEqual(status, 1, output)
        reported = [found.group(1) for found in map(PLACE.match, output.splitlines()) if found]
        self.assertEqual(sorted(reported), sorted(places), output)
