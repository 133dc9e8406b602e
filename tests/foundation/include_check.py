#!/usr/bin/env python3
"""Checks the include rules of docs/architecture.md over src/ and app-config/.

- A file includes nothing from a layer above its own (the order of the Layers table, top first;
  folders of one layer may include each other).
- Only src/platform/ and src/shell/qt/ include operating-system or Qt headers: any angle-bracket
  include that is neither the C++ standard library nor one of the program's libraries counts as one.

Usage: include_check.py [ROOT]   (ROOT defaults to the repository this file is in)
Prints one line per violation and exits 1 when there is any.
"""

import pathlib
import re
import sys

# Where OS (and Qt) headers belong.
OS_FOLDERS = ("src/platform/", "src/shell/qt/")

CXX_STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque
exception execution expected filesystem format forward_list fstream functional future
initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map
memory memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
stop_token streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())

# The libraries of the dependency table, by the first part of their include path.
LIBRARIES = ("asio/", "asio.hpp", "fmt/", "spdlog/", "nlohmann/", "toml++/", "mosquitto.h",
             "SDL.h", "SDL_mixer.h", "sndfile.h", "sodium.h", "sodium/", "curl/", "brotli/",
             "archive.h", "archive_entry.h", "gtest/", "gmock/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_table(root):
    """The layers' folder prefixes with their rank, 0 at the top."""
    text = (root / "docs/architecture.md").read_text(encoding="utf-8")
    section = text.split("## Layers", 1)[1].split("\n## ", 1)[0]
    prefixes = {}
    rank = 0
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or cells[0] in ("layer", "") or set(cells[0]) <= set("-"):
            continue
        for name in re.findall(r"`([^`]+)`", cells[1]):
            if name.startswith(("src/", "app-config/")):
                prefixes[name] = rank
        rank += 1
    if not prefixes:
        sys.exit("no layer table found in docs/architecture.md")
    return prefixes


def layer_of(path, prefixes):
    best = None
    for prefix in prefixes:
        if (path == prefix or (prefix.endswith("/") and path.startswith(prefix))) and (
                best is None or len(prefix) > len(best)):
            best = prefix
    return best


def is_allowed_system_header(name):
    return name in CXX_STANDARD or name.startswith(LIBRARIES)


def violations(root):
    prefixes = layer_table(root)
    found = []
    files = sorted(p for d in ("src", "app-config") for p in (root / d).rglob("*")
                   if p.suffix in (".h", ".hpp", ".cpp", ".in") and p.is_file())
    for file in files:
        rel = file.relative_to(root).as_posix()
        own = layer_of(rel, prefixes)
        if own is None:
            found.append(f"{rel}: not in any layer of docs/architecture.md")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            where = f"{rel}:{number}"
            if kind == "<":
                if not is_allowed_system_header(name) and not rel.startswith(OS_FOLDERS):
                    found.append(f"{where}: OS header <{name}> outside src/platform and src/shell/qt")
                continue
            target = name if name.startswith("app-config/") else f"src/{name}"
            theirs = layer_of(target, prefixes)
            if theirs is None or prefixes[theirs] >= prefixes[own]:
                continue
            found.append(f"{where}: includes {name} from a layer above its own "
                         f"({theirs} over {own})")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
    found = violations(root.resolve())
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include rule violation(s)")
        return 1
    print("include rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
