#!/usr/bin/env python3
"""The include check against copies of this repository with one violation planted in each."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CHECK = HERE / "include_check.py"

# (what is planted, file, its text, the text the check must print)
PLANTS = [
    ("records use the program", "src/config/planted.cpp", '#include "app/app_state.h"\n',
     "src/config/planted.cpp:1: includes app/app_state.h from a layer above its own"),
    ("common uses the platform", "src/common/planted.h", '#pragma once\n\n#include "platform/platform.h"\n',
     "src/common/planted.h:3: includes platform/platform.h"),
    ("the link includes program data", "src/ha_client/planted.cpp", '#include "app-config/version.h"\n',
     "src/ha_client/planted.cpp:1: includes app-config/version.h"),
    ("an OS header in the link", "src/ha_client/planted.cpp", "#include <vector>\n#include <unistd.h>\n",
     "src/ha_client/planted.cpp:2: OS header <unistd.h>"),
    ("a C header in the program", "src/app/planted.cpp", "# include <locale.h>\n",
     "src/app/planted.cpp:1: OS header <locale.h>"),
    ("a Windows header in the toasts", "src/toast/planted.h", "#include <windows.h>\n",
     "src/toast/planted.h:1: OS header <windows.h>"),
    ("Qt outside the Qt shell", "src/shell/planted.cpp", "#include <QString>\n",
     "src/shell/planted.cpp:1: OS header <QString>"),
    ("a folder no layer names", "src/extra/planted.cpp", "#include <string>\n",
     "src/extra/planted.cpp: not in any layer"),
]

# Allowed: the same kinds of include where the rules permit them.
CLEAN = [
    ("the program uses the link", "src/app/planted.cpp", '#include "ha_client/ha_client.h"\n'),
    ("features use each other", "src/toast/planted.cpp", '#include "notifications/sound.h"\n'),
    ("the platform uses the OS", "src/platform/linux/planted.cpp", "#include <sys/stat.h>\n"),
    ("the Qt shell uses Qt and the OS", "src/shell/qt/planted.cpp", "#include <QString>\n#include <unistd.h>\n"),
    ("libraries anywhere", "src/common/planted.cpp", "#include <fmt/format.h>\n#include <cwctype>\n"),
]


class IncludeCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="belvarro-include-check-"))
        for part in ("src", "app-config", "docs"):
            shutil.copytree(ROOT / part, self.tmp / part)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_check(self):
        return subprocess.run([sys.executable, str(CHECK), str(self.tmp)], capture_output=True, text=True)

    def plant(self, path, text):
        target = self.tmp / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def test_the_repository_passes(self):
        r = self.run_check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_planted_violation_fails(self):
        for what, path, text, expected in PLANTS:
            with self.subTest(what):
                self.plant(path, text)
                r = self.run_check()
                (self.tmp / path).unlink()
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stdout)
                self.assertIn("1 include rule violation(s)", r.stdout)

    def test_permitted_includes_pass(self):
        for what, path, text in CLEAN:
            with self.subTest(what):
                self.plant(path, text)
                r = self.run_check()
                (self.tmp / path).unlink()
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_the_order_is_read_from_the_architecture_document(self):
        # Move the records row above the program row: the program's use of the records is then upward.
        doc = self.tmp / "docs/architecture.md"
        lines = doc.read_text().splitlines(keepends=True)
        records = next(i for i, l in enumerate(lines) if l.startswith("| records |"))
        program = next(i for i, l in enumerate(lines) if l.startswith("| program |"))
        lines.insert(program, lines.pop(records))
        doc.write_text("".join(lines))
        r = self.run_check()
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertRegex(r.stdout, r"src/app/\S+: includes (config|settings|notifications_config|window_state)/")


if __name__ == "__main__":
    unittest.main()
