"""The translator's decoder and program analysis on small hand-assembled
images (the C++ tests run what it generates)."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "recompiler"))

from qrecomp import analysis, gen, mips, program  # noqa: E402

BASE = 0x80010000


def r(op, rs, rt, rd, sa, funct):
    return (op << 26) | (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct


def i(op, rs, rt, imm):
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF)


def jal(target):
    return (3 << 26) | ((target >> 2) & 0x03FFFFFF)


def j(target):
    return (2 << 26) | ((target >> 2) & 0x03FFFFFF)


NOP = 0
JR_RA = r(0, 31, 0, 0, 0, 8)


def addiu(rt, rs, imm):
    return i(9, rs, rt, imm)


def beq(rs, rt, offset_words):
    return i(4, rs, rt, offset_words)


def image(words, entries=(BASE,)):
    data = b"".join(struct.pack("<I", w) for w in words)
    return program.from_raw_bytes(data, BASE, list(entries))


class Decoder(unittest.TestCase):
    def test_masks_follow_the_interpreters_role_tables(self):
        cases = [
            (r(0, 4, 5, 6, 0, 0x21), (1 << 4) | (1 << 5) | (1 << 6)),  # addu: rs rt rd
            (r(0, 0, 5, 6, 3, 0x00), (1 << 5) | (1 << 6)),             # sll: rt rd
            (r(0, 7, 0, 0, 0, 0x08), 1 << 7),                          # jr: rs
            (r(0, 7, 0, 31, 0, 0x09), (1 << 7) | (1 << 31)),           # jalr: rs rd
            (r(0, 0, 0, 8, 0, 0x10), 1 << 8),                          # mfhi: rd
            (r(0, 4, 5, 0, 0, 0x18), (1 << 4) | (1 << 5)),             # mult
            (i(1, 4, 16, 1), (1 << 4) | (1 << 31)),                    # bltzal: rs, r31
            (i(1, 4, 0, 1), 1 << 4),                                   # bltz: rs
            (jal(BASE), 1 << 31),
            (j(BASE), 0),
            (i(0x23, 29, 8, 4), 1 << 29),                              # lw: the base only
            (i(0x2B, 29, 8, 4), (1 << 29) | (1 << 8)),                 # sw: base and value
            (i(0x0F, 0, 8, 1), 1 << 8),                                # lui
            (i(0x10, 4, 8, 12 << 11), 0),                              # mtc0: none
            (i(0x32, 4, 8, 0), 0),                                     # lwc2: none
            (r(0, 0, 0, 0, 0, 0x0C), 0),                               # syscall
            (addiu(0, 0, 1), 0),                                       # r0 never counts
        ]
        for word, mask in cases:
            with self.subTest(word=hex(word)):
                self.assertEqual(mips.decode(BASE, word).mask, mask)

    def test_unsupported_words_name_their_reason(self):
        self.assertEqual(mips.decode(BASE, 0xFC000000).reason, "primary opcode")
        self.assertEqual(mips.decode(BASE, i(1, 0, 2, 0)).reason, "REGIMM rt")
        self.assertEqual(mips.decode(BASE, r(0x12, 1, 0, 0, 0, 0)).reason, "COP2 op")
        self.assertEqual(mips.decode(BASE, r(0, 0, 0, 0, 0, 0x05)).kind, "nop")

    def test_branch_and_jump_targets(self):
        b = mips.decode(BASE + 8, beq(0, 0, -2))
        self.assertEqual(b.target, BASE + 4)
        self.assertTrue(b.is_unconditional)
        self.assertEqual(mips.decode(0x8FFFFFFC, j(0x80000000)).target, 0x90000000,
                         "J keeps the upper bits of the delay slot's address")


class Discovery(unittest.TestCase):
    def test_calls_start_functions_and_returns_are_resume_rows(self):
        callee = BASE + 0x20
        words = [addiu(29, 29, -8), jal(callee), NOP, JR_RA, NOP, NOP, NOP, NOP,
                 JR_RA, addiu(2, 0, 5)]
        a = analysis.Analysis(image(words))
        self.assertEqual([f.start for f in a.functions], [BASE, callee])
        main = a.functions[0]
        self.assertEqual(main.end, BASE + 0x14, "ends after the delay slot of its jr")
        self.assertEqual(main.resume, {BASE + 12})
        self.assertFalse(main.falls_through)

    def test_a_jump_out_starts_a_function_and_a_loop_stays_local(self):
        entry = BASE + 8
        words = [JR_RA, NOP,                                   # reached only by the tail jump
                 addiu(4, 4, -1), beq(4, 0, 3), NOP, beq(0, 0, -4), NOP,
                 j(BASE), NOP]
        a = analysis.Analysis(image(words, entries=(entry,)))
        self.assertEqual([f.start for f in a.functions], [BASE, entry])
        f = a.functions[1]
        self.assertIn(entry, f.labels, "the loop's head is a block")
        self.assertIn(entry + 20, f.labels, "the taken exit is a block")
        self.assertEqual(f.resume, set(), "nothing outside enters the loop")
        self.assertEqual(f.calls_out, {BASE})

    def test_code_addresses_in_data_start_functions_in_a_raw_image(self):
        fn = BASE + 0x10
        words = [JR_RA, NOP, fn, 0, JR_RA, addiu(2, 0, 1)]
        a = analysis.Analysis(image(words))
        self.assertIn(fn, [f.start for f in a.functions])

    def test_targets_without_code_become_unknown_dispatch_stubs(self):
        words = [jal(0x80200000), NOP, JR_RA, NOP]
        a = analysis.Analysis(image(words))
        self.assertEqual(a.unknown_targets, {0x80200000})

    def test_every_block_is_a_resume_address_when_asked(self):
        words = [beq(4, 0, 2), NOP, addiu(2, 0, 1), JR_RA, NOP]
        a = analysis.Analysis(image(words), resume_blocks=True)
        self.assertEqual(a.functions[0].resume, {BASE + 8, BASE + 12})


class Tables(unittest.TestCase):
    def write(self, words, kind="game", **kw):
        opts = gen.ImageOptions()
        opts.kind = kind
        opts.name = "t"
        for k, v in kw.items():
            setattr(opts, k, v)
        d = tempfile.mkdtemp()
        p = image(words)
        gen.Image(p, analysis.Analysis(p), opts).write(d)
        with open(os.path.join(d, "t_tables.cpp")) as f:
            return f.read()

    def test_the_index_spans_the_rows_and_the_window_covers_the_text(self):
        text = self.write([jal(BASE + 16), NOP, JR_RA, NOP, JR_RA, NOP])
        self.assertIn("k_psx_game_index_base = 0x80010000u", text)
        self.assertIn("k_psx_game_index_words = 5", text)
        self.assertIn("{0x80010008u, 0x80010008u, 0, 1, func_80010000}", text)
        self.assertIn("k_psx_game_text_lo = 0x00010000u", text)
        self.assertIn("k_psx_game_text_size = 0x00000800u", text)

    def test_bios_accesses_check_alignment_and_a_restoring_function_escapes(self):
        rom = 0xBFC00000
        words = [i(0x23, 4, 2, 2), i(0x29, 4, 2, 6), i(0x20, 4, 2, 1), JR_RA, NOP]  # lw, sh, lb; jr ra
        data = b"".join(struct.pack("<I", w) for w in words)
        p = program.from_raw_bytes(data, rom, [rom])
        opts = gen.ImageOptions()
        opts.kind, opts.tag, opts.name = "bios", "T", "t"
        opts.restore_state_fns = {rom}
        d = tempfile.mkdtemp()
        img = gen.Image(p, analysis.Analysis(p, resume_blocks=True), opts)
        img.write(d)
        with open(os.path.join(d, "t_0.cpp")) as f:
            code = f.read()
        self.assertEqual(code.count("psx_unaligned_access(c, a, "), 2, "word and halfword, not byte")
        self.assertIn("if (a & 3u)", code)
        self.assertIn("if (a & 1u)", code)
        self.assertIn("c->pc = q_t;\n    psx_restore_state_escape();", code)
        with open(os.path.join(d, "t_tables.cpp")) as f:
            tables = f.read()
        self.assertIn("{0x1FC00000u, 0, T_func_1FC00000}", tables, "rows carry physical ROM addresses")

    def test_game_code_outside_the_cached_segment_is_refused(self):
        p = program.from_raw_bytes(struct.pack("<II", JR_RA, NOP), 0x00010000, [0x00010000])
        opts = gen.ImageOptions()
        with self.assertRaisesRegex(program.TranslateError, "cached RAM segment"):
            gen.Image(p, analysis.Analysis(p), opts)

    def test_bad_inputs_are_reported(self):
        with self.assertRaisesRegex(program.TranslateError, "outside the image"):
            image([JR_RA, NOP], entries=(BASE + 64,))
        with tempfile.NamedTemporaryFile(suffix=".elf") as f:
            f.write(b"\x7fELF\x01\x01" + b"\0" * 60)
            f.flush()
            with self.assertRaisesRegex(program.TranslateError, "not a MIPS"):
                program.from_elf(f.name)


if __name__ == "__main__":
    unittest.main()
