#!/usr/bin/env python3
"""Runs every GoogleTest executable of a build whole, once, in one process
with its cases shuffled, several executables at a time.

ctest runs each case in a process of its own, so a case that leaves module
state, an environment variable, a file, the working folder or a window behind
goes unseen there. Run whole, the next case finds what the last one left.

    python3 tools/run_whole.py --build build [--seed N] [--jobs N] [--only REGEX]

The executables, their working folders and their environment come from
ctest's own list of the build's tests. The seed is printed; give it back with
--seed to run the same orders again. The longest executables (by ctest's
recorded costs) start first, so the step takes about as long as the longest
one. Each executable's output goes to <build>/whole/<name>.log; the names of
failed cases, the tail of the log and the command that repeats the run are
printed for each executable that fails.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import random
import re
import subprocess
import sys
import time


def list_executables(build):
    """Maps each gtest executable to its working folder and environment."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True,
                         text=True).stdout
    exes = collections.OrderedDict()
    cases = collections.defaultdict(list)
    for t in json.loads(out).get("tests", []):
        cmd = t.get("command") or []
        if not any(a.startswith("--gtest_filter=") for a in cmd[1:]):
            continue  # not one case of a GoogleTest executable
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        env = {}
        for e in props.get("ENVIRONMENT", []):
            k, _, v = e.partition("=")
            env[k] = v
        exe = cmd[0]
        exes.setdefault(exe, (props.get("WORKING_DIRECTORY", build), env))
        cases[exe].append(t["name"])
    return exes, cases


def recorded_costs(build):
    """Seconds per case name from ctest's cost file (empty when none yet)."""
    costs = {}
    path = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if line.startswith("---"):
                    break
                if len(parts) == 3:
                    try:
                        costs[parts[0]] = float(parts[2])
                    except ValueError:
                        pass
    except OSError:
        pass
    return costs


def failed_cases(log):
    return sorted(set(re.findall(r"^\[  FAILED  \] ([A-Za-z0-9_/.]+)(?:, where| \(|$)", log, re.M)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--seed", type=int, default=None, help="shuffle seed (1..99999); random when not given")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--only", default=None, help="run only executables whose name matches this regex")
    ap.add_argument("--timeout", type=int, default=1200,
                    help="seconds after which a hung executable is stopped and counted as failed")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else int(os.environ.get("TW_SHUFFLE_SEED", "0") or 0)
    if seed <= 0:
        seed = random.randint(1, 99999)
    exes, cases = list_executables(build)
    if args.only:
        exes = collections.OrderedDict((e, v) for e, v in exes.items() if re.search(args.only, os.path.basename(e)))
    if not exes:
        print("run_whole: no test executables found in", build)
        return 1
    costs = recorded_costs(build)
    expected = {e: sum(costs.get(c, 1.0) for c in cases[e]) for e in exes}
    order = sorted(exes, key=lambda e: -expected[e])
    logdir = os.path.join(build, "whole")
    os.makedirs(logdir, exist_ok=True)
    print(f"run_whole: {len(order)} executables, shuffle seed {seed}, {args.jobs} at a time", flush=True)

    def run(exe):
        cwd, extra = exes[exe]
        env = dict(os.environ)
        env.update(extra)
        cmd = [exe, "--gtest_shuffle", f"--gtest_random_seed={seed}"]
        start = time.monotonic()
        try:
            p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=args.timeout)
            code, log = p.returncode, p.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as t:
            code = "timeout"
            log = (t.stdout or b"").decode("utf-8", "replace") + f"\n(stopped after {args.timeout} s)\n"
        took = time.monotonic() - start
        with open(os.path.join(logdir, os.path.basename(exe) + ".log"), "w") as f:
            f.write(log)
        return exe, cwd, code, log, took

    start = time.monotonic()
    failures, times = [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(run, e) for e in order]
        for done in concurrent.futures.as_completed(futures):
            exe, cwd, code, log, took = done.result()
            name = os.path.basename(exe)
            times.append((took, name))
            if code == 0:
                print(f"  ok   {took:7.1f} s  {name}", flush=True)
                continue
            failures.append(name)
            print(f"  FAIL {took:7.1f} s  {name} (exit {code})", flush=True)
            for c in failed_cases(log):
                print(f"         {c}")
            tail = log.splitlines()[-40:]
            print("         | " + "\n         | ".join(tail))
            print(f"         repeat: (cd {cwd} && {exe} --gtest_shuffle --gtest_random_seed={seed})", flush=True)
    print(f"run_whole: {len(order) - len(failures)}/{len(order)} executables passed whole in "
          f"{time.monotonic() - start:.0f} s (seed {seed})")
    print("run_whole: slowest: " + ", ".join(f"{n} {t:.0f} s" for t, n in sorted(times, reverse=True)[:5]))
    if failures:
        print("run_whole: failed whole: " + " ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
