#!/usr/bin/env python3
"""The runner as expected_pass.py hands it to run.py: the build's runner,
told to stop (--stop-on) a few frames after the test printed the last line
of its reference log, instead of running out every frame frames.tsv gives.

run.py starts <build>/tools/runner/runner; expected_pass.py gives it a
folder of its own as that build, whose tools/runner/runner is a link to
this file and whose stops.json names the real runner and the text to stop
on for each test executable. A test without a stop text, or one that never
prints it, runs its frames as before.
"""
import json
import os
import sys


def main():
    # The link's folder (argv[0] as run.py started it), not this file's.
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    with open(os.path.join(here, "stops.json"), encoding="utf-8") as f:
        table = json.load(f)
    args = sys.argv[1:]
    if "--exe" in args and args.index("--exe") + 1 < len(args):
        stop = table["stops"].get(os.path.realpath(args[args.index("--exe") + 1]))
        if stop:
            args += ["--stop-on", stop]
    os.execv(table["runner"], [table["runner"]] + args)


if __name__ == "__main__":
    main()
