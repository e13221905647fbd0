"""Overlay modules: guest code the game loads into RAM at run time, translated
into one native shared object with its range manifest.

Input is a block: bytes at their load address, the entries the game
dispatches to, optionally the pcs the interpreter was seen executing, the
segment the code runs in, and the game's text window (the executable's text,
which has translations of its own: its bytes are never translated here, and
transfers into it leave to the dispatcher).

Functions are found by following branches and calls from the entries (and
from executed pcs that nothing else reaches), never by reading data. Each
function is a start and the words its flow reaches before the next start;
only reached words are translated, so the ranges a function's CRC covers are
the runs of its instruction words and never hold data. A word the runtime's
delay-slot test would refuse (a branch whose delay slot is not translatable
or holds another transfer, branch-likely and coprocessor branches, unknown
REGIMM forms) is not translated: control that reaches it leaves with pc at it.

Every function is exported as func_%08X (its entry in its segment); its
prologue takes pc 0 or its entry as a start and its resume addresses as
resumes (every block start with cps), and reports any other pc through the
host table's bad-entry slot without running anything. Block exits go
through the host table's interrupt-check slot that also charges the cycles
the code counted since its last charge.

Names of the files are made of numbers only: the region base, the CRC-32 of
the translated bytes in address order, and the CRC-32 of the sorted entries
with the runtime id and the translator version.
"""

import argparse
import hashlib
import os
import struct
import zlib

from . import manifest as man
from . import mips
from .analysis import Function
from .emit import FunctionEmitter, Naming
from .program import TranslateError

SEGMENTS = {"kuseg": 0x00000000, "kseg0": 0x80000000, "kseg1": 0xA0000000}
WINDOW = man.WINDOW
PSX_EXE_HEADER = 0x800


def phys(a):
    return a & 0x1FFFFFFF


def text_window_of_exe(path):
    """(physical start, end) of a PS-X EXE's text, from its header."""
    try:
        with open(path, "rb") as f:
            head = f.read(PSX_EXE_HEADER)
    except OSError as ex:
        raise TranslateError(str(ex))
    if len(head) < 0x20 or head[:8] != b"PS-X EXE":
        raise TranslateError(f"{path}: not a PS-X EXE")
    t_addr, t_size = struct.unpack_from("<II", head, 0x18)
    return phys(t_addr), phys(t_addr) + t_size


class Block:
    """The block's words at their physical addresses, seen through a segment."""

    def __init__(self, data, base, segment, text_window=None):
        if segment not in SEGMENTS.values():
            raise TranslateError(f"segment {segment:#010x} is none of kuseg, kseg0, kseg1")
        if base & 3:
            raise TranslateError(f"block address {base:#010x} is not word-aligned")
        self.data = bytes(data) + b"\0" * (-len(data) & 3)
        if not self.data:
            raise TranslateError("the block is empty")
        self.lo = phys(base)
        self.hi = self.lo + len(self.data)
        if self.hi > WINDOW:
            raise TranslateError(f"the block {self.lo:#x}..{self.hi:#x} runs past the 8 MiB RAM window")
        self.segment = segment
        self.text = text_window

    def in_text(self, p):
        return self.text is not None and self.text[0] <= p < self.text[1]

    def holds(self, a):
        """A translatable word: in the block, in the segment, not game text."""
        p = phys(a)
        return (not a & 3 and a & 0xE0000000 == self.segment and self.lo <= p and p + 4 <= self.hi
                and not self.in_text(p))

    def word(self, a):
        return struct.unpack_from("<I", self.data, phys(a) - self.lo)[0]

    def word_phys(self, p):
        return self.word(p)

    def bytes_at(self, p, n):
        return self.data[p - self.lo:p - self.lo + n]

    def address(self, p):
        return self.segment | phys(p)


class _Walk:
    def __init__(self):
        self.reached = set()
        self.exits = set()     # untranslated addresses control arrives at
        self.out = []          # branch and jump targets outside the function
        self.calls = []        # call targets


def _runs(addresses):
    runs = []
    for a in sorted(addresses):
        if runs and runs[-1][1] == a:
            runs[-1][1] = a + 4
        else:
            runs.append([a, a + 4])
    return [(s, e) for s, e in runs]


class OverlayAnalysis:
    def __init__(self, block, entries, executed=(), cps=False):
        self.block = block
        self.cps = cps
        self.functions = []
        seeds = set()
        for e in entries:
            a = block.address(e)
            if not block.holds(a):
                why = "is game text" if block.in_text(phys(a)) else "lies outside the block or is misaligned"
                raise TranslateError(f"entry {e & 0xFFFFFFFF:#010x} {why}")
            if self._stop(a):
                raise TranslateError(f"entry {a:#010x}: its first word cannot be translated")
            seeds.add(a)
        if not seeds:
            raise TranslateError("a block needs at least one entry")
        executed = sorted(a for a in (block.address(x) for x in executed) if block.holds(a) and not self._stop(a))
        self._discover(seeds, executed)

    # --- words ---

    def _stop(self, a):
        """A word this translator leaves to the interpreter."""
        w = self.block.word(a)
        if mips.decode(a, w).kind == "invalid" or man.fails_alone(w):
            return True
        if man.is_jump_or_branch(w):
            s = (a + 4) & 0xFFFFFFFF
            if not self.block.holds(s) or phys(s) > 0x7FFFFC:
                return True
            ws = self.block.word(s)
            return man.refused_in_delay_slot(ws) or mips.decode(s, ws).kind == "invalid"
        return False

    def _startable(self, a):
        return self.block.holds(a) and not self._stop(a)

    # --- discovery ---

    def _walk(self, s, bound):
        w = _Walk()
        slot_only = set()   # delay slots not (yet) reached as instructions of their own
        pending = [s]
        while pending:
            a = pending.pop()
            while True:
                if a in slot_only:
                    # A delay slot entered directly runs and continues after itself.
                    slot_only.discard(a)
                    a += 4
                    continue
                if a in w.reached:
                    break
                if not (s <= a < bound) or not self.block.holds(a) or self._stop(a):
                    w.exits.add(a)
                    break
                i = mips.decode(a, self.block.word(a))
                w.reached.add(a)
                if not i.is_control:
                    a += 4
                    continue
                slot = a + 4
                if slot not in w.reached:
                    w.reached.add(slot)
                    slot_only.add(slot)
                t = i.target
                if i.is_call:
                    if t is not None:
                        w.calls.append(t)
                    a += 8          # the call returns after its delay slot
                    continue
                if t is not None:
                    if s <= t < bound:
                        pending.append(t)
                    else:
                        w.out.append(t)
                if i.is_unconditional:
                    break
                a += 8
        return w

    def _bounds(self, starts, caps):
        order = sorted(starts)
        end = self.block.address(self.block.hi)
        out = {}
        for k, s in enumerate(order):
            b = order[k + 1] if k + 1 < len(order) else end
            out[s] = min(b, caps.get(s, b))
        return out

    def _discover(self, seeds, executed):
        starts = set(seeds)
        caps = {}       # a function whose words form more than 16 runs ends before its 17th
        while True:
            while True:
                walks = {}
                new = set()
                changed = False
                for s, bound in self._bounds(starts, caps).items():
                    w = self._walk(s, bound)
                    runs = _runs(w.reached)
                    if len(runs) > man.MAX_RANGES:
                        caps[s] = runs[man.MAX_RANGES][0]
                        changed = True
                        continue
                    walks[s] = w
                    for t in w.out + w.calls:
                        if t not in starts and self._startable(t):
                            new.add(t)
                if not new and not changed:
                    break
                starts |= new
            covered = set()
            for w in walks.values():
                covered |= w.reached
            fresh = [a for a in executed if a not in covered and a not in starts]
            if not fresh:
                break
            starts |= set(fresh)
        self.functions = [self._function(s, walks[s]) for s in sorted(starts)]

    def _function(self, s, w):
        insns = {a: mips.decode(a, self.block.word(a)) for a in w.reached}
        f = Function(s, max(insns) + 4, "%08X" % s)
        f.insns = insns
        f.exits = w.exits
        labels = {s}
        resume = set()
        after_exit = True
        a = s
        while a < f.end:
            i = insns.get(a)
            if i is None:
                after_exit = True
                a += 4
                continue
            if after_exit:
                labels.add(a)
                after_exit = False
            if i.is_control:
                if i.target is not None and not i.is_call and i.target in insns:
                    labels.add(i.target)
                if i.is_call and a + 8 in insns:
                    resume.add(a + 8)       # where the call returns
                after_exit = True
                a += 8
                continue
            a += 4
        labels = {x for x in labels if x in insns}
        if self.cps:
            resume = labels - {s}
        f.labels = labels | resume
        f.resume = resume
        f.calls_out = {t for t in w.out + w.calls}
        f.falls_through = f.end in w.exits
        f.fall_address = f.end if f.falls_through else None
        return f

    def function_entered_at(self, addr):
        for f in self.functions:
            if f.start == addr:
                return f
        return None


def function_ranges(f):
    """(kseg0 start, length) of the runs of a function's translated words."""
    return [(0x80000000 | phys(s), e - s) for s, e in _runs(f.insns)]


def pair_identity(fr_lines, runtime_id, version):
    """64 bits of SHA-256 over the F/R lines, the runtime id and the translator version."""
    text = fr_lines + "runtime %016X\ntranslator %s\n" % (runtime_id, version)
    return int.from_bytes(hashlib.sha256(text.encode("ascii")).digest()[:8], "big")


class OverlayModule:
    def __init__(self, block, analysis, runtime_id, version, source=""):
        self.block = block
        self.a = analysis
        self.runtime_id = runtime_id
        # With cps the same words make other code (every block start resumes):
        # the version it is named and identified by says so.
        self.version = version + ("+cps" if analysis.cps else "")
        self.source = source
        self.functions = []
        for f in analysis.functions:
            ranges = function_ranges(f)
            crc = man.ranges_crc(block.bytes_at, ranges)
            self.functions.append(man.Function(f.start, crc, ranges))
        self.pair_id = pair_identity(man.function_lines(self.functions), runtime_id, version)

    # --- names ---

    def region(self):
        return self.block.lo & ~0xFFF

    def content_crc(self):
        """CRC-32 of every translated word once, in address order."""
        words = set()
        for f in self.a.functions:
            words |= set(phys(a) for a in f.insns)
        crc = 0
        for s, e in _runs(words):
            crc = zlib.crc32(self.block.bytes_at(s, e - s), crc)
        return crc & 0xFFFFFFFF

    def entries_crc(self):
        entries = sorted(f.entry for f in self.functions)
        data = b"".join(struct.pack("<I", e) for e in entries) + struct.pack("<Q", self.runtime_id)
        return zlib.crc32(data + self.version.encode("ascii")) & 0xFFFFFFFF

    def stem(self):
        return "%08X_%08X_%08X" % (self.region(), self.content_crc(), self.entries_crc())

    # --- the manifest ---

    def manifest(self):
        m = man.Manifest()
        m.functions = self.functions
        m.segment = self.block.segment
        m.pair_id = self.pair_id
        m.provenance = man.PROVENANCE_HOSTED
        return m

    def manifest_text(self):
        return man.format_manifest(self.manifest(), comments=(
            "built by %s for runtime %016X" % (self.version, self.runtime_id),))

    def check(self, text):
        """What the runtime checks before it trusts the module: a failure here
        means nothing may be published."""
        m = man.parse_manifest(text.encode("ascii"))
        if m is None:
            raise TranslateError("the manifest breaks a rule of the format")
        if m.functions != self.functions or m.segment != self.block.segment or m.pair_id != self.pair_id:
            raise TranslateError("the manifest does not read back as written")
        for f in m.functions:
            if not man.man_structurally_valid(f):
                raise TranslateError(f"function {f.entry:#010x} fails the structural check")
            if not man.ranges_delay_slots_hashed(self.block.word_phys, f.ranges):
                raise TranslateError(f"function {f.entry:#010x} fails the delay-slot test")
            if man.ranges_crc(self.block.bytes_at, f.ranges) != f.crc:
                raise TranslateError(f"function {f.entry:#010x}: its CRC does not cover its ranges")

    # --- the code ---

    def source_text(self):
        naming = Naming("game")
        lo, hi = self.block.address(self.block.lo), self.block.address(self.block.hi)
        o = [f"// Generated by tools/recompiler from {self.source}: do not edit.",
             f"// Overlay module: {len(self.functions)} function(s) of the block {lo:08X}..{hi:08X}.",
             '#include "runtime/recompiled.h"',
             '#include "overlay/overlay_module_abi.h"',
             '#include "overlay/overlay_runtime_id.h"',
             "",
             f"static_assert({'QUARRIN_OVERLAY_RUNTIME_ID'} == 0x{self.runtime_id:016X}ull,",
             '              "overlay/overlay_runtime_id.h is not the one this module\'s manifest was made for");',
             "",
             "namespace {",
             "// The host table handed to overlay_init, and its block-exit slot (read",
             "// there once: every block exit calls it with the cycles counted since",
             "// the last charge; it says whether nothing but the commit ran).",
             "const OverlayCallbacks* q_host = nullptr;",
             "OverlayCiAtChargeFn q_ci_at_fn = nullptr;",
             "inline int q_ci_at(CPUState* c, uint32_t next, uint32_t& n)",
             "{",
             "    const int quiet = q_ci_at_fn(c, next, n);",
             "    n = 0;",
             "    return quiet;",
             "}",
             "// A guest call whose return address resumes the caller: 1 when it was made",
             "// and control is back there (go on natively), 0 to leave with pc as it is.",
             "OverlayNativeCallFn q_call_fn = nullptr;",
             "inline bool q_call(CPUState* c, uint32_t target, uint32_t ret, OverlayFunctionFn self)",
             "{",
             "    return q_call_fn(c, target, ret, self) != 0;",
             "}",
             "inline void q_bad_entry(CPUState* c, uint32_t owner, uint32_t pc)",
             "{",
             "    reinterpret_cast<OverlayBadEntryFn>(q_host->slot[OVERLAY_CB_BAD_ENTRY])(c, owner, pc);",
             "}",
             "// Tracked code (the load state fixed by a RAM load): the fetches report",
             "// whether they called out, which may have changed the state; the RAM",
             "// words of loads whose timing the code stores itself.",
             "PSX_UNIT_INLINE bool q_fetch(CPUState* c, uint32_t a, uint32_t& n, PsxUnitFlags& f)",
             "{",
             "    if (f.icache == 0 || (f.icache > 0 && __builtin_expect(g_psx_icache_tv[(a >> 2) & 0x3FF] == a, 1)))",
             "        return false;",
             "    psx_unit_fetch_local(c, a, n, f);",
             "    return true;",
             "}",
             "PSX_UNIT_INLINE bool q_fetch_in_line(CPUState* c, uint32_t a, uint32_t& n, PsxUnitFlags& f)",
             "{",
             "    return __builtin_expect(f.unsound != 0, 0) && q_fetch(c, a, n, f);",
             "}",
             "// The load state at rest: nothing pending and no credit at the index,",
             "// so no step spends one until the next load.",
             "PSX_UNIT_INLINE bool q_at_rest(const CPUState* c)",
             "{",
             "    return c->load_pending_target == 32 && c->load_credit[c->load_credit_index] == 0;",
             "}",
             "PSX_UNIT_INLINE bool q_at_rest0(const CPUState* c) { return q_at_rest(c) && c->load_credit[0] == 0; }",
             "PSX_UNIT_INLINE void q_spend_at(CPUState* c, uint32_t i, uint32_t& n)",
             "{",
             "    uint8_t& credit = c->load_credit[i];",
             "    if (credit)",
             "        credit--;",
             "    else",
             "        n++;",
             "}",
             "// What those loads test, read with the flags (after a label or a call",
             "// out): whether a load may take the RAM way at all, the RAM and its mask.",
             "struct QLoads {",
             "    uint8_t* ram;",
             "    uint32_t mask;",
             "    int32_t ram_way;",
             "};",
             "PSX_UNIT_INLINE void q_loads_read(QLoads& l)",
             "{",
             "    l.ram_way = g_ls_mode == 0 && g_ds_recording == 0 && g_psx_load_delay > 0;",
             "    l.ram = g_psx_ram;",
             "    l.mask = g_psx_ram_mask;",
             "}",
             "// psx_unit_load_is_local.",
             "PSX_UNIT_INLINE bool q_ram_way(const QLoads& l, uint32_t a)",
             "{",
             "    return l.ram_way && (a & 0x1FFFFFFF) < 0x800000 && a < 0xC0000000u;",
             "}",
             "PSX_UNIT_INLINE uint32_t q_ram_word(const QLoads& l, uint32_t a)",
             "{",
             "    uint32_t v;",
             "    std::memcpy(&v, l.ram + ((a & 0x1FFFFFFF) & l.mask & ~3u), 4);",
             "    return v;",
             "}",
             "PSX_UNIT_INLINE uint32_t q_ram_half(const QLoads& l, uint32_t a)",
             "{",
             "    uint16_t v;",
             "    std::memcpy(&v, l.ram + ((a & 0x1FFFFFFF) & l.mask & ~1u), 2);",
             "    return v;",
             "}",
             "// The precise-geometry hooks (psx_unit_pgxp_*), reading q_l again after",
             "// their call, which also ends what q_m knows.",
             "#define Q_PGXP_HOOK(name, params, args)         \\",
             "    PSX_UNIT_INLINE void q_pgxp_##name params   \\",
             "    {                                           \\",
             "        if (__builtin_expect(f.pgxp != 0, 0)) { \\",
             "            psx_pgxp_##name args;               \\",
             "            psx_unit_flags_load(f);             \\",
             "            q_loads_read(l);                    \\",
             "            m = 0;                              \\",
             "        }                                       \\",
             "    }",
             "Q_PGXP_HOOK(alu, (CPUState* c, PsxUnitFlags& f, QLoads& l, int& m, uint32_t insn, uint32_t r, uint32_t a,",
             "                  uint32_t b),",
             "            (c, insn, r, a, b))",
             "Q_PGXP_HOOK(load, (CPUState* c, PsxUnitFlags& f, QLoads& l, int& m, uint32_t insn, uint32_t addr, uint32_t v),",
             "            (c, insn, addr, v))",
             "Q_PGXP_HOOK(store, (CPUState* c, PsxUnitFlags& f, QLoads& l, int& m, uint32_t insn, uint32_t addr, uint32_t v),",
             "            (c, insn, addr, v))",
             "Q_PGXP_HOOK(muldiv, (CPUState* c, PsxUnitFlags& f, QLoads& l, int& m, uint32_t insn, uint32_t hi, uint32_t lo,",
             "                     uint32_t rs, uint32_t rt),",
             "            (c, insn, hi, lo, rs, rt))",
             "Q_PGXP_HOOK(cop2, (CPUState* c, PsxUnitFlags& f, QLoads& l, int& m, uint32_t insn, uint32_t v, uint32_t addr),",
             "            (c, insn, v, addr))",
             "#undef Q_PGXP_HOOK",
             "// The multiplier in overlay code: q_m is 1 where its last commit",
             "// (psx_unit_charge_commit_local) answered 1 and nothing has called out",
             "// since, so the gates that commit tested still hold and the batch is",
             "// still empty; the next commit then only adds the local count.",
             "PSX_UNIT_INLINE int q_charge_commit(uint32_t& n, int quiet)",
             "{",
             "    if (!quiet) return psx_unit_charge_commit_local(n);",
             "    const uint32_t b = n;",
             "    n = 0;",
             "    if (b == 0) return 1;",
             "    g_psx_cyc_batch_limit = 0;",
             "    psx_cycle_count += b;",
             "    if (psx_cycle_count < psx_next_service_cycle) return 1;  // no device service runs",
             "    psx_devices_service_to_now();",
             "    return 2;",
             "}",
             "// psx_unit_muldiv_set_local; answers the new q_m.",
             "PSX_UNIT_INLINE int q_muldiv_set(CPUState* c, uint32_t latency, uint32_t& n, int quiet)",
             "{",
             "    const int r = q_charge_commit(n, quiet);",
             "    if (r)",
             "        c->muldiv_ready_cycle = psx_cycle_count + latency;",
             "    else",
             "        psx_unit_muldiv_set(c, latency);",
             "    return r == 1;",
             "}",
             "// psx_unit_muldiv_stall_local (MFHI/MFLO); answers the new q_m. rest: the",
             "// credit at the index is known to be 0, which the wait would leave 0.",
             "PSX_UNIT_INLINE int q_muldiv_stall(CPUState* c, uint32_t& n, int quiet, bool rest)",
             "{",
             "    const int r = q_charge_commit(n, quiet);",
             "    if (r == 0) {",
             "        psx_unit_muldiv_stall(c);",
             "        return 0;",
             "    }",
             "    if (r == 2) {",
             "        psx_unit_muldiv_wait(c, false);",
             "        return 0;",
             "    }",
             "    const uint64_t ready = c->muldiv_ready_cycle;",
             "    const uint64_t d = ready > psx_cycle_count ? ready - psx_cycle_count : 0;",
             "    if (d == 0) return 1;",
             "    if (d == 1) {",
             "        c->muldiv_ready_cycle -= 1;",
             "        return 1;",
             "    }",
             "    if (!rest) {",
             "        uint8_t& credit = c->load_credit[c->load_credit_index];",
             "        credit = d >= credit ? 0 : (uint8_t)(credit - d);",
             "    }",
             "    psx_cycle_count += (uint32_t)d;",
             "    if (psx_cycle_count < psx_next_service_cycle) return 1;",
             "    psx_devices_service_to_now();",
             "    return 0;",
             "}",
             "}  // namespace",
             "// Defined at the end; the stores compare it with the pending flush.",
             'extern "C" void overlay_flush_cycles(void);',
             "// Whether the parity trace is armed (debug/diag_traces.h, not among the module headers).",
             'extern "C" int32_t g_parity_trace_armed;',
             "namespace {",
             "// A store of psx_unit_store's direct case that no observer can see: no",
             "// parity trace armed (its recorder notes stores only then), no card watch,",
             "// above the kernel's RAM, outside the game text's reference copy, on a",
             "// page no translated or overlay code is known on. What is left, the count",
             "// and the store, reads neither guest time nor the load state, and calls",
             "// nothing: the code goes on with its local count, tracked state and flags.",
             "template <uint32_t W>",
             "PSX_UNIT_INLINE bool q_store_quiet(const CPUState* c, uint32_t a, uint32_t v)",
             "{",
             "    if (!psx_unit_store_is_direct<W>(c, a, overlay_flush_cycles)) return false;",
             "    const uint32_t o = (a & 0x1FFFFFFF) & g_psx_ram_mask;",
             "    const uint32_t page = o / 4096;",
             "    if (g_parity_trace_armed | g_card_data_writes_armed) return false;",
             "    if (o < 0x10000 || (o >= psx_text_ref_lo && o < psx_text_ref_hi)) return false;",
             "    if (((g_dirty_ram_exec_page_bitmap[page / 32] | psx_overlay_watch_bitmap[page / 32]) >> (page % 32)) & 1)",
             "        return false;",
             "    g_guest_store_count++;",
             "    if constexpr (W == 4) psx_mem_wr32(psx_mem_ram + o, v);",
             "    if constexpr (W == 2) psx_mem_wr16(psx_mem_ram + o, (uint16_t)v);",
             "    if constexpr (W == 1) psx_mem_ram[o] = (uint8_t)v;",
             "    return true;",
             "}",
             "}  // namespace",
             ""]
        for f in self.a.functions:
            o.append(FunctionEmitter(self.a, f, naming, {"overlay": True}).emit())
        o += ["OVERLAY_MODULE_EXPORT uint32_t overlay_abi(void) { return OVERLAY_MODULE_ABI; }",
              f"OVERLAY_MODULE_EXPORT uint64_t overlay_pair_id(void) {{ return 0x{self.pair_id:016X}ull; }}",
              "OVERLAY_MODULE_EXPORT uint64_t overlay_runtime_id(void) { return QUARRIN_OVERLAY_RUNTIME_ID; }",
              "OVERLAY_MODULE_EXPORT void overlay_init(OverlayCallbacks* cb)",
              "{",
              "    q_host = cb;",
              "    q_ci_at_fn = reinterpret_cast<OverlayCiAtChargeFn>(cb->slot[OVERLAY_CB_CI_AT_CHARGE]);",
              "    q_call_fn = reinterpret_cast<OverlayNativeCallFn>(cb->slot[OVERLAY_CB_NATIVE_CALL]);",
              "}",
              "// Nothing to flush: the code hands its cycles to the batch before every call and store.",
              "OVERLAY_MODULE_EXPORT void overlay_flush_cycles(void) {}",
              ""]
        return "\n".join(o)


def translate(data, base, entries, *, segment=0x80000000, executed=(), cps=False, text_window=None,
              runtime_id, version, source=""):
    """The module of a block; its manifest has passed the runtime's checks."""
    block = Block(data, base, segment, text_window)
    mod = OverlayModule(block, OverlayAnalysis(block, entries, executed, cps), runtime_id, version, source)
    mod.check(mod.manifest_text())
    return mod


# --- inputs ---

def block_of_elf(path):
    """(bytes, load address, entry) of a linked ELF: its allocated sections
    from the lowest address to the highest, gaps zero-filled."""
    from . import elf as elfmod
    try:
        e = elfmod.load(path)
    except (OSError, elfmod.ElfError) as ex:
        raise TranslateError(str(ex))
    secs = [s for s in e.sections if s.allocated and s.type != elfmod.SHT_NOBITS and s.size]
    if not any(s.executable for s in secs):
        raise TranslateError(f"{path}: no executable section")
    lo = min(s.addr for s in secs)
    hi = max(s.addr + s.size for s in secs)
    if hi - lo > WINDOW:
        raise TranslateError(f"{path}: its sections span more than 8 MiB")
    data = bytearray(hi - lo)
    for s in secs:
        data[s.addr - lo:s.addr - lo + len(s.data)] = s.data
    return bytes(data), lo, e.entry


def number(text):
    """An address or count on a command line (0x for hex)."""
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")


def block_of_args(ap, args):
    """(bytes, load address, entries, source name) of --raw/--base or --elf."""
    if args.raw:
        if args.base is None:
            ap.error("--raw needs --base")
        try:
            with open(args.raw, "rb") as f:
                data = f.read()
        except OSError as ex:
            raise TranslateError(str(ex))
        return data, args.base, args.entry, os.path.basename(args.raw)
    if args.elf:
        data, base, entry = block_of_elf(args.elf)
        return data, base, args.entry or [entry], os.path.basename(args.elf)
    ap.error("an overlay block comes from --raw or --elf")


def segment_number(text):
    t = text.lower()
    if t in SEGMENTS:
        return SEGMENTS[t]
    try:
        v = int(text, 0)
    except ValueError:
        v = None
    if v not in SEGMENTS.values():
        raise TranslateError(f"segment {text!r}: expected kuseg, kseg0, kseg1 or 0x00000000, 0x80000000, 0xA0000000")
    return v


def add_block_arguments(ap):
    """The options that describe a block besides its bytes (shared by
    recompile.py --kind overlay and build_overlay_module.py)."""
    ap.add_argument("--segment", default="kseg0",
                    help="segment the code runs in: kseg0 (default), kuseg or kseg1")
    ap.add_argument("--cps", action="store_true", help="every block start is a resume address")
    ap.add_argument("--game-exe", help="the game's PS-X EXE: its text is never translated")
    ap.add_argument("--executed", type=number, action="append", default=[],
                    help="a pc the interpreter executed (repeatable; discovery seed)")
    ap.add_argument("--runtime-include", action="append", default=[],
                    help="include folder of the runtime's headers (repeatable)")


def translate_args(args, data, base, entries, source):
    """translate() with the options of add_block_arguments; the runtime id is
    checked against the include folders."""
    from . import runtime_id
    from .version import translator_version
    if not args.runtime_include:
        raise TranslateError("--runtime-include is required")
    try:
        rid = runtime_id.checked(args.runtime_include)
    except (runtime_id.RuntimeIdError, OSError) as ex:
        raise TranslateError(str(ex))
    text = text_window_of_exe(args.game_exe) if args.game_exe else None
    return translate(data, base, entries, segment=segment_number(args.segment), executed=args.executed,
                     cps=args.cps, text_window=text, runtime_id=rid, version=translator_version(),
                     source=source)
