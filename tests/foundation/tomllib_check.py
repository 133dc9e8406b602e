"""Reads every TOML file that foundation_toml_dump wrote with Python's own TOML reader and compares
it with the JSON form it must hold (absent optional texts are null in JSON, missing in TOML)."""

import json
import math
import pathlib
import subprocess
import sys
import tempfile
import tomllib


def without_nulls(value):
    if isinstance(value, dict):
        return {k: without_nulls(v) for k, v in value.items() if v is not None}
    return value


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def main():
    tool = sys.argv[1]
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([tool, tmp], check=True)
        for case in sorted(pathlib.Path(tmp).iterdir()):
            tomls = [p for p in case.glob("*.toml")]
            if len(tomls) != 1:
                print(f"{case.name}: expected one TOML file, found {tomls}")
                failures += 1
                continue
            raw = tomls[0].read_bytes()
            try:
                data = tomllib.loads(raw.decode("utf-8"))
            except Exception as e:  # noqa: BLE001 - any reader failure is the finding
                print(f"{case.name}: tomllib refused the file: {e}\n{raw!r}")
                failures += 1
                continue
            expected = without_nulls(json.loads((case / "expected.json").read_text("utf-8")))
            if not same(data, expected):
                print(f"{case.name}: read back differently\n  toml: {data!r}\n  want: {expected!r}")
                failures += 1
            if not raw.endswith(b"\n"):
                print(f"{case.name}: last line has no line break")
                failures += 1
            checked += 1
    print(f"{checked} files checked, {failures} failures")
    if checked == 0:
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
