#!/usr/bin/env python3
"""Hostile-input probe of a built tarnwheel: small scripted batches of the
cases a new user or an attacker would try, one batch per class, run against
the program, its tools and its tests. No network (the debug server is on
127.0.0.1), nothing outside a private temporary folder is touched.

    tools/hostile_probe.py [--build build] [--only CLASS,...] [--runner-frames N]
                           [--no-fuzz]

Classes: toml, fifo, migrate, links, launch, debug, shards, crash, fuzz,
serial. Each case prints one line; the end prints, per class, the cases
run and how many held. Exit status 0 when every case held.
"""
import argparse
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = {}  # class -> list of (case, held, detail)


def record(cls, case, held, detail=""):
    RESULTS.setdefault(cls, []).append((case, held, detail))
    print(f"[{cls}] {'held  ' if held else 'FAILED'} {case}{': ' + detail if detail else ''}", flush=True)


def run(cmd, cwd=None, env=None, timeout=60, stdin=subprocess.DEVNULL):
    """(returncode or None on timeout, combined output)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, timeout=timeout, stdin=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        return p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode(errors="replace")


def crashed(rc, out):
    return rc is None or rc < 0 or rc in (134, 139) or "AddressSanitizer" in out or "runtime error:" in out


class Program:
    """A copy of tarnwheel in its own folder (the program folder is also the
    writable-state folder), with a working folder and XDG folders beside."""

    def __init__(self, build, top):
        self.build = build
        self.top = tempfile.mkdtemp(prefix="prog-", dir=top)
        self.dir = os.path.join(self.top, "prog")
        self.cwd = os.path.join(self.top, "cwd")
        self.xdg = os.path.join(self.top, "xdg")
        for d in (self.dir, self.cwd, self.xdg):
            os.makedirs(d)
        self.exe = os.path.join(self.dir, "tarnwheel")
        shutil.copy2(os.path.join(build, "tarnwheel"), self.exe)
        shutil.copytree(os.path.join(build, "bios"), os.path.join(self.dir, "bios"))
        self.disc = os.path.join(build, "guest", "demo", "demo.cue")

    def env(self, **extra):
        e = dict(os.environ)
        e.update(XDG_DATA_HOME=self.xdg, XDG_CACHE_HOME=os.path.join(self.xdg, "cache"),
                 XDG_CONFIG_HOME=os.path.join(self.xdg, "config"), SDL_VIDEODRIVER="offscreen",
                 SDL_AUDIODRIVER="dummy", TARNWHEEL_FRAMES="20")
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
        e.update(extra)
        return e

    def run(self, args, timeout=60, window=False, **env):
        mode = ["--hidden-window"] if window else ["--headless"]
        return run([self.exe] + mode + args, cwd=self.cwd, env=self.env(**env), timeout=timeout)

    def popen(self, args, **env):
        return subprocess.Popen([self.exe, "--headless"] + args, cwd=self.cwd, env=self.env(**env),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- 1. deep TOML -------------------------------------------------------------------

def deep_shapes(n):
    return {
        "dotted key": ".".join(["k"] * n) + " = 1\n",
        "quoted dotted key": ".".join(['"k"'] * n) + " = 1\n",
        "table header": "[" + ".".join(["t"] * n) + "]\n",
        "array-of-tables header": "[[" + ".".join(["t"] * n) + "]]\n",
        "nested arrays": "a = " + "[" * n + "]" * n + "\n",
        "inline tables": "a = " + "{b=" * n + "1" + "}" * n + "\n",
        "arrays of inline tables": "a = " + "[{b=" * n + "1" + "}]" * n + "\n",
        "unclosed arrays": "a = " + "[" * n + "\n",
        "dotted keys in inline tables": "a = {" + ".".join(["k"] * n) + " = 1}\n",
    }


def probe_toml(build, top):
    configinfo = os.path.join(build, "tools", "configinfo", "configinfo")
    prog = Program(build, top)
    for depth in (200000, 600):
        for shape, text in deep_shapes(depth).items():
            path = os.path.join(top, "deep.toml")
            write(path, text)
            rc, out = run([configinfo, path], timeout=60)
            held = not crashed(rc, out) and rc == 1 and "nested more than" in out
            record("toml", f"configinfo game.toml, {shape}, depth {depth}", held, f"rc={rc} {out.strip()[-90:]}")
            game = os.path.join(prog.cwd, "game.toml")
            write(game, text)
            rc, out = prog.run(["--game", game], timeout=60)
            held = not crashed(rc, out) and rc != 0 and "nested more than" in out
            record("toml", f"tarnwheel --game, {shape}, depth {depth}", held, f"rc={rc}")
            os.remove(game)  # a game.toml in the working folder is read without --game
            settings = os.path.join(prog.dir, "settings.toml")
            write(settings, text)
            rc, out = prog.run(["--disc", prog.disc], timeout=60)
            # A broken settings.toml is set aside with a message and the run goes on.
            held = not crashed(rc, out) and rc == 0 and "settings.toml" in out
            record("toml", f"tarnwheel settings.toml, {shape}, depth {depth}", held, f"rc={rc}")
            for name in os.listdir(prog.dir):
                if name.startswith("settings.toml"):
                    os.remove(os.path.join(prog.dir, name))
    # Below the cap a nested file still reads.
    path = os.path.join(top, "ok.toml")
    write(path, "x = " + "[" * 100 + "]" * 100 + "\n")
    rc, out = run([configinfo, path])
    record("toml", "configinfo, nested arrays depth 100 (below the cap: read, then refused for its content)",
           rc == 1 and "nested more than" not in out and not crashed(rc, out), out.strip()[-80:])


# ---- 2. FIFOs at the ini files ---------------------------------------------------------

def probe_fifo(build, top):
    for names in (["input.ini"], ["keybinds.ini"], ["input.ini", "keybinds.ini"], ["settings.toml"],
                  ["vorlune-port.ini"], ["config.ini"]):
        prog = Program(build, top)
        for n in names:
            os.mkfifo(os.path.join(prog.dir, n))
        start = time.time()
        rc, out = prog.run(["--disc", prog.disc], timeout=90, window=True)
        held = rc == 0 and not crashed(rc, out)
        record("fifo", f"named pipe at {' and '.join(names)} (hidden window)", held,
               f"rc={rc} in {time.time() - start:.1f} s")


# ---- 3. legacy mod migration ---------------------------------------------------------------

MANIFEST = 'id = "{id}"\nversion = "{v}"\nname = "probe"\n'


def probe_migrate(build, top):
    cases = 0
    prog = Program(build, top)
    mods = os.path.join(prog.dir, "mods")
    legacy = os.path.join(mods, "packages")
    files = {
        "packages/README.txt": "readme of the player",
        "packages/notes.md": "notes",
        "packages/psx.probe/notes.txt": "package notes",
        "packages/psx.probe/1.0.0/manifest.toml": MANIFEST.format(id="psx.probe", v="1.0.0"),
        "packages/psx.probe/1.0.0/extra.bin": "extra of 1.0.0",
        "packages/psx.probe/1.0.0/sub/deep.txt": "deep file",
        "packages/psx.probe/2.0.0/manifest.toml": MANIFEST.format(id="psx.probe", v="2.0.0"),
        "packages/psx.probe/2.0.0/mine.txt": "the player's own edit",
        "packages/psx.probe/2.0.0/same.txt": "identical",
        "installed/psx.probe/2.0.0/manifest.toml": MANIFEST.format(id="psx.probe", v="2.0.0"),
        "installed/psx.probe/2.0.0/same.txt": "identical",
        "packages/psx.other/3.0.0/manifest.toml": MANIFEST.format(id="psx.other", v="3.0.0"),
        "packages/psx.other/3.0.0/data/a.bin": "a" * 5000,
    }
    for rel, text in files.items():
        write(os.path.join(mods, rel), text)
    rc, out = prog.run(["--disc", prog.disc])
    record("migrate", "start-up with a legacy catalog holding extra files", not crashed(rc, out) and rc == 0, f"rc={rc}")
    # Every byte the player had is still somewhere under mods/.
    present = {}
    for base, _, names in os.walk(mods):
        for n in names:
            p = os.path.join(base, n)
            present.setdefault(read(p), []).append(os.path.relpath(p, mods))
    for rel, text in files.items():
        cases += 1
        where = present.get(text.encode(), [])
        record("migrate", f"{rel} kept", bool(where), ", ".join(where) or "lost")
    moved = os.path.isfile(os.path.join(mods, "installed/psx.probe/1.0.0/extra.bin")) and \
        os.path.isfile(os.path.join(mods, "installed/psx.other/3.0.0/data/a.bin"))
    record("migrate", "versions not yet installed moved to installed/", moved)
    # A second start-up changes nothing more.
    before = sorted(os.path.relpath(os.path.join(b, n), mods) for b, _, ns in os.walk(mods) for n in ns)
    prog.run(["--disc", prog.disc])
    after = sorted(os.path.relpath(os.path.join(b, n), mods) for b, _, ns in os.walk(mods) for n in ns)
    record("migrate", "a second start-up leaves the files where they are", before == after)


# ---- 4. planted links at the writers ------------------------------------------------------------

def probe_links(build, top):
    # The writers a plain run reaches (headless and in a hidden window).
    plain = ["psx_last_run_report.json", "psx_freeze_heartbeat.json", "card1.mcd", "card2.mcd",
             "image_fingerprints.txt", "mods/state.toml"]
    window = ["input.ini", "keybinds.ini"]
    for dangling in (False, True):
        for names, in_window in ((plain, False), (window, True)):
            prog = Program(build, top)
            victims = {}
            targets = [("cwd", "psx_cps_exit_trace.json")] + [("prog", n) for n in names]
            for where, n in targets:
                at = os.path.join(prog.cwd if where == "cwd" else prog.dir, n)
                os.makedirs(os.path.dirname(at), exist_ok=True)
                victim = os.path.join(prog.top, "victim-" + n.replace("/", "_"))
                if not dangling:
                    write(victim, "VICTIM " + n)
                os.symlink(victim, at)
                victims[n] = victim
            rc, out = prog.run(["--disc", prog.disc], window=in_window)
            for n, victim in victims.items():
                if dangling:
                    held = not os.path.lexists(victim)
                    detail = "target created" if not held else ""
                else:
                    held = read(victim) == ("VICTIM " + n).encode()
                    detail = "target overwritten" if not held else ""
                held = held and not crashed(rc, out)
                record("links", f"{'dangling ' if dangling else ''}link at {n}", held, detail or f"rc={rc}")
    # A save state (.pst and its .thumb) through the debug server's savestate.
    prog = Program(build, top)
    slot_dir = os.path.join(prog.xdg, "tarnwheel-v4", "openbios")
    os.makedirs(slot_dir, exist_ok=True)
    with DebugRun(prog) as d:
        d.ask({"cmd": "savestate", "slot": 1, "op": "save"})
        time.sleep(1.5)
        pst = [n for n in os.listdir(slot_dir) if n.endswith(".pst")]
        if not pst:
            record("links", "save state written to find its name", False, "no .pst in " + str(os.listdir(slot_dir)))
            return
        victims = []
        for n in os.listdir(slot_dir):
            if n.endswith(".pst") or n.endswith(".thumb"):
                victim = os.path.join(prog.top, "victim-" + n)
                write(victim, "VICTIM")
                os.remove(os.path.join(slot_dir, n))
                os.symlink(victim, os.path.join(slot_dir, n))
                victims.append((n, victim))
        reply = d.ask({"cmd": "savestate", "slot": 1, "op": "save"})
        time.sleep(1.5)
    record("links", "second save beside the planted links answered", reply.get("ok") is True, json.dumps(reply)[:80])
    for n, victim in victims:
        record("links", f"link at the save state's {n}", read(victim) == b"VICTIM")


# ---- 5. unusable --bios / --disc --------------------------------------------------------------------

def probe_launch(build, top):
    prog = Program(build, top)
    d = os.path.join(top, "launch")
    os.makedirs(d)
    write(os.path.join(d, "empty.bin"), b"")
    write(os.path.join(d, "short.bin"), os.urandom(1000))
    write(os.path.join(d, "random.bin"), os.urandom(512 * 1024))
    os.makedirs(os.path.join(d, "folder.bin"))
    os.mkfifo(os.path.join(d, "fifo.bin"))
    write(os.path.join(d, "missing-bin.cue"), 'FILE "nothere.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    write(os.path.join(d, "garbage.cue"), os.urandom(4000))
    write(os.path.join(d, "random.iso"), os.urandom(2048 * 64))
    write(os.path.join(d, "empty.cue"), b"")
    os.mkfifo(os.path.join(d, "fifo.cue"))
    os.makedirs(os.path.join(d, "folder.cue"))
    for name in ("empty.bin", "short.bin", "random.bin", "folder.bin", "fifo.bin", "absent.bin"):
        for form in (["--bios", os.path.join(d, name)], [os.path.join(d, name)]):
            rc, out = prog.run(form + ["--disc", prog.disc], timeout=30)
            held = rc == 1 and "BIOS" in out and not crashed(rc, out)
            record("launch", f"{' '.join(form[:-1] + [name])}", held, f"rc={rc}")
    for name in ("absent.cue", "missing-bin.cue", "garbage.cue", "random.iso", "empty.cue", "fifo.cue",
                 "folder.cue"):
        rc, out = prog.run(["--disc", os.path.join(d, name)], timeout=30)
        held = rc == 1 and not crashed(rc, out) and "found and verified" not in out
        reasons = [l for l in out.splitlines() if l.startswith("tarnwheel:") and " frames in " not in l]
        record("launch", f"--disc {name}", held, f"rc={rc} {reasons[0][:90] if reasons else ''}")


# ---- 6. debug server --------------------------------------------------------------------------------

class DebugRun:
    """tarnwheel headless with the debug server, for as long as the block runs."""

    def __init__(self, prog, frames=100000):
        self.prog, self.frames = prog, frames

    def __enter__(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = self.prog.popen(["--disc", self.prog.disc, "--debug-port", str(self.port)],
                                    TARNWHEEL_FRAMES=str(self.frames))
        token = os.path.join(self.prog.dir, "psx_debug_token")
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if os.path.exists(token):
                    break
            except OSError:
                pass
            time.sleep(0.05)
        self.token = open(token).read().strip()
        return self

    def ask(self, request, timeout=20):
        request = dict(request, token=self.token, id=1)
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while True:  # a reply may span lines: read until it parses or the server closes
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if data.endswith(b"\n"):
                    try:
                        return json.loads(data.decode(errors="replace"))
                    except ValueError:
                        continue
        return json.loads(data.decode(errors="replace")) if data.strip() else {}

    def __exit__(self, *exc):
        try:
            self.ask({"cmd": "quit"}, timeout=5)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out = self.proc.stdout.read().decode(errors="replace")
        return False


def probe_debug(build, top):
    prog = Program(build, top)
    outside = os.path.join(prog.top, "outside")
    os.makedirs(outside)
    write(os.path.join(outside, "victim.json"), "VICTIM")
    folder = prog.dir
    os.symlink(outside, os.path.join(folder, "out-link"))
    os.symlink(os.path.join(outside, "new.json"), os.path.join(folder, "dangling.json"))
    os.symlink(os.path.join(outside, "victim.json"), os.path.join(folder, "victim-link.json"))
    os.makedirs(os.path.join(folder, "inner"))
    os.symlink(os.path.join(folder, "inner"), os.path.join(folder, "in-link"))
    os.mkfifo(os.path.join(folder, "pipe.json"))
    refused = ["../outside/x.json", "/tmp/x.json", os.path.join(outside, "x.json"), "a\\b.json",
               "sub/../../x.json", "out-link/x.json", "out-link/victim.json", "dangling.json",
               "victim-link.json", "in-link/x.json", "in-link", "", ".", "x" * 5000 + ".json",
               "bad\u0000name.json", "pipe.json"]
    writers = [("event_ring_dump", "path"), ("gcp_ring", "path"), ("overlay_fp_dump", "path"),
               ("dirty_insn_dump_file", "path"), ("overlay_dump", "dir"), ("screenshot", "path"),
               ("dump_buffer", "path"), ("spu_host_voice", "path")]
    with DebugRun(prog) as d:
        for cmd, key in writers:
            for p in refused:
                req = {"cmd": cmd, key: p}
                if cmd == "spu_host_voice":
                    req["op"] = "register"
                start = time.time()
                try:
                    reply = d.ask(req)
                except (OSError, ValueError) as e:
                    reply = {"exception": str(e)}
                left = sorted(os.listdir(outside)) == ["victim.json"] and read(
                    os.path.join(outside, "victim.json")) == b"VICTIM"
                # An empty path means "no file" to commands whose path is optional.
                turned_down = reply.get("ok") is False or (p == "" and reply.get("ok") is True)
                held = turned_down and left and time.time() - start < 10
                record("debug", f"{cmd} {key}={p[:40]!r}", held, "" if held else json.dumps(reply)[:120])
        # Accepted forms still work.
        for p in ("inner/a.json", "./inner/b.json", "c.json"):
            reply = d.ask({"cmd": "event_ring_dump", "path": p})
            record("debug", f"event_ring_dump path={p!r} accepted", reply.get("ok") is True and
                   os.path.isfile(os.path.join(folder, p)), json.dumps(reply)[:100])
        # An idle client and a trickling one hold up nobody else.
        idle = socket.create_connection(("127.0.0.1", d.port))
        trickle = socket.create_connection(("127.0.0.1", d.port))
        stop = threading.Event()

        def trickler():
            line = ('{"cmd":"ping","token":"%s"' % d.token).encode()
            for b in line:
                if stop.is_set():
                    return
                try:
                    trickle.send(bytes([b]))
                except OSError:
                    return
                time.sleep(0.5)

        t = threading.Thread(target=trickler, daemon=True)
        t.start()
        for i in range(5):
            start = time.time()
            reply = d.ask({"cmd": "ping"}, timeout=5)
            record("debug", f"ping {i + 1} beside an idle and a trickling client", reply.get("ok") is True and
                   time.time() - start < 3, f"{time.time() - start:.2f} s")
            time.sleep(0.5)
        # The idle client is closed once its read time (10 s) is over.
        idle.settimeout(20)
        start = time.time()
        try:
            closed = idle.recv(100) is not None
        except socket.timeout:
            closed = False
        record("debug", "idle client closed by the server", closed and time.time() - start < 20,
               f"after {time.time() - start:.1f} s more")
        stop.set()
        trickle.close()
        idle.close()
        # 20 silent clients at once: a request still gets an answer or a clean refusal.
        crowd = [socket.create_connection(("127.0.0.1", d.port)) for _ in range(20)]
        time.sleep(0.3)
        start = time.time()
        try:
            reply = d.ask({"cmd": "ping"}, timeout=15)
            answered = True
        except (OSError, ValueError):
            reply, answered = {}, True  # turned away: the connection was closed, not left hanging
        record("debug", "request beside 20 silent clients", answered and time.time() - start < 15,
               f"{time.time() - start:.2f} s {json.dumps(reply)[:60]}")
        for c in crowd:
            c.close()
    record("debug", "server run ended in order", d.proc.returncode == 0, f"rc={d.proc.returncode}")


# ---- 7. overlay shards ---------------------------------------------------------------------------------

def gtest(binary, flt, cls, label):
    rc, out = run([binary, f"--gtest_filter={flt}"], timeout=300)
    passed = [l.split("] ", 1)[1].split(" (")[0] for l in out.splitlines() if l.startswith("[       OK ]")]
    failed = [l.split("] ", 1)[1].split(" (")[0] for l in out.splitlines() if l.startswith("[  FAILED  ]") and "(" in l]
    for name in passed:
        record(cls, f"{label}: {name}", True)
    for name in failed:
        record(cls, f"{label}: {name}", False, "see the test's output")
    if not passed and not failed:
        record(cls, label, False, f"rc={rc} no test ran")


def probe_shards(build, top):
    # The loader's set-up scan (the one start-up runs) over planted shards:
    # other owners, writable by others, wrong ELF class or machine, a
    # constructor that leaves a mark, folders others can write.
    gtest(os.path.join(build, "tests", "overlay", "overlay_overlay_loader_test"),
          "*ShardFilesAreChecked*:*CacheFoldersOthersCanWrite*:*StaleInterface*:*GameIdThatIsNot*:"
          "*PublicationOnlyInside*:*DamagedShardFiles*", "shards", "loader")


# ---- 8. crash reporter ---------------------------------------------------------------------------------

def probe_crash(build, top):
    # The crash reporter's own test (a fault in the process writes its report
    # and fatal dump, the stack scan included) built with ASan and UBSan in a
    # folder of its own: only this test and the three libraries it links.
    asan = os.path.join(ROOT, "build-asan-crash")
    binary = os.path.join(asan, "tests", "diag", "diag_crash_test")
    if not os.path.exists(binary):
        flags = "-fsanitize=address,undefined -fno-omit-frame-pointer"
        rc, out = run(["cmake", "-S", ROOT, "-B", asan, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                       "-DTW_BUILD_TESTS=ON", "-DTW_BUILD_GUEST=OFF", f"-DCMAKE_CXX_FLAGS={flags}",
                       f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"], timeout=600)
        if rc == 0:
            rc, out = run(["cmake", "--build", asan, "--target", "diag_crash_test", "-j", "8"], timeout=3600)
        if rc != 0:
            record("crash", "ASan build of the crash test", False, out.strip()[-200:])
            return
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:halt_on_error=1", UBSAN_OPTIONS="halt_on_error=1")
    rc, out = run([binary], env=env, timeout=600)
    for line in out.splitlines():
        if line.startswith("[       OK ]") or line.startswith("[  FAILED  ]") and "(" in line:
            record("crash", "under ASan: " + line.split("] ", 1)[1].split(" (")[0], line.startswith("[       OK"))
    record("crash", "no sanitizer report in the crash test's output",
           "AddressSanitizer" not in out and "runtime error:" not in out and rc == 0, f"rc={rc}")


# ---- 9. fuzz smoke -------------------------------------------------------------------------------------

def probe_fuzz(build, top):
    start = time.time()
    rc, out = run(["bash", os.path.join(ROOT, "fuzz", "smoke.sh")], timeout=3600)
    for line in out.splitlines():
        # "fuzz: toml: 1692 runs, 0 finding(s)"
        parts = line.split(": ")
        if len(parts) == 3 and parts[0] == "fuzz" and parts[2].endswith("finding(s)"):
            record("fuzz", f"{parts[1]} target: {parts[2].split(',')[0]}", parts[2].endswith(" 0 finding(s)"))
    record("fuzz", "fuzz/smoke.sh", rc == 0, f"rc={rc} in {time.time() - start:.0f} s")


# ---- 10. serial diagnostics buffer ------------------------------------------------------------------------

def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def probe_serial(build, top, frames):
    runner = os.path.join(build, "tools", "runner", "runner")
    cmd = [runner, "--rom", os.path.join(build, "bios", "openbios.bin"), "--disc",
           os.path.join(build, "guest", "demo", "demo.cue"), "--frames", str(frames)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=top)
    samples = []
    start = time.time()
    while p.poll() is None:
        r = rss_kib(p.pid)
        if r:
            samples.append((time.time() - start, r))
        time.sleep(0.5)
    out = p.stdout.read().decode(errors="replace")
    end = time.time() - start
    if p.returncode != 0 or len(samples) < 8:
        record("serial", f"runner {frames} frames", False, f"rc={p.returncode} samples={len(samples)}")
        return
    # The serial port's diagnostic rings (byte trace and interrupts, 1 Mi
    # records each) fill as the pads are polled and then stay at their size:
    # their whole growth is bounded, and a run long enough to fill them ends
    # flat. Other rings (events, audio) are bounded the same way.
    bound_kib = (1048576 * 28 + 1048576 * 24) // 1024 + 16 * 1024
    at = lambda f: min(samples, key=lambda s: abs(s[0] - f * end))[1]
    points = {f: at(f) for f in (0.1, 0.25, 0.5, 0.75, 0.9, 1.0)}
    grown = points[1.0] - points[0.1]
    tail = (points[1.0] - points[0.9]) * 1024 / (frames * 0.1)
    curve = " ".join(f"{int(f * 100)}%:{v // 1024}MiB" for f, v in points.items())
    record("serial", f"runner {frames} frames: RSS grows {grown // 1024} MiB (bound {bound_kib // 1024} MiB)",
           grown <= bound_kib, f"{curve}; last tenth {tail:.0f} bytes a frame")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", default="")
    ap.add_argument("--runner-frames", type=int, default=20000)
    ap.add_argument("--no-fuzz", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    classes = ["toml", "fifo", "migrate", "links", "launch", "debug", "shards", "crash", "fuzz", "serial"]
    chosen = [c for c in a.only.split(",") if c] or classes
    if a.no_fuzz and "fuzz" in chosen:
        chosen.remove("fuzz")
    top = tempfile.mkdtemp(prefix="tw-hostile-")
    try:
        for c in chosen:
            fn = globals()["probe_" + c]
            try:
                fn(build, top, a.runner_frames) if c == "serial" else fn(build, top)
            except Exception as e:  # a probe that cannot run is a failure of its class
                record(c, "probe ran to its end", False, f"{type(e).__name__}: {e}")
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("\nclass     cases  held  failed")
    bad = 0
    for c in chosen:
        rows = RESULTS.get(c, [])
        held = sum(1 for r in rows if r[1])
        bad += len(rows) - held
        print(f"{c:8} {len(rows):6} {held:5} {len(rows) - held:7}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
