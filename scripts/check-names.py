#!/usr/bin/env python3
"""Checks the project's own code against the naming scheme in .clang-tidy.

    scripts/check-names.py BUILD-DIR

Runs clang-tidy on every source file of src/ and tests/ listed in
BUILD-DIR/compile_commands.json (a clang build, so that the flags read as
clang's). A file whose preprocessed text, flags and .clang-tidy are unchanged
since it last passed is not checked again: the results are kept in
~/.cache/crm-names (CRM_NAMES_CACHE says otherwise), so that a fresh clone
checks only what changed. Exits 1 and prints clang-tidy's findings when a
name breaks the scheme.
"""

import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TIDY = os.environ.get("CLANG_TIDY", "clang-tidy-14")
ROOT = Path(__file__).resolve().parent.parent
PROJECT_DIRS = ("src/", "tests/")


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


def preprocess_args(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-fsanitize"):
            continue
        out.append(arg)
    # The compiler may be behind a launcher such as ccache.
    if Path(out[0]).name == "ccache":
        out = out[1:]
    return out + ["-E", "-P", "-o", "-"]


def fingerprint(entry, config):
    text = subprocess.run(preprocess_args(entry), cwd=entry["directory"], check=True,
                          capture_output=True).stdout
    h = hashlib.sha256()
    for part in (config, TIDY.encode(), json.dumps(entry.get("arguments") or entry["command"]).encode(), text):
        h.update(hashlib.sha256(part).digest())
    return h.hexdigest()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir = Path(sys.argv[1]).resolve()
    cache = Path(os.environ.get("CRM_NAMES_CACHE", Path.home() / ".cache" / "crm-names"))
    cache.mkdir(parents=True, exist_ok=True)
    config = (ROOT / ".clang-tidy").read_bytes()

    def check(item):
        rel, entry = item
        key = fingerprint(entry, config)
        mark = cache / key
        if mark.exists():
            return rel, True, "", True
        run = subprocess.run([TIDY, "--quiet", "-p", str(build_dir), str(ROOT / rel)],
                             cwd=ROOT, capture_output=True, text=True)
        if run.returncode == 0:
            mark.touch()
        return rel, run.returncode == 0, run.stdout + run.stderr, False

    items = list(entries(build_dir))
    if not items:
        print(f"check-names: no project files in {build_dir}/compile_commands.json", file=sys.stderr)
        return 1
    failed = 0
    cached = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for rel, ok, output, hit in pool.map(check, items):
            cached += hit
            if not ok:
                failed += 1
                print(f"--- {rel}\n{output}", file=sys.stderr)
    print(f"check-names: {len(items)} files, {len(items) - cached} checked, {cached} unchanged, {failed} failing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
