#!/usr/bin/env python3
"""Checks the project's own code against the naming scheme in .clang-tidy.

    scripts/check-names.py [--all] [-j N] BUILD-DIR

Runs clang-tidy on the source files of src/ and tests/ listed in
BUILD-DIR/compile_commands.json (a clang build, so that the flags read as
clang's), skipping those known to pass. Exits 1 and prints clang-tidy's
findings when a name breaks the scheme.

A file passes for a key made of what its names can depend on:
  - its own text and the text of every project header it includes, directly
    or not: the check reports only names declared in src/ and tests/ and
    judges a name by its declaration, so what the other headers hold can
    change a verdict only through what they declare for the project's code
    to build on (a library's base class whose method a class overrides);
    those come with the packages, and --all checks again after an upgrade;
  - the flags that change what the preprocessor sees (-D, -U, -I, -std, ...),
    with the checkout's path written as "@" (warnings and code generation
    options change no name);
  - .clang-tidy and clang-tidy's version (not the "Host CPU" line it also
    prints: the same release gives the same verdicts on any processor, and
    a key that changed with the machine would check everything again).
Keys that passed are kept in ~/.cache/crm-names (CRM_NAMES_CACHE says
otherwise) and in scripts/names-passed.txt, which this script rewrites with
the current keys of the files that pass and which is committed, so that a
fresh clone checks only the files whose text changed since the last commit
that ran the check. --all checks every file, whatever the keys say.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TIDY = os.environ.get("CLANG_TIDY", "clang-tidy-14")
ROOT = Path(__file__).resolve().parent.parent
PROJECT_DIRS = ("src/", "tests/")
SEED = ROOT / "scripts" / "names-passed.txt"
SEED_HEADER = """\
# Keys of the files that passed scripts/check-names.py (key, then the file).
# The script rewrites this file; commit it with the code so that a fresh
# clone does not check again what passed here.
"""
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)
# Flags that change what the preprocessor sees; the value may follow as the
# next argument.
PREPROCESSOR_FLAGS = ("-D", "-U", "-I", "-isystem", "-iquote", "-idirafter", "-include", "-std=", "-x")


def entries(build_dir):
    with open(build_dir / "compile_commands.json", encoding="utf-8") as f:
        listed = json.load(f)
    seen = set()
    for entry in listed:
        path = Path(entry["directory"], entry["file"]).resolve()
        try:
            rel = path.relative_to(ROOT).as_posix()
        except ValueError:
            continue
        if rel.startswith(PROJECT_DIRS) and rel not in seen:
            seen.add(rel)
            yield rel, entry


def preprocessor_flags(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    take_next = False
    for arg in args[1:]:
        if take_next:
            out.append(arg)
            take_next = False
        elif arg in PREPROCESSOR_FLAGS:
            out.append(arg)
            take_next = True
        elif arg.startswith(PREPROCESSOR_FLAGS):
            out.append(arg)
    return out


def project_include_dirs(entry, flags):
    dirs = []
    for i, arg in enumerate(flags):
        if arg in ("-I", "-iquote") and i + 1 < len(flags):
            value = flags[i + 1]
        elif arg.startswith("-I") and len(arg) > 2:
            value = arg[2:]
        else:
            continue
        path = Path(entry["directory"], value).resolve()
        if path == ROOT or ROOT in path.parents:
            dirs.append(path)
    return dirs


class Closure:
    """The project headers a file includes, directly or not, found the way
    the compiler looks for them (the includer's folder first for quoted
    names, then the -I folders inside the checkout). Any #include line
    counts, even one that a condition leaves out: a key may change for
    nothing, but never stays when it should change."""

    def __init__(self):
        self.texts = {}

    def text(self, path):
        if path not in self.texts:
            self.texts[path] = path.read_bytes()
        return self.texts[path]

    def files(self, source, include_dirs):
        found = []
        seen = {source}
        todo = [source]
        while todo:
            current = todo.pop()
            found.append(current)
            for kind, name in INCLUDE.findall(self.text(current)):
                name = name.decode()
                candidates = ([current.parent] if kind == b'"' else []) + include_dirs
                for base in candidates:
                    path = (base / name).resolve()
                    if path.is_file():
                        if path not in seen and ROOT in path.parents:
                            seen.add(path)
                            todo.append(path)
                        break
        return sorted(found)


def fingerprint(rel, entry, closure, fixed):
    flags = preprocessor_flags(entry)
    files = closure.files(ROOT / rel, project_include_dirs(entry, flags))
    root = str(ROOT)
    h = hashlib.sha256(fixed)
    h.update(json.dumps([f.replace(root, "@") for f in flags]).encode())
    for path in files:
        h.update(path.relative_to(ROOT).as_posix().encode() + b"\0")
        h.update(hashlib.sha256(closure.text(path)).digest())
    return h.hexdigest()


def tidy_version():
    out = subprocess.run([TIDY, "--version"], check=True, capture_output=True).stdout
    return b"".join(line for line in out.splitlines(keepends=True) if not line.strip().startswith(b"Host CPU"))


def read_seed():
    """The committed keys, as (key, file) pairs."""
    try:
        lines = SEED.read_text(encoding="utf-8").splitlines()
    except FileNotFoundError:
        return []
    return [tuple(line.split(maxsplit=1)) for line in lines if line.strip() and not line.startswith("#")]


def write_seed(old, checked, passed):
    # Files this build does not compile (another configuration's) keep
    # their keys while they exist.
    kept = {rel: key for key, rel in old if rel not in checked and (ROOT / rel).is_file()}
    kept.update(passed)
    text = SEED_HEADER + "".join(f"{key} {rel}\n" for rel, key in sorted(kept.items()))
    try:
        if SEED.exists() and SEED.read_text(encoding="utf-8") == text:
            return False
        SEED.write_text(text, encoding="utf-8")
        return True
    except OSError as e:  # a read-only checkout still gets its verdict
        print(f"check-names: cannot write {SEED}: {e}", file=sys.stderr)
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--all", action="store_true", help="check every file")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2, help="clang-tidy runs at once")
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    start = time.monotonic()
    cache = Path(os.environ.get("CRM_NAMES_CACHE", Path.home() / ".cache" / "crm-names"))
    cache.mkdir(parents=True, exist_ok=True)

    version = tidy_version()
    fixed = hashlib.sha256((ROOT / ".clang-tidy").read_bytes()).digest() + hashlib.sha256(version).digest()
    old_seed = read_seed()
    seed = set() if args.all else {key for key, _ in old_seed}
    closure = Closure()

    items = list(entries(build_dir))
    if not items:
        print(f"check-names: no project files in {build_dir}/compile_commands.json", file=sys.stderr)
        return 1
    keys = {rel: fingerprint(rel, entry, closure, fixed) for rel, entry in items}

    def check(item):
        rel, _ = item
        mark = cache / keys[rel]
        if not args.all and (keys[rel] in seed or mark.exists()):
            mark.touch()
            return rel, True, "", True
        run = subprocess.run([TIDY, "--quiet", "-p", str(build_dir), str(ROOT / rel)],
                             cwd=ROOT, capture_output=True, text=True)
        if run.returncode == 0:
            mark.touch()
        return rel, run.returncode == 0, run.stdout + run.stderr, False

    failed = 0
    cached = 0
    passed = {}
    with ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        for rel, ok, output, hit in pool.map(check, items):
            cached += hit
            if ok:
                passed[rel] = keys[rel]
            else:
                failed += 1
                print(f"--- {rel}\n{output}", file=sys.stderr)
    print(f"check-names: {len(items)} files, {len(items) - cached} checked, {cached} unchanged, {failed} failing "
          f"({time.monotonic() - start:.0f} s)")
    if write_seed(old_seed, keys, passed):
        print(f"check-names: {SEED.relative_to(ROOT)} updated; commit it with the code")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
