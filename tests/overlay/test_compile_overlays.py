"""compile_overlays.py on capture files written here in the runtime's format:
one module per object and dispatch segment in the folder the runtime reads,
the announcements and the result line, objects whose fields disagree, the
game's text, modules already there, the two tiers, and the end of a compile
whose runtime is gone."""

import base64
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
TOOLS = os.path.join(ROOT, "tools", "recompiler")
sys.path.insert(0, TOOLS)
sys.path.insert(0, HERE)

from qrecomp import codegen_hash, runtime_id  # noqa: E402
from test_overlay_translator import game_exe  # noqa: E402

PAGE = 0x80100000
# addiu v0, zero, 1; jr ra; nop; then a second function: jr ra; nop
CODE = [0x24020001, 0x03E00008, 0x00000000, 0x03E00008, 0x00000000]


def block_bytes(size=4096 + 4):
    data = bytearray(size)
    for k, w in enumerate(CODE):
        data[4 * k:4 * k + 4] = w.to_bytes(4, "little")
    return bytes(data)


def hexes(values):
    return ", ".join('"0x%08X"' % v for v in values)


def capture_object(load=PAGE, data=None, executed=(PAGE, PAGE + 4), entries=(PAGE,), kuseg=(), kseg0=None,
                   kseg1=(), seeds=None, guard=4, size=None, schema="quarrin overlay capture v3"):
    """One object exactly as the runtime writes it (two-space indentation)."""
    data = block_bytes() if data is None else data
    kseg0 = entries if kseg0 is None else kseg0
    seeds = entries if seeds is None else seeds
    return ("  {\n"
            f'    "schema": "{schema}",\n'
            f'    "load_addr": "0x{load:08X}",\n'
            f'    "size": {len(data) if size is None else size},\n'
            f'    "guard_bytes": {guard},\n'
            f'    "bytes_b64": "{base64.b64encode(data).decode()}",\n'
            f'    "executed_pcs": [{hexes(executed)}],\n'
            f'    "dispatch_entry_pcs": [{hexes(entries)}],\n'
            f'    "dispatch_entry_segments": {{"kuseg": [{hexes(kuseg)}], "kseg0": [{hexes(kseg0)}], '
            f'"kseg1": [{hexes(kseg1)}]}},\n'
            '    "function_entry_pcs": [],\n'
            f'    "seeds": [{hexes(seeds)}]\n'
            "  }")


class CompileOverlays(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        gen = os.path.join(t, "gen")
        runtime_id.write_header(os.path.join(gen, runtime_id.HEADER), runtime_id.compute([ROOT]))
        self.includes = [ROOT, gen]
        self.cache = os.path.join(t, "cache")
        self.game_toml = os.path.join(t, "game.toml")
        game_exe(os.path.join(t, "game.exe"), 0x80010000, 0x1000)
        with open(self.game_toml, "w") as f:
            f.write('[game]\nname = "Test"\nid = "QRIN-00001"\nexe = "game.exe"\n'
                    '[recompiler]\nseeds = "seeds.txt"\n'
                    '[widescreen]\nsprite_tag_funcs = ["80012000"]\n')
        self.hash = codegen_hash.codegen_hash(self.game_toml)
        # A compiler that records its arguments and writes a stand-in library.
        self.cxx = os.path.join(t, "fake-cxx")
        self.cxx_log = os.path.join(t, "cxx.log")
        with open(self.cxx, "w") as f:
            f.write("#!/bin/sh\n"
                    f'echo "$@" >> "{self.cxx_log}"\n'
                    '[ -n "$FAKE_CXX_SLEEP" ] && { echo $$ > "$FAKE_CXX_SLEEP"; sleep 30; }\n'
                    "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                    'echo library > "$out"\n')
        os.chmod(self.cxx, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def captures(self, *objects, name="overlay_captures.json"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write("[\n" + ",\n".join(objects) + "\n]\n")
        return path

    def command(self, captures, *extra, compiler="gcc"):
        cmd = [sys.executable, "-B", os.path.join(TOOLS, "compile_overlays.py"), "--captures", captures,
               "--game-toml", self.game_toml, "--recompiler", os.path.join(TOOLS, "recompile.py"),
               "--project-root", self.tmp.name, "--out-dir", self.cache, "--compiler", compiler]
        for d in self.includes:
            cmd += ["--runtime-include", d]
        return cmd + list(extra)

    def run_compile(self, captures, *extra, compiler="gcc", env=None):
        r = subprocess.run(self.command(captures, *extra, compiler=compiler), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env={**os.environ, "CXX": self.cxx, **(env or {})})
        return r.returncode, r.stdout.decode()

    def folder(self, tier="gcc", seg=None):
        d = os.path.join(self.cache, "QRIN-00001", tier, "linux-x64", "cg18_e41c5a9d_gc%08x_f2" % self.hash)
        return os.path.join(d, seg) if seg else d

    def published(self, out):
        return [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("PSX_SHARD_PUBLISHED ")]

    def test_one_module_per_dispatch_segment_then_the_result_line(self):
        kuseg_entry = PAGE + 12
        caps = self.captures(capture_object(entries=(PAGE, PAGE + 12), kseg0=(PAGE,), kuseg=(kuseg_entry & 0x1FFFFFFF,)))
        code, out = self.run_compile(caps)
        self.assertEqual(code, 0, out)
        paths = self.published(out)
        self.assertEqual(len(paths), 2, out)
        self.assertEqual(os.path.dirname(paths[0]), self.folder())
        self.assertEqual(os.path.dirname(paths[1]), self.folder(seg="seg-kuseg"))
        for p in paths:
            self.assertTrue(os.path.isfile(p) and os.path.isfile(p[:-3] + ".ranges"), p)
        self.assertEqual(out.splitlines()[-1], "PSX_SHARD_RESULT ok=2 failed=0 skipped=0 objects=1")
        with open(self.cxx_log) as f:
            self.assertIn("-O2", f.read().split())
        # Built once: a second run skips both.
        code, out = self.run_compile(caps)
        self.assertEqual(code, 0, out)
        self.assertEqual(self.published(out), [])
        self.assertEqual(out.splitlines()[-1], "PSX_SHARD_RESULT ok=0 failed=0 skipped=2 objects=1")

    def test_objects_whose_fields_disagree_are_refused(self):
        short = base64.b64encode(block_bytes()[:-4]).decode()
        cases = [
            ("schema", capture_object(schema="quarrin overlay capture v2"), "is not"),
            ("base64 length", capture_object().replace(base64.b64encode(block_bytes()).decode(), short),
             '"bytes_b64" holds 4096 bytes, "size" says 4100'),
            ("not base64", capture_object().replace('"bytes_b64": "', '"bytes_b64": "!'), "is not Base64"),
            ("pc outside", capture_object(executed=(PAGE + 0x2000,)), '"executed_pcs": 0x80102000 lies outside'),
            ("entry outside", capture_object(entries=(PAGE - 4,)), '"dispatch_entry_pcs": 0x800FFFFC lies outside'),
            ("seeds", capture_object(seeds=(PAGE + 4,)), '"seeds" are not the dispatch entries'),
            ("segment list", capture_object(kseg1=(0xA0100004,)), "is not a dispatch entry in kseg1"),
            ("guard", capture_object(guard=0), '"guard_bytes" 0 does not agree with "size" 4100'),
            ("load", capture_object(load=PAGE + 4), "is not a page of RAM in kseg0"),
        ]
        good = capture_object(load=PAGE + 0x1000, entries=(PAGE + 0x1000,), executed=(PAGE + 0x1000,))
        for what, obj, message in cases:
            with self.subTest(what):
                self.cache = os.path.join(self.tmp.name, "cache-" + what.replace(" ", "-"))
                code, out = self.run_compile(self.captures(obj, good))
                self.assertEqual(code, 1, out)
                self.assertIn("capture object 0: ", out)
                self.assertIn(message, out)
                self.assertEqual(out.splitlines()[-1], "PSX_SHARD_RESULT ok=1 failed=1 skipped=0 objects=2")

    def test_the_games_text_is_never_compiled(self):
        text = capture_object(load=0x80010000, entries=(0x80010000,), executed=(0x80010000,))
        code, out = self.run_compile(self.captures(text))
        self.assertEqual(code, 0, out)
        self.assertIn("block 0x80010000 is the game's text; skipped", out)
        self.assertEqual(out.splitlines()[-1], "PSX_SHARD_RESULT ok=0 failed=0 skipped=1 objects=1")
        self.assertFalse(os.path.exists(self.cache))

    def test_the_tcc_tier_is_the_cpp_compiler_at_O0(self):
        code, out = self.run_compile(self.captures(capture_object()), "--tcc", "/opt/tc/tcc/tcc", compiler="tcc")
        self.assertEqual(code, 0, out)
        self.assertIn("tcc cannot compile the generated C++; the tcc tier is built with " + self.cxx +
                      " -O0 (--tcc /opt/tc/tcc/tcc not used)", out)
        self.assertEqual(os.path.dirname(self.published(out)[0]), self.folder("tcc"))
        with open(self.cxx_log) as f:
            args = f.read().split()
        self.assertIn("-O0", args)
        self.assertNotIn("-O2", args)

    def test_gcc_names_the_compiler(self):
        code, out = self.run_compile(self.captures(capture_object()), "--gcc", self.cxx,
                                     env={"CXX": "/nowhere/c++"})
        self.assertEqual(code, 0, out)
        self.assertEqual(len(self.published(out)), 1)

    def test_inputs_that_cannot_be_read(self):
        no_recompiler = self.command(self.captures(capture_object()))
        no_recompiler[no_recompiler.index("--recompiler") + 1] = "/nowhere/q"
        cases = [
            ("no captures", self.command(os.path.join(self.tmp.name, "none.json")), "cannot read the captures"),
            ("no recompiler", no_recompiler, "the recompiler /nowhere/q does not exist"),
        ]
        for what, cmd, message in cases:
            with self.subTest(what):
                r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, CXX=self.cxx))
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                self.assertIn(message, out)
                self.assertEqual(out.splitlines()[-1], "PSX_SHARD_RESULT ok=0 failed=0 skipped=0 objects=0")

    def test_a_compile_whose_runtime_is_gone_ends(self):
        marker = os.path.join(self.tmp.name, "cxx.pid")
        cmd = self.command(self.captures(capture_object()))
        # A stand-in runtime: starts the compile in a group of its own (as the
        # runner does) and goes away while the compiler runs.
        starter = ("import os, subprocess, sys, time\n"
                   "p = subprocess.Popen(sys.argv[2:], process_group=0, stdout=subprocess.DEVNULL,"
                   " stderr=subprocess.DEVNULL)\n"
                   "print(p.pid, flush=True)\n"
                   "while not os.path.exists(sys.argv[1]): time.sleep(0.02)\n")
        r = subprocess.run([sys.executable, "-c", starter, marker] + cmd, stdout=subprocess.PIPE,
                           env=dict(os.environ, CXX=self.cxx, FAKE_CXX_SLEEP=marker), timeout=60)
        compile_pid = int(r.stdout.split()[0])
        time.sleep(0.1)
        with open(marker) as f:
            cxx_pid = int(f.read().split()[0])

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
            except OSError:
                return True

        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (gone(compile_pid) and gone(cxx_pid)):
            time.sleep(0.05)
        self.assertTrue(gone(compile_pid))
        self.assertTrue(gone(cxx_pid))
        self.assertFalse(os.path.exists(self.cache) and any(
            n.endswith(".so") for _, _, files in os.walk(self.cache) for n in files))


if __name__ == "__main__":
    unittest.main()
