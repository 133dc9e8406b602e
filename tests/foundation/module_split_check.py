#!/usr/bin/env python3
"""Checks the program's two files: the executable and its interface module.

  module_split_check.py EXECUTABLE MODULE

- The executable needs no Qt library: it starts the MQTT link before the web engine is loaded.
- The module defines none of the executable's own symbols: each library of ours is in the
  process once (two copies would mean two log facades, two run times, two sets of globals).
- Every symbol of ours that the module leaves undefined is one the executable exports, so the
  module loads (the executable takes its libraries whole for this).
"""
import subprocess
import sys

# Markers every linked file defines.
LINKER_SYMBOLS = {"__bss_start", "_edata", "_end", "_init", "_fini"}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def dynamic_symbols(path, *flags):
    symbols = {}
    for line in run("nm", "-D", *flags, path).splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols[parts[-1]] = parts[-2]
    return symbols


def main():
    exe, module = sys.argv[1], sys.argv[2]
    problems = []

    needed = [line.split("[", 1)[1].rstrip("]") for line in run("readelf", "-d", exe).splitlines()
              if "(NEEDED)" in line]
    problems += [f"the executable needs {lib}" for lib in needed if lib.startswith("libQt")]

    exported = dynamic_symbols(exe, "--defined-only")
    defined = dynamic_symbols(module, "--defined-only")
    # Strong definitions in both: text, data, read-only data, zeroed data (weak and unique ones
    # are merged by the loader).
    strong = set("TDRB")
    twice = sorted(s for s, kind in defined.items()
                   if kind in strong and exported.get(s) in strong and s not in LINKER_SYMBOLS)
    problems += [f"both define {s}" for s in twice[:20]]

    undefined = dynamic_symbols(module, "--undefined-only")
    missing = sorted(s for s in undefined if "8belvarro" in s and s not in exported)
    problems += [f"the module needs {s}, which the executable does not export" for s in missing[:20]]

    for p in problems:
        print(p)
    print(f"{len(needed)} libraries needed by the executable, {len(exported)} symbols exported, "
          f"{len(undefined)} left to them by the module")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
