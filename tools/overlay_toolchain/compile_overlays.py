#!/usr/bin/env python3
"""The overlay compile command: captured overlay code -> native shards.

tarnwheel runs it in the background (the [runtime] overlay_cache tier) as

  python3 compile_overlays.py --captures FILE --game-toml FILE --recompiler GEN
      --runtime-include DIR --project-root DIR --out-dir CACHE [--cps]
      --compiler gcc|tcc [--gcc PATH] [--tcc PATH]

It asks the recompiler (GEN, the code generator beside this script) for C
sources of the captured functions, compiles each into a shared object in the
cache folder the runtime reads (CACHE/<game id>/<compiler>/linux-x64/
cg18_0bea7895_gc<config fingerprint>_f2), writes its .ranges manifest first,
announces each new shard with "PSX_SHARD_PUBLISHED <path>" and ends with
"PSX_SHARD_RESULT ok=N failed=N skipped=N elapsed_ms=N". Shards already in the
cache are counted as skipped. The game id and the fingerprint come from the
game.toml through configinfo (the project's own reader, beside this script).
The tcc tier compiles the same C with tcc (--tcc, else tcc on PATH): its
shards build in a fraction of gcc's time and run slower.

Every program is started with an argument vector (never a shell) and a
small environment of its own; no path taken from the capture file or the
game.toml can change what a command does.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CODEGEN_VERSION = 18
CODEGEN_HASH = 0x0BEA7895
FORMAT_FLAVOR = 2
ABI_WORD = 0x0002001E
ARCH = "linux-x64"
SHARD_NAME = re.compile(r"^[0-9A-F]{8}_[0-9A-F]{8}$")


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def child_env():
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if os.environ.get("TMPDIR"):
        env["TMPDIR"] = os.environ["TMPDIR"]
    return env


def absolute(path):
    # An absolute path never starts with "-", so no program reads it as an option.
    return os.path.abspath(path)


def game_identity(here, game_toml):
    """(game id, config fingerprint, [(text lo, text hi)]) from configinfo."""
    tool = os.path.join(here, "configinfo")
    res = subprocess.run([tool, absolute(game_toml)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env=child_env(), timeout=60)
    if res.returncode != 0:
        raise RuntimeError("configinfo could not read %s: %s" % (game_toml, res.stderr.strip()[:300]))
    fields = {}
    for line in res.stdout.splitlines():
        m = re.match(r"^(\w+) = (.*)$", line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2)
    game_id = fields.get("id", '""').strip('"')
    if not re.match(r"^[A-Za-z0-9_.-]*$", game_id) or game_id in (".", ".."):
        raise RuntimeError("game id %r cannot name a cache folder" % game_id)
    fingerprint = int(fields.get("code_site_fingerprint", "0"), 16)
    text = []
    lo, size = int(fields.get("load_address", "0"), 16), int(fields.get("text_size", "0"), 16)
    if lo and size:
        text.append((lo & 0x1FFFFFFF, (lo & 0x1FFFFFFF) + size))
    return game_id, fingerprint, text


def private_dirs(root, parts):
    path = root
    for p in parts:
        path = os.path.join(path, p)
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def compile_shard(args, cc, src, dst_tmp):
    cmd = [cc, "-shared", "-fPIC", "-O2", "-fno-strict-aliasing", "-w", "-I", args.runtime_include, "-o", dst_tmp, src]
    if args.compiler == "tcc":
        cmd = [cc, "-shared", "-fPIC", "-w", "-I", args.runtime_include, "-o", dst_tmp, src]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=child_env(),
                          timeout=600)


def main():
    started = time.monotonic()
    ap = argparse.ArgumentParser(description="overlay compile command")
    for opt in ("--captures", "--game-toml", "--recompiler", "--runtime-include", "--project-root", "--out-dir",
                "--gcc", "--tcc"):
        ap.add_argument(opt)
    ap.add_argument("--cps", action="store_true")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    args = ap.parse_args()
    os.umask(0o077)
    here = os.path.dirname(absolute(__file__))
    ok = failed = skipped = 0

    def finish(code=0):
        out("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d elapsed_ms=%d" %
            (ok, failed, skipped, int((time.monotonic() - started) * 1000)))
        sys.exit(code)

    try:
        captures = absolute(args.captures or os.environ.get("PSX_OVERLAY_CAPTURES", ""))
        cache = absolute(args.out_dir or os.environ.get("PSX_OVERLAY_CACHE_DIR", ""))
        recompiler = absolute(args.recompiler or os.path.join(here, "tarnwheel-game"))
        args.runtime_include = absolute(args.runtime_include or os.path.join(here, "include"))
        game_id, fingerprint, text = game_identity(here, args.game_toml or "game.toml")
        if args.compiler == "tcc":
            # The program names the toolchain's own tcc folder when it ships none.
            cc = args.tcc if args.tcc and os.path.isfile(args.tcc) else shutil.which("tcc")
        else:
            cc = args.gcc or shutil.which("gcc") or shutil.which("cc")
        if not cc:
            raise RuntimeError("no %s compiler found" % args.compiler)
        cc = absolute(cc) if os.sep in cc else cc
        if not os.path.isfile(captures):
            out("compile_overlays: no capture file at %s" % captures)
            finish()
    except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as why:
        out("compile_overlays: %s" % why)
        failed += 1
        finish(1)

    flavor = args.compiler
    folder = private_dirs(cache, [game_id, flavor, ARCH, "cg%d_%08x_gc%08x_f%u" % (
        CODEGEN_VERSION, CODEGEN_HASH, fingerprint, FORMAT_FLAVOR)])
    with tempfile.TemporaryDirectory(prefix="tw-overlay-", dir=folder) as work:
        gen = [sys.executable, recompiler, "--captures", captures, "--out-dir", work]
        for lo, hi in text:
            gen += ["--exclude", "%X:%X" % (lo, hi)]
        if args.cps:
            gen.append("--cps")
        res = subprocess.run(gen, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=child_env(),
                             timeout=600)
        for line in res.stderr.splitlines():
            out(line)
        if res.returncode != 0:
            out("compile_overlays: the recompiler failed (exit %d)" % res.returncode)
            failed += 1
            finish(1)
        names = sorted(f[:-2] for f in os.listdir(work) if f.endswith(".c") and SHARD_NAME.match(f[:-2]))
        for name in names:
            dst = os.path.join(folder, name + ".so")
            if os.path.exists(dst) and os.path.exists(os.path.join(folder, name + ".ranges")):
                skipped += 1
                continue
            src = os.path.join(work, name + ".c")
            tmp = os.path.join(work, name + ".so")
            res = compile_shard(args, cc, src, tmp)
            if res.returncode != 0:
                failed += 1
                out("compile_overlays: %s did not compile:" % name)
                for line in (res.stdout + res.stderr).splitlines()[:40]:
                    out("  " + line)
                continue
            # The manifest goes in first: a shard is only ever seen with its manifest.
            os.replace(os.path.join(work, name + ".ranges"), os.path.join(folder, name + ".ranges"))
            os.chmod(tmp, 0o700)
            os.replace(tmp, dst)
            ok += 1
            out("PSX_SHARD_PUBLISHED " + dst)
    marker = os.path.join(folder, ".abi_%08x.ok" % ABI_WORD)
    if ok and not failed and not os.path.exists(marker):
        # Every shard in the folder is one this run built or found, against this interface.
        if all(f[:-3] in names for f in os.listdir(folder) if f.endswith(".so")):
            open(marker, "w").close()
    finish(0 if not failed else 1)


if __name__ == "__main__":
    main()
