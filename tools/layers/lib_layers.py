#!/usr/bin/env python3
"""Checks that the module libraries form layers.

Reads a manifest of lines "name<TAB>archive<TAB>dep;dep;..." (written by CMake
at generate time), then with nm:
  - every declared dependency graph must be acyclic;
  - every symbol a library leaves undefined and some other module library
    defines must be defined by a library the first one lists, directly or
    through the libraries below it.
Prints each offending call edge (library -> library: symbols) and exits 1 on
any fault. With --edges it prints every cross-library edge and exits 0.
"""
import subprocess
import sys
from collections import defaultdict


def nm_symbols(nm, archive):
    out = subprocess.run([nm, "-g", "--format=posix", archive], check=True,
                         capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        sym, kind = parts[0], parts[1]
        if kind in ("U",):
            undefined.add(sym)
        elif kind in ("w", "v"):
            continue
        else:
            defined.add(sym)
    return defined, undefined - defined


def main(argv):
    nm = "nm"
    edges_only = False
    args = []
    for a in argv[1:]:
        if a.startswith("--nm="):
            nm = a[5:]
        elif a == "--edges":
            edges_only = True
        else:
            args.append(a)
    if len(args) != 1:
        print("usage: lib_layers.py [--nm=NM] [--edges] MANIFEST", file=sys.stderr)
        return 2
    libs, deps = {}, {}
    with open(args[0]) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, archive, dl = line.split("\t")
            libs[name] = archive
            deps[name] = [d for d in dl.split(";") if d]
    for name in deps:
        deps[name] = [d for d in deps[name] if d in libs and d != name]

    faults = 0
    # Declared graph: acyclic.
    state = {}
    order = []

    def visit(n, path):
        nonlocal faults
        if state.get(n) == 1:
            cyc = path[path.index(n):] + [n]
            print("declared cycle: " + " -> ".join(cyc))
            faults += 1
            return
        if state.get(n) == 2:
            return
        state[n] = 1
        for d in deps[n]:
            visit(d, path + [n])
        state[n] = 2
        order.append(n)

    for n in sorted(libs):
        visit(n, [])

    below = {}
    for n in order:
        s = set()
        for d in deps[n]:
            s.add(d)
            s |= below.get(d, set())
        below[n] = s

    syms = {n: nm_symbols(nm, a) for n, a in libs.items()}
    owner = {}
    for n, (d, _) in syms.items():
        for s in d:
            owner.setdefault(s, n)
    edges = defaultdict(list)
    for n, (_, u) in syms.items():
        for s in u:
            o = owner.get(s)
            if o is not None and o != n:
                edges[(n, o)].append(s)
    for (a, b), ss in sorted(edges.items()):
        upward = b not in below.get(a, set())
        if edges_only or upward:
            tag = "UPWARD " if upward else ""
            print(f"{tag}{a} -> {b}: {len(ss)}: " + " ".join(sorted(ss)[:8]) +
                  (" ..." if len(ss) > 8 else ""))
        if upward and not edges_only:
            faults += 1
    if faults and not edges_only:
        print(f"{faults} layering fault(s)")
        return 1
    if not edges_only:
        print(f"{len(libs)} libraries form layers: " + " < ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
