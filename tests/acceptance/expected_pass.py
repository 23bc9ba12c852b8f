#!/usr/bin/env python3
"""Runs the acceptance corpus' tests that pass today and fails when one of
them no longer does.

    expected_pass.py --corpus DIR --list expected-pass.txt --build BUILD --out DIR [--jobs N] [--test NAME]

The list holds one corpus test name a line ("gpu/quad"); "#" starts a
comment. Only the listed tests run (run.py --only); --test runs one of them
(ctest runs each listed test as a case of its own that way). Exit status: 0 every
listed test passed, 1 one did not (or the corpus does not know it), 77 the
corpus is absent (the test is skipped).

A test scored on its TTY alone (a reference log, no reference picture) ends
a few frames after it printed the last line of its reference log, when that
line is found nowhere earlier in the log (runner_until_last_line.py): the
reference holds nothing after it, so the frames frames.tsv gives beyond it
cannot change the verdict. A test scored on its picture alone and named in
picture-frames.txt runs the frames given there, after which its VRAM was
seen to be that of a run of all its frames. Every other test runs all its
frames.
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


def stop_text(corpus, name):
    """The last line of the test's reference log, when the run may end on
    it; None otherwise."""
    ref = os.path.join(corpus, "refs", name)
    if not os.path.isfile(os.path.join(ref, "psx.log")) or os.path.exists(os.path.join(ref, "vram.png")):
        return None
    with open(os.path.join(ref, "psx.log"), "rb") as f:
        lines = [l.strip() for l in f.read().decode("latin-1").split("\n")]
    # the capture tool's "% " prefix is not the guest's
    lines = [l[2:].strip() if l.startswith("% ") else l for l in lines]
    lines = [l for l in lines if l]
    if not lines or any(lines[-1] in l for l in lines[:-1]):
        return None
    return lines[-1]


def runner_until_last_lines(corpus, build, names, out):
    """A build folder for run.py whose runner stops at each test's last
    reference line or after the frames its picture needs (see
    runner_until_last_line.py)."""
    shim = os.path.join(os.path.abspath(out), "runner-until-last-line")
    for sub, target in (("tools/runner/runner", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "runner_until_last_line.py")),
                        ("guest/bootrom/bootrom.rom", os.path.join(os.path.abspath(build), "guest", "bootrom",
                                                                   "bootrom.rom"))):
        path = os.path.join(shim, sub)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
    pictures = {}
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "picture-frames.txt"), encoding="utf-8") as f:
        for line in f:
            t = line.split("#", 1)[0].split()
            if len(t) == 2:
                pictures[t[0]] = int(t[1])
    stops, frames = {}, {}
    for name in names:
        exe = os.path.realpath(os.path.join(corpus, "exes", name + ".exe"))
        text = stop_text(corpus, name)
        if text:
            stops[exe] = text
        if name in pictures and os.path.exists(os.path.join(corpus, "refs", name, "vram.png")):
            frames[exe] = pictures[name]
    with open(os.path.join(shim, "tools", "runner", "stops.json"), "w", encoding="utf-8") as f:
        json.dump({"runner": os.path.join(os.path.abspath(build), "tools", "runner", "runner"), "stops": stops,
                   "frames": frames}, f, indent=1)
    return shim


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
    build = runner_until_last_lines(args.corpus, args.build, names, args.out)
    cmd = [sys.executable, run_py, "--build", build, "--only", only, "--jobs", str(args.jobs),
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
