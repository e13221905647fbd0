"""The translator's overlay front end (recompile.py --kind overlay) on small
hand-assembled blocks, its manifest checks, and build_overlay_module.py's
publication (the C++ tests load and run what it builds)."""

import hashlib
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TOOLS = os.path.join(ROOT, "tools", "recompiler")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(ROOT, "tests", "recomp"))

from qrecomp import manifest as man  # noqa: E402
from qrecomp import overlay, program, runtime_id  # noqa: E402
from test_recompiler import JR_RA, NOP, addiu, beq, i, j, jal  # noqa: E402

BASE = 0x80100000
RID = 0x0123456789ABCDEF
VERSION = "test-7"
GAME_FN = 0x80010100       # a function of the game's text
OUTSIDE = 0x80200000       # code outside the block


def bne(rs, rt, off):
    return i(5, rs, rt, off)


def sw(rt, off, base):
    return i(0x2B, base, rt, off)


def lw(rt, off, base):
    return i(0x23, base, rt, off)


def words_bytes(words):
    return b"".join(struct.pack("<I", w) for w in words)


# A: two entries (A, C), a loop, a branch over a data word, a call into game
# text, a call inside the block (B), a jump out of the block, data after it;
# C's last word is a branch whose delay slot lies past the block.
A, B, C = BASE, BASE + 0x48, BASE + 0x54
FIXTURE = [
    addiu(29, 29, -8),          # 00 A
    sw(31, 0, 29),              # 04
    addiu(4, 0, 3),             # 08
    addiu(4, 4, -1),            # 0c loop
    bne(4, 0, -2),              # 10 -> 0c
    addiu(2, 2, 1),             # 14 (delay slot)
    beq(0, 0, 2),               # 18 -> 24, over the data word
    NOP,                        # 1c
    0xDEADBEEF,                 # 20 data
    jal(GAME_FN),               # 24 a call into game text
    NOP,                        # 28
    jal(B),                     # 2c a call inside the block
    NOP,                        # 30
    lw(31, 0, 29),              # 34
    j(OUTSIDE),                 # 38 a jump out of the block
    addiu(29, 29, 8),           # 3c
    0x00000000, 0x12345678,     # 40 data
    addiu(3, 0, 5),             # 48 B
    JR_RA,                      # 4c
    NOP,                        # 50
    addiu(8, 0, 1),             # 54 C
    bne(8, 0, -2),              # 58: its delay slot would be at 5c, past the block
]


def game_exe(path, t_addr, t_size):
    head = bytearray(0x800)
    head[:8] = b"PS-X EXE"
    struct.pack_into("<IIII", head, 0x10, t_addr, 0, t_addr, t_size)
    with open(path, "wb") as f:
        f.write(head)


def translate(words, entries, **kw):
    kw.setdefault("runtime_id", RID)
    kw.setdefault("version", VERSION)
    return overlay.translate(words_bytes(words), kw.pop("base", BASE), entries, **kw)


def ranges_of(mod):
    return {f.entry: f.ranges for f in mod.functions}


def source_of(mod, entry):
    """The C++ of one function."""
    text = mod.source_text()
    start = text.index("void func_%08X(CPUState* c)" % entry)
    end = text.find("\nOVERLAY_MODULE_EXPORT", start)
    return text[start:end]


class FrontEnd(unittest.TestCase):
    def test_fixture_manifest_text_and_names(self):
        mod = translate(FIXTURE, [A, C])
        data = words_bytes(FIXTURE)

        def crc(*spans):
            c = 0
            for lo, hi in spans:
                c = zlib.crc32(data[lo:hi], c)
            return c & 0xFFFFFFFF
        fr = ("F 80100000 %08X\nR 80100000 00000020\nR 80100024 0000001C\n"
              "F 80100048 %08X\nR 80100048 0000000C\n"
              "F 80100054 %08X\nR 80100054 00000004\n") % (crc((0, 0x20), (0x24, 0x40)), crc((0x48, 0x54)),
                                                           crc((0x54, 0x58)))
        pair = int.from_bytes(hashlib.sha256(
            (fr + "runtime %016X\ntranslator %s\n" % (RID, VERSION)).encode()).digest()[:8], "big")
        self.assertEqual(mod.manifest_text(),
                         "# quarrin overlay provenance hosted-v1\n"
                         "# built by test-7 for runtime 0123456789ABCDEF\n"
                         "P %016X\n" % pair + fr)
        entries_crc = zlib.crc32(struct.pack("<IIIQ", A, B, C, RID) + VERSION.encode()) & 0xFFFFFFFF
        self.assertEqual(mod.stem(), "00100000_%08X_%08X" % (crc((0, 0x20), (0x24, 0x40), (0x48, 0x58)),
                                                              entries_crc))
        self.assertIn("overlay_pair_id(void) { return 0x%016Xull; }" % pair, mod.source_text())

    def test_fixture_code(self):
        mod = translate(FIXTURE, [A, C])
        text = mod.source_text()
        a = source_of(mod, A)
        self.assertIn("    case 0u: case 0x80100000u: case 0x8010002Cu: case 0x80100034u:\n", a,
                      "starts, and the two call returns as resumes")
        self.assertIn("q_bad_entry(c, 0x80100000u, q_r);\n        return;", a)
        self.assertLess(a.index("return;"), a.index("psx_fn_enter();"), "a bad entry runs nothing")
        self.assertIn("c->pc = 0x80010100u;", a, "the call into game text leaves to the dispatcher")
        self.assertIn("c->pc = 0x80200000u;", a, "so does the jump out of the block")
        self.assertIn("c->pc = 0x80100048u;", a, "and the call inside the block")
        self.assertNotIn("80100020:", a, "the data word is not translated")
        self.assertIn("goto L_80100024;", a)
        self.assertNotIn("func_80010100", text)
        self.assertNotIn("func_80200000", text)
        self.assertNotIn("psx_block_exit", text)
        self.assertIn("q_ci_at(c, 0x80100024u, q_n);", a, "block exits go through the host table")
        self.assertNotIn("psx_unit_charge_local(q_n);\n    q_ci_at(", text, "and charge the count themselves")
        first = a[a.index("L_80100000:"):a.index("80100004: AFBF0000 sw")]
        self.assertIn("if (__builtin_expect(!q_at_rest(c), 0)) goto Q_A_80100000;\n", first,
                      "a block start found at rest is tracked; else the block runs its general copy")
        self.assertIn("q_n += 1;\n    c->load_credit[29] = 0;\n"
                      "    c->load_credit[32] = (uint8_t)c->load_commit_credit;\n    c->load_last_target = 32;\n",
                      first, "at rest a step spends no credit and commits only the no-register slot")
        self.assertIn("Q_A_80100000:\n    // 80100000: 27BDFFF8 addiu\n    psx_unit_step_local(", a)
        store = a[a.index("80100004: AFBF0000 sw"):a.index("80100008: 24040003 addiu")]
        self.assertIn("if (__builtin_expect(!q_store_quiet<4>(c, a, v), 0)) {\n"
                      "            psx_unit_charge_local(q_n);\n"
                      "            psx_unit_store<4>(c, a, v, overlay_flush_cycles);\n", store,
                      "a store an observer may see hands the count over and takes the contract's store")
        self.assertIn("goto Q_B_80100008;", store, "and goes on the general way")
        self.assertIn("if (q_fetch_in_line(c, 0x80100008u, q_n, q_f)) goto Q_A_80100008;", store,
                      "a store none sees keeps the count and the tracked state")
        tracked = a[a.index("80100034: 8FBF0000 lw"):a.index("LQ_8010000C_0:")]
        self.assertIn("goto Q_B_80100038;", tracked, "a load off the RAM fast path goes on the general way")
        self.assertIn("goto Q_A_8010003C;", tracked, "so does a fetch that calls out")
        self.assertIn("c->load_credit_index = 31;\n    c->load_pending_target = 32;", tracked,
                      "the step after a RAM load stores the state it leaves")
        self.assertNotIn("psx_unit_step", tracked)
        self.assertNotIn("psx_unit_ram_load_local", tracked, "the load at rest stores its state itself")
        self.assertIn("Q_A_80100034:\n    // 80100034: 8FBF0000 lw\n", a)
        quiet = a[a.index("LQ_8010000C_0:"):a.index("on, the general way")]
        self.assertIn("8010000C: 2484FFFF addiu", quiet)
        self.assertNotIn("fetch", quiet, "the loop's quiet pass fetches only words the pass before fetched")
        self.assertIn("Q_B_80100038:\n    psx_unit_fetch_in_line(c, 0x80100038u, q_n, q_f);\nQ_A_80100038:", a)
        c = source_of(mod, C)
        self.assertNotIn("80100058:", c, "the branch whose delay slot lies past the block is not translated")
        self.assertIn("    // runs off the end into 80100058\n    psx_unit_charge_local(q_n);\n"
                      "    c->pc = 0x80100058u;", c)
        for s in ("constructor", "PSX_CPS_MARK_CTOR", "static_initialization"):
            self.assertNotIn(s, text)
        self.assertEqual(text.count("OVERLAY_MODULE_EXPORT"), 3 + 5, "the functions and the five glue exports")

    def test_cps_makes_every_block_start_a_resume_address(self):
        mod = translate(FIXTURE, [A, C], cps=True)
        self.assertIn("case 0u: case 0x80100000u: case 0x8010000Cu: case 0x80100018u: case 0x80100024u: "
                      "case 0x8010002Cu: case 0x80100034u:", source_of(mod, A))

    def test_a_segment_names_entries_and_links_in_it_but_ranges_stay_kseg0(self):
        mod = translate(FIXTURE, [0x00100000, 0x00100054], base=0x00100000, segment=0x00000000)
        text = mod.manifest_text()
        self.assertIn("\nS 00000000\n", text)
        self.assertIn("\nF 00100000 ", text)
        self.assertIn("\nR 80100024 0000001C\n", text)
        self.assertIn("void func_00100048(CPUState* c)", mod.source_text())
        self.assertIn("c->gpr[31] = 0x0010002Cu;", source_of(mod, 0x00100000), "JAL links in the segment")
        self.assertNotIn("\nS ", translate(FIXTURE, [A]).manifest_text(), "kseg0 is the default")

    def test_game_text_is_never_translated_and_targets_there_are_external(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "game.exe")
            game_exe(exe, B, 0xC)       # B's words are the game's
            mod = translate(FIXTURE, [A], text_window=overlay.text_window_of_exe(exe))
            self.assertEqual(sorted(ranges_of(mod)), [A])
            self.assertIn("c->pc = 0x80100048u;", source_of(mod, A))
            with self.assertRaisesRegex(program.TranslateError, "is game text"):
                translate(FIXTURE, [B], text_window=overlay.text_window_of_exe(exe))

    def test_executed_pcs_seed_code_the_flow_does_not_reach(self):
        words = [addiu(2, 0, 0x40), JR_RA, NOP, 0xFFFFFFFF,      # jr ra: whatever follows is unknown
                 addiu(3, 0, 1), JR_RA, NOP]
        self.assertEqual(sorted(ranges_of(translate(words, [BASE]))), [BASE])
        mod = translate(words, [BASE], executed=[BASE + 0x10, BASE + 0x4])
        self.assertEqual(ranges_of(mod), {BASE: [(BASE, 12)], BASE + 0x10: [(BASE + 0x10, 12)]},
                         "an executed pc that a function covers adds nothing")

    def test_words_the_delay_slot_test_refuses_end_the_function_before_them(self):
        cases = [
            ("branch-likely", [i(20, 4, 0, 2), NOP], 0),
            ("coprocessor branch", [(18 << 26) | (8 << 21), NOP], 0),
            ("unknown REGIMM form", [i(1, 4, 2, 2), NOP], 0),
            ("jump in a delay slot", [beq(4, 0, 2), j(BASE), NOP], 0),
            ("call in a delay slot", [jal(BASE), JR_RA, NOP], 0),
            ("REGIMM in a delay slot", [bne(4, 0, 2), i(1, 4, 0, 1), NOP], 0),
        ]
        for name, tail, bad in cases:
            with self.subTest(name):
                words = [addiu(2, 0, 1), addiu(3, 0, 2)] + tail + [JR_RA, NOP]
                mod = translate(words, [BASE])
                stop = BASE + 8 + 4 * bad
                self.assertEqual(ranges_of(mod)[BASE], [(BASE, 8)])
                self.assertIn("c->pc = 0x%08Xu;" % stop, source_of(mod, BASE))
                with self.assertRaisesRegex(program.TranslateError, "cannot be translated"):
                    translate(words, [stop])

    def test_a_function_of_more_than_16_runs_ends_before_its_17th(self):
        words = []
        for _ in range(17):
            words += [addiu(2, 2, 1), beq(0, 0, 2), NOP, 0xFFFFFFFF]   # each run jumps over a data word
        words += [JR_RA, NOP]
        mod = translate(words, [BASE])
        r0 = ranges_of(mod)
        self.assertEqual(len(r0[BASE]), 16)
        self.assertIn(BASE + 16 * 16, r0, "the rest starts a function of its own")
        self.assertIn("c->pc = 0x%08Xu;" % (BASE + 16 * 16), source_of(mod, BASE))

    def test_bad_blocks_are_refused(self):
        cases = [
            ("outside the block", lambda: translate(FIXTURE, [BASE + 0x100])),
            ("misaligned", lambda: translate(FIXTURE, [BASE + 2])),
            ("at least one entry", lambda: translate(FIXTURE, [])),
            ("8 MiB", lambda: translate(FIXTURE, [0x807FFFF0], base=0x807FFFF0)),
            ("none of kuseg", lambda: translate(FIXTURE, [A], segment=0xC0000000)),
        ]
        for what, fn in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(program.TranslateError, what):
                    fn()


class ManifestPort(unittest.TestCase):
    """The Python port of the runtime's reader: every rule, one snippet each
    (the C++ reader's table has the same cases with their records)."""

    GOOD = b"F 80010000 1\nR 80010000 8\n"

    def test_rules(self):
        GOOD = self.GOOD
        long_comment = lambda n: b"#" + b"x" * (n - 1) + b"\n"   # noqa: E731
        cases = [
            (b"", False),
            (GOOD, True),
            (b"S 80000000\n" + GOOD, True),
            (GOOD + b"S 80000000\n", False),                     # S after F
            (b"S 80000000\nS 80000000\n" + GOOD, False),
            (b"S 10000000\n" + GOOD, False),
            (b"S A0000000\nF A0010000 1\nR 80010000 8\n", True),
            (b"S A0000000\n" + GOOD, False),                     # entry outside its segment
            (b"P 0123456789ABCDEF\n" + GOOD, True),
            (b"P 10123456789ABCDEF\n" + GOOD, False),            # a seventeenth digit
            (b"P 1\nP 1\n" + GOOD, False),
            (b"F 80010000 0x1\nR 80010000 8\n", False),          # the letter follows a digit
            (b"F 180010000 1\nR 80010000 8\n", False),           # a ninth digit
            (b"F 80010000\nR 80010000 8\n", False),
            (b"F 80010000 1 x\nR 80010000 8\n", False),
            (b"F 80010000 1\nR 80010000 0\n", False),
            (b"R 80000000 4\n" + GOOD, True),                    # a range before any F belongs to nothing
            (b"F 80010000 1\n" + b"R 80010000 4\n" * 16, False),  # overlapping ranges (last record)
            (b"F 80010000 1\n" + b"".join(b"R %X 4\n" % (0x80010000 + 4 * k) for k in range(16)), True),
            (b"F 80010000 1\n" + b"".join(b"R %X 4\n" % (0x80010000 + 4 * k) for k in range(17)), False),
            (b"F 80010000 1\n", False),                          # no range
            (b"F 80020000 1\n" + GOOD, False),                   # an earlier function without a range
            (b"F 80010010 1\nR 80010000 8\n", False),            # entry outside its ranges
            (b"F 807FFFF8 1\nR 807FFFF8 8\n" + GOOD, True),      # an end at 0x800000
            (b"F 807FFFF8 1\nR 807FFFF8 9\n" + GOOD, False),     # an end at 0x800001
            (b"F 80020000 1\nR 80020000 6\n" + GOOD, True),      # only the last record is checked whole
            (GOOD + GOOD, False),                                # two functions share an entry
            (GOOD.replace(b"\n", b"\r\n"), True),                # CR LF
            (b"  \tF 80010000 1 \t\nR 80010000 8\x0b\x0c\n", True),
            (b"Fx 1 2\n" + GOOD, True),                          # not a record
            (GOOD + b"#\0\n", False),
            (GOOD + b"# \x80\n", False),
            (long_comment(128) + GOOD, True),
            (long_comment(129) + GOOD, False),
            (b"#\r" + b" " * 157 + b"\n" + GOOD, True),          # 159 characters with an early CR
            (b"#\r" + b" " * 158 + b"\n" + GOOD, False),         # 160
            (b"F 80010000 1\nR 80010000 8", True),               # the last line without its LF
        ]
        for text, ok in cases:
            with self.subTest(text=text[:60]):
                self.assertEqual(man.parse_manifest(text) is not None, ok)

    def test_provenance_and_records(self):
        cases = [
            (b"# quarrin overlay provenance hosted-v1\n", man.PROVENANCE_HOSTED),
            (b"# quarrin overlay provenance orphan-v1\r\n", man.PROVENANCE_ORPHAN),
            (b"# quarrin overlay provenance other\n", man.PROVENANCE_BAD),
            (b"# quarrin overlay provenance hosted-v1\n" * 2, man.PROVENANCE_BAD),
            (b"#quarrin overlay provenance hosted-v1\n", man.PROVENANCE_NONE),
        ]
        for line, kind in cases:
            with self.subTest(line=line):
                self.assertEqual(man.parse_manifest(line + self.GOOD).provenance, kind)
        m = man.parse_manifest(b"P 2a\nF 80010000 DEADbeef\nR 80010000 8\nR 80020000 4\n")
        self.assertEqual((m.pair_id, m.segment), (0x2A, 0x80000000))
        self.assertEqual(m.functions, [man.Function(0x80010000, 0xDEADBEEF, [(0x80010000, 8), (0x80020000, 4)])])

    def test_structural_check(self):
        ok = man.Function(0xA0010000, 0, [(0x80010000, 8)])
        self.assertEqual(man.man_structurally_valid(ok), 1)
        bad = [
            man.Function(0xC0010000, 0, [(0x80010000, 8)]),     # kseg2
            man.Function(0x80010002, 0, [(0x80010000, 8)]),
            man.Function(0x80010000, 0, [(0x00010000, 8)]),     # range not in kseg0 form
            man.Function(0x80010000, 0, [(0x80010000, 6)]),
            man.Function(0x80010004, 0, [(0x80010000, 6)]),
            man.Function(0x80010004, 0, [(0x80010000, 4)]),     # no whole instruction at the entry
            man.Function(0x80010000, 0, [(0x80010000, 8), (0x80010004, 4)]),
            man.Function(0x807FFFFC, 0, [(0x807FFFFC, 8)]),
            man.Function(0x80010000, 0, []),
        ]
        for f in bad:
            with self.subTest(f=f):
                self.assertEqual(man.man_structurally_valid(f), 0)

    def test_delay_slot_test(self):
        code = {0x1000: addiu(2, 0, 1), 0x1004: beq(0, 0, 1), 0x1008: NOP, 0x100C: j(0x1000),
                0x1010: jal(0x1000)}
        word = code.__getitem__
        cases = [
            ([(0x80001000, 12)], True),
            ([(0x80001000, 8)], False),                      # the branch's slot is in no range
            ([(0x80001000, 8), (0x80001008, 4)], True),      # in another range
            ([(0x8000100C, 8)], False),                      # a jump in a delay slot
            ([(0x80001002, 8)], False),
            ([], False),
            ([(0x80001000, 4)] * 17, False),
        ]
        for ranges, ok in cases:
            with self.subTest(ranges=ranges):
                self.assertEqual(man.ranges_delay_slots_hashed(word, ranges), ok)
        self.assertFalse(man.ranges_delay_slots_hashed(lambda p: beq(0, 0, 1), [(0x807FFFFC, 4)]),
                         "a delay slot beyond 0x7FFFFC")


class Publication(unittest.TestCase):
    """build_overlay_module.py into a cache root (with a stand-in compiler
    where only publication is under test; the C++ tests load real builds)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        gen = os.path.join(cls.tmp.name, "gen")
        runtime_id.write_header(os.path.join(gen, runtime_id.HEADER), runtime_id.compute([ROOT]))
        cls.includes = [ROOT, gen]
        cls.block = os.path.join(cls.tmp.name, "block.bin")
        with open(cls.block, "wb") as f:
            f.write(words_bytes(FIXTURE))
        cls.fake_cxx = os.path.join(cls.tmp.name, "fake-cxx")
        with open(cls.fake_cxx, "w") as f:
            f.write("#!/bin/sh\n"
                    "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                    "[ -n \"$FAKE_CXX_FAIL\" ] && { echo broken >&2; exit 3; }\n"
                    "echo library > \"$out\"\n")
        os.chmod(cls.fake_cxx, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def build(self, root, *extra, game_id="SLUS-00001", cxx=None, env=None):
        cmd = [sys.executable, "-B", os.path.join(TOOLS, "build_overlay_module.py"), "--raw", self.block,
               "--base", hex(BASE), "--entry", hex(A), "--entry", hex(C), "--cache-root", root,
               "--game-id", game_id, "--codegen-hash", "1234abcd", "--cxx", cxx or self.fake_cxx]
        for d in self.includes:
            cmd += ["--runtime-include", d]
        return subprocess.run(cmd + list(extra), capture_output=True, text=True,
                              env=dict(os.environ, **(env or {})))

    def test_publishes_into_the_tier_folder_manifest_before_library(self):
        with tempfile.TemporaryDirectory() as root:
            r = self.build(root, "--segment", "kseg1", game_id="../A b\u00e9")
            self.assertEqual(r.returncode, 0, r.stderr)
            folder = os.path.join(root, ".._A_b__", "gcc", "linux-x64", "cg18_e41c5a9d_gc1234abcd_f2", "seg-kseg1")
            names = sorted(os.listdir(folder))
            self.assertEqual(len(names), 2, names)
            lib = os.path.join(folder, names[1])
            self.assertRegex(names[1], r"^00100000_[0-9A-F]{8}_[0-9A-F]{8}\.so$")
            self.assertEqual(names[0], names[1][:-3] + ".ranges")
            self.assertEqual(r.stdout, f"PSX_SHARD_PUBLISHED {lib}\n")
            with open(os.path.join(folder, names[0]), "rb") as f:
                m = man.parse_manifest(f.read())
            self.assertEqual(m.segment, 0xA0000000)
            for d in (folder, os.path.join(root, ".._A_b__")):
                self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(lib).st_mode) & 0o022, 0)
            # The same block again: the library is left as it is.
            os.utime(lib, (1, 1))
            again = self.build(root, "--segment", "kseg1", game_id="../A b\u00e9")
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertNotIn("PSX_SHARD_PUBLISHED", again.stdout)
            self.assertEqual(os.stat(lib).st_mtime, 1)

    def test_game_ids_that_name_no_folder_become_unknown(self):
        for gid in ("", ".", ".."):
            with self.subTest(gid=gid), tempfile.TemporaryDirectory() as root:
                self.assertEqual(self.build(root, game_id=gid).returncode, 0)
                self.assertEqual(os.listdir(root), ["UNKNOWN"])

    def test_a_failure_publishes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            r = self.build(root, env={"FAKE_CXX_FAIL": "1"})
            self.assertEqual(r.returncode, 1)
            self.assertIn("broken", r.stderr)
            folder = os.path.join(root, "SLUS-00001", "gcc", "linux-x64", "cg18_e41c5a9d_gc1234abcd_f2")
            self.assertEqual(os.listdir(folder), [], "no temporary file is left behind")
            self.assertNotIn("PSX_SHARD_PUBLISHED", r.stdout)

    def test_nothing_is_written_through_a_link_or_a_shared_folder(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            os.symlink(elsewhere, os.path.join(root, "SLUS-00001"))
            r = self.build(root)
            self.assertEqual(r.returncode, 1)
            self.assertIn("not a folder", r.stderr)
            self.assertEqual(os.listdir(elsewhere), [])
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "SLUS-00001"), 0o777)
            os.chmod(os.path.join(root, "SLUS-00001"), 0o777)
            self.assertIn("not a private folder", self.build(root).stderr)

    def test_a_stale_include_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as gen:
            runtime_id.write_header(os.path.join(gen, runtime_id.HEADER), RID)
            cmd = [sys.executable, "-B", os.path.join(TOOLS, "recompile.py"), "--kind", "overlay", "--raw",
                   self.block, "--base", hex(BASE), "--entry", hex(A), "--runtime-include", ROOT,
                   "--runtime-include", gen, "--out-dir", gen, "--name", "m"]
            r = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("stale", r.stderr)


if __name__ == "__main__":
    unittest.main()
