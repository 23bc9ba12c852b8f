#!/usr/bin/env python3
"""Reference digest of the code sites named by a game.toml, written apart
from the C++ reader: reads the file with tomllib and prints eight hex digits.
32-bit FNV-1a from the seed 0x8FA669A6; labels end with a zero byte, words
are four little-endian bytes. Exit code 77 when tomllib is missing."""
import sys

try:
    import tomllib
except ImportError:
    sys.exit(77)

PHYS = 0x1FFFFFFF


class Fnv:
    def __init__(self):
        self.h = 0x8FA669A6

    def byte(self, b):
        self.h = ((self.h ^ b) * 16777619) & 0xFFFFFFFF

    def label(self, text):
        for b in text.encode() + b"\0":
            self.byte(b)

    def word(self, v):
        for b in (v & 0xFFFFFFFF).to_bytes(4, "little"):
            self.byte(b)

    def sites(self, label, values):
        self.label(label)
        values = sorted(set(values))
        self.word(len(values))
        for v in values:
            self.word(v)

    def records(self, label, recs):
        # recs: word tuples, sorted whole (keys never tie in valid files)
        self.label(label)
        recs = sorted(recs)
        self.word(len(recs))
        for r in recs:
            for w in r:
                self.word(w)


def hx(s):
    return int(s, 16)


def main(path):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    rec = doc.get("recompiler", {})
    ws = doc.get("widescreen", {})
    cull = ws.get("cull", {})
    cone = cull.get("aspect_cone")
    net = doc.get("netplay", {})
    lst = lambda t, k: [hx(x) for x in t.get(k, [])]

    h = Fnv()
    h.sites("sprite_tag_funcs", lst(ws, "sprite_tag_funcs"))
    h.sites("mod_function_entry_funcs", lst(rec, "mod_function_entry_funcs"))
    mr = [(hx(e["address"]) & PHYS, hx(e["expected"]), hx(e["reject_mask"])) for e in cull.get("masked_reject", [])]
    if mr:
        h.records("cull_masked_reject", mr)
    if lst(rec, "mod_instruction_sites"):
        h.sites("mod_instruction_sites", lst(rec, "mod_instruction_sites"))
    h.sites("cull_bias", lst(cull, "bias_sites"))
    if lst(cull, "bias_lower_sites"):
        h.sites("cull_bias_lower", lst(cull, "bias_lower_sites"))
    for label, key in [("cull_range", "range_sites"), ("cull_a1", "a1_sites"), ("cull_screen_x", "screen_x_sites"),
                       ("cull_slti", "slti_sites"), ("cull_slti_lower", "slti_lower_sites"),
                       ("cull_bltz", "bltz_sites"), ("cull_negsub", "negsub_sites"),
                       ("cull_vxrange", "vxrange_sites"), ("cull_depth", "depth_sites"),
                       ("cull_plane_nx", "plane_nx_sites"), ("cull_xclip_load", "xclip_load_sites"),
                       ("cull_nclip_keep", "nclip_keep_sites"), ("cull_nclip_exact", "nclip_exact_sites"),
                       ("cull_branch_keep", "branch_keep_sites")]:
        h.sites(label, lst(cull, key))
    w_imms = lst(cull, "screen_w_imms") if "screen_w_imms" in cull else [0x140, 0x141]
    h_imms = lst(cull, "screen_h_imms") if "screen_h_imms" in cull else [0xE0, 0xF1]
    h.sites("cull_w_imms", w_imms)
    h.sites("cull_h_imms", h_imms)
    backdrop = ws.get("backdrop", {})
    h.sites("backdrop_x", lst(backdrop, "x_sites"))
    h.sites("backdrop_unsquash", lst(backdrop, "unsquash_funcs"))
    if lst(cull, "bgez_sites"):
        h.sites("cull_bgez", lst(cull, "bgez_sites"))
    if lst(cull, "clip_edge_x_load_sites"):
        h.sites("cull_clip_edge_x_load", lst(cull, "clip_edge_x_load_sites"))
        h.word(cull.get("clip_edge_width") or (w_imms[0] if w_imms else 320))
    if lst(net, "local_viewport_width_sites"):
        h.sites("local_viewport_width", lst(net, "local_viewport_width_sites"))

    h.label("flags")
    h.word(int(cull.get("auto_screen_x", False)))
    h.word(int(cull.get("auto_backdrop", False)))
    h.word(hx(ws.get("bg2d", {}).get("init_func", "0")))
    h.word(cull.get("guard_pixels", 0))
    h.word(cull.get("activation_guard_pixels", 0))

    h.records("signed_x_bounds", [(hx(e["address"]), hx(e["expected"])) for e in ws.get("signed_x_bound", [])])
    h.records("cull_keep", [(hx(e["address"]), hx(e["expected"]), e["result"]) for e in cull.get("keep", [])])
    scale = [(hx(e["address"]), hx(e["expected"]), {"rs": 0, "rt": 1}[e["operand"]], e["half_extent"])
             for e in cull.get("scale", [])]
    if scale:
        h.records("cull_scale", scale)
    h.records("cull_angle", [(hx(e["address"]), hx(e["expected"])) for e in cull.get("angle", [])])

    cone = cone or {}
    regs = [cone.get(k, 0) for k in ("object_reg", "x_reg", "z_reg", "y_reg")]
    sites = []
    for s in cone.get("sites", []):
        expected = hx(s["expected"])
        threshold = s.get("cosine_threshold", expected & 0xFFFF)
        site_regs = [s.get(k, regs[i]) for i, k in enumerate(("object_reg", "x_reg", "z_reg", "y_reg"))]
        sites.append((hx(s["address"]), expected, threshold, *site_regs, int(s.get("queue_guard", True))))
    h.records("aspect_cone", sites)
    for w in [hx(cone.get("forward_addr", "0")), cone.get("object_type_offset", 0), *regs,
              cone.get("hysteresis_pixels", 0), cone.get("queue_reserve", 0)]:
        h.word(w)
    for w in [hx(x) for x in cone.get("queue_count_addrs", ["0"] * 3)] + cone.get("queue_capacities", [0] * 3) + \
            [hx(x) for x in cone.get("queue_type_masks", ["0"] * 3)]:
        h.word(w)

    h.records("instruction_patches", [(hx(p["address"]) & PHYS, hx(p["expected"]), hx(p["replacement"]))
                                      for p in rec.get("patch", [])])
    h.label("load_charge_batch")
    h.word(int(rec.get("load_charge_batch", False)))
    batch = sorted(lst(rec, "load_charge_batch_funcs"))  # repeats kept
    h.word(len(batch))
    for v in batch:
        h.word(v)
    print(f"{h.h:08X}")


if __name__ == "__main__":
    main(sys.argv[1])
