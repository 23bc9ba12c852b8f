#!/usr/bin/env python3
"""The runner as expected_pass.py hands it to run.py: the build's runner,
told to stop (--stop-on) a few frames after the test printed the last line
of its reference log, or given the frames a picture test needs
(picture-frames.txt), instead of running out every frame frames.tsv gives.

run.py starts <build>/tools/runner/runner; expected_pass.py gives it a
folder of its own as that build, whose tools/runner/runner is a link to
this file and whose stops.json names the real runner, and for each test
executable the text to stop on or the frames to run. A test without
either, or one that never prints its stop text, runs its frames as before.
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
        exe = os.path.realpath(args[args.index("--exe") + 1])
        stop = table["stops"].get(exe)
        if stop:
            args += ["--stop-on", stop]
        frames = table["frames"].get(exe)
        if frames and "--frames" in args and args.index("--frames") + 1 < len(args):
            at = args.index("--frames") + 1
            args[at] = str(min(int(args[at]), frames))
    os.execv(table["runner"], [table["runner"]] + args)


if __name__ == "__main__":
    main()
