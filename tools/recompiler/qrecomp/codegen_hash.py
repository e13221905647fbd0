#!/usr/bin/env python3
"""The overlay code-generation configuration hash of a game.toml: the gc<hash>
part of a module's cache folder. Written apart from the runtime's reader (the
runtime's tests compare the two), so a module built here lands where the
runtime looks.

Usage: python3 -m qrecomp.codegen_hash GAME_TOML  -> prints the hash as 0x%08X.
Reads only the keys that take part in the hash, with the reader's defaults.
"""
import sys
import tomllib

M = 0xFFFFFFFF


class H:
    def __init__(self):
        self.s = 0x8FA669A6

    def byte(self, b):
        self.s = ((self.s ^ b) * 0x01000193) & M

    def label(self, t):
        for c in t.encode("ascii"):
            self.byte(c)
        self.byte(0)

    def word(self, v):
        v &= M
        for i in range(4):
            self.byte((v >> (8 * i)) & 0xFF)

    def words(self, lab, lst):
        u = sorted(set(x & M for x in lst))
        self.label(lab)
        self.word(len(u))
        for w in u:
            self.word(w)

    def records(self, lab, rows, keylen):
        rows = sorted(rows, key=lambda r: tuple(x & M for x in r[:keylen]))
        self.label(lab)
        self.word(len(rows))
        for r in rows:
            for w in r:
                self.word(w)


def hx(s):
    return int(s, 16) & M


def codegen_hash(path):
    """The hash of the game.toml at path (OSError, tomllib.TOMLDecodeError,
    KeyError or ValueError when it cannot be read)."""
    with open(path, "rb") as f:
        d = tomllib.load(f)
    rec = d.get("recompiler", {})
    ws = d.get("widescreen", {})
    cull = ws.get("cull", {})
    cone = cull.get("aspect_cone", {})
    bg = ws.get("bg2d", {})
    bd = ws.get("backdrop", {})
    npl = d.get("netplay", {})

    def hl(t, k):
        return [hx(x) for x in t.get(k, [])]

    h = H()
    h.words("sprite_tag_funcs", hl(ws, "sprite_tag_funcs"))
    h.words("mod_function_entry_funcs", hl(rec, "mod_function_entry_funcs"))
    mr = cull.get("masked_reject", [])
    if mr:
        h.records("cull_masked_reject",
                  [(hx(e["address"]) & 0x1FFFFFFF, hx(e["expected"]), hx(e["reject_mask"])) for e in mr], 1)
    mis = hl(rec, "mod_instruction_sites")
    if mis:
        h.words("mod_instruction_sites", mis)
    h.words("cull_bias", hl(cull, "bias_sites"))
    if hl(cull, "bias_lower_sites"):
        h.words("cull_bias_lower", hl(cull, "bias_lower_sites"))
    for lab, key in [("cull_range", "range_sites"), ("cull_a1", "a1_sites"), ("cull_screen_x", "screen_x_sites"),
                     ("cull_slti", "slti_sites"), ("cull_slti_lower", "slti_lower_sites"),
                     ("cull_bltz", "bltz_sites"), ("cull_negsub", "negsub_sites"),
                     ("cull_vxrange", "vxrange_sites"), ("cull_depth", "depth_sites"),
                     ("cull_plane_nx", "plane_nx_sites"), ("cull_xclip_load", "xclip_load_sites"),
                     ("cull_nclip_keep", "nclip_keep_sites"), ("cull_nclip_exact", "nclip_exact_sites"),
                     ("cull_branch_keep", "branch_keep_sites")]:
        h.words(lab, hl(cull, key))
    w_imms = hl(cull, "screen_w_imms") if "screen_w_imms" in cull else [0x140, 0x141]
    h_imms = hl(cull, "screen_h_imms") if "screen_h_imms" in cull else [0xE0, 0xF1]
    h.words("cull_w_imms", w_imms)
    h.words("cull_h_imms", h_imms)
    h.words("backdrop_x", hl(bd, "x_sites"))
    h.words("backdrop_unsquash", hl(bd, "unsquash_funcs"))
    if hl(cull, "bgez_sites"):
        h.words("cull_bgez", hl(cull, "bgez_sites"))
    cex = hl(cull, "clip_edge_x_load_sites")
    if cex:
        h.words("cull_clip_edge_x_load", cex)
        width = cull.get("clip_edge_width", 0)
        h.word(width if width else (w_imms[0] if w_imms else 0x140))
    lvw = hl(npl, "local_viewport_width_sites")
    if lvw:
        h.words("local_viewport_width", lvw)
    h.label("flags")
    h.word(1 if cull.get("auto_screen_x", False) else 0)
    h.word(1 if cull.get("auto_backdrop", False) else 0)
    h.word(hx(bg["init_func"]) if "init_func" in bg else 0)
    h.word(cull.get("guard_pixels", 0))
    h.word(cull.get("activation_guard_pixels", 0))
    h.records("signed_x_bounds", [(hx(e["address"]), hx(e["expected"])) for e in ws.get("signed_x_bound", [])], 2)
    h.records("cull_keep", [(hx(e["address"]), hx(e["expected"]), e["result"]) for e in cull.get("keep", [])], 3)
    sc = cull.get("scale", [])
    if sc:
        h.records("cull_scale", [(hx(e["address"]), hx(e["expected"]), 1 if e["operand"] == "rt" else 0,
                                  e["half_extent"]) for e in sc], 1)
    h.records("cull_angle", [(hx(e["address"]), hx(e["expected"])) for e in cull.get("angle", [])], 2)
    rows = []
    for e in cone.get("sites", []):
        x = hx(e["expected"])
        thr = e.get("cosine_threshold", (x & 0xFFFF) if (x >> 26) == 0x0A else -1)
        rows.append((hx(e["address"]), x, thr, e.get("object_reg", cone.get("object_reg", 0)),
                     e.get("x_reg", cone.get("x_reg", 0)), e.get("z_reg", cone.get("z_reg", 0)),
                     e.get("y_reg", cone.get("y_reg", 0)), 1 if e.get("queue_guard", True) else 0))
    h.records("aspect_cone", rows, 2)
    scal = [hx(cone["forward_addr"]) if "forward_addr" in cone else 0]
    for k in ["object_type_offset", "object_reg", "x_reg", "z_reg", "y_reg", "hysteresis_pixels", "queue_reserve"]:
        scal.append(cone.get(k, 0))
    scal += [hx(x) for x in cone.get("queue_count_addrs", ["0", "0", "0"])]
    scal += cone.get("queue_capacities", [0, 0, 0])
    scal += [hx(x) for x in cone.get("queue_type_masks", ["0", "0", "0"])]
    for w in scal:
        h.word(w)
    h.records("instruction_patches",
              [(hx(p["address"]) & 0x1FFFFFFF, hx(p["expected"]), hx(p["replacement"])) for p in rec.get("patch", [])],
              3)
    h.label("load_charge_batch")
    lcb = rec.get("load_charge_batch", False)
    h.word(1 if lcb else 0)
    funcs = hl(rec, "load_charge_batch_funcs")
    if lcb and not funcs:
        funcs = hl(rec, "hot_funcs")
    funcs = sorted(funcs)
    h.word(len(funcs))
    for w in funcs:
        h.word(w)
    return h.s


if __name__ == "__main__":
    print("0x%08X" % codegen_hash(sys.argv[1]))
