#!/usr/bin/env python3
"""Runs the acceptance corpus' tests that pass today and fails when one of
them no longer does.

    expected_pass.py --corpus DIR --list expected-pass.txt --build BUILD --out DIR [--jobs N] [--test NAME]

The list holds one corpus test name a line ("gpu/quad"); "#" starts a
comment. Only the listed tests run (run.py --only); --test runs one of them
(ctest runs each listed test as a case of its own that way). Exit status: 0 every
listed test passed, 1 one did not (or the corpus does not know it), 77 the
corpus is absent (the test is skipped).
"""
import argparse
import json
import os
import re
import subprocess
import sys


def read_list(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--list", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--test", help="run only this listed test")
    args = ap.parse_args()

    run_py = os.path.join(args.corpus, "run.py")
    if not os.path.isfile(run_py):
        print("acceptance corpus not found at %s: skipped" % os.path.abspath(args.corpus))
        return 77
    names = read_list(args.list)
    if not names:
        print("%s lists no test" % args.list)
        return 1
    if args.test:
        if args.test not in names:
            print("%s is not listed in %s" % (args.test, args.list))
            return 1
        names = [args.test]
    only = "^(%s)$" % "|".join(re.escape(n) for n in names)
    cmd = [sys.executable, run_py, "--build", args.build, "--only", only, "--jobs", str(args.jobs),
           "--out", args.out]
    print(" ".join(cmd), flush=True)
    rc = subprocess.call(cmd)
    if rc != 0:
        print("run.py ended with status %d" % rc)
        return 1
    with open(os.path.join(args.out, "results.json"), encoding="utf-8") as f:
        results = {t["test"]: t for t in json.load(f)["tests"]}
    bad = []
    for name in names:
        t = results.get(name)
        if t is None:
            bad.append("%s: not in the corpus" % name)
        elif t["verdict"] != "pass":
            bad.append("%s: %s (%s%s)" % (name, t["verdict"], t["figure"], "; " + t["note"] if t["note"] else ""))
    for line in bad:
        print("no longer passes: " + line)
    print("%d of %d listed tests pass" % (len(names) - len(bad), len(names)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
