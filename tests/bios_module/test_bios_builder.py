#!/usr/bin/env python3
"""The BIOS module builder's own checks, and the translation it makes from a
dump and its profile.

  test_bios_builder.py BIOS.elf BIOS.rom TOOLCHAIN

A dump laid out by the profile the test image script writes translates to
exactly the code the build makes from the BIOS ELF; the builder refuses,
before compiling anything, a dump that is not the named image, a missing
profile, a profile of another image, a flavor or platform it does not build,
and an output folder that is not private.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", ".."))
RECOMPILE = os.path.join(SRC, "tools", "recompiler", "recompile.py")
MAKE_IMAGE = os.path.join(HERE, "make_test_image.py")

ELF = ROM = TOOLCHAIN = None


def run(*cmd):
    return subprocess.run([sys.executable, "-B", *cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Builder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quarrin-bios-builder-")
        cls.img = os.path.join(cls.tmp, "image")
        r = run(MAKE_IMAGE, ELF, ROM, cls.img)
        assert r.returncode == 0, r.stdout
        cls.dump = os.path.join(cls.img, "SCPH5501.bin")
        # A toolchain of our own: the program's, plus the test profile.
        cls.tc = os.path.join(cls.tmp, "overlay_toolchain")
        shutil.copytree(TOOLCHAIN, cls.tc, symlinks=True)
        os.makedirs(os.path.join(cls.tc, "bios_profiles"))
        for ext in (".toml", ".seeds"):
            shutil.copy(os.path.join(cls.img, "SCPH5501" + ext), os.path.join(cls.tc, "bios_profiles"))
        cls.out_dir = os.path.join(cls.tmp, "out")
        os.mkdir(cls.out_dir, 0o700)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def build(self, *extra, dump=None, tc=None, out=None, stem="SCPH5501", flavor="2", arch="linux-x64"):
        tc = tc or self.tc
        return run(os.path.join(tc, "bios_module_build.py"), "--dump", dump or self.dump, "--toolchain", tc,
                   "--stem", stem, "--out", out or os.path.join(self.out_dir, "m.so"), "--flavor", flavor,
                   "--arch-abi", arch, "--compiler", "gcc", *extra)

    def test_the_profile_translation_is_the_elf_translation(self):
        a, b = os.path.join(self.tmp, "from_dump"), os.path.join(self.tmp, "from_elf")
        common = ["--kind", "bios", "--tag", "SCPH5501", "--image-id", "SCPH-5501", "--bundled", "0",
                  "--name", "bios", "--parts", "4"]
        r = run(RECOMPILE, *common, "--bios-profile", os.path.join(self.img, "SCPH5501.toml"), "--rom", self.dump,
                "--out-dir", a)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = run(RECOMPILE, *common, "--elf", ELF, "--rom", ROM, "--out-dir", b)
        self.assertEqual(r.returncode, 0, r.stdout)
        for name in ("bios.h", "bios_0.cpp", "bios_1.cpp", "bios_2.cpp", "bios_3.cpp"):
            with open(os.path.join(a, name)) as fa, open(os.path.join(b, name)) as fb:
                # the first line names the input file
                self.assertEqual(fa.read().split("\n", 1)[1], fb.read().split("\n", 1)[1], name)
        with open(os.path.join(a, "bios_tables.cpp")) as fa, open(os.path.join(b, "bios_tables.cpp")) as fb:
            ta, tb = fa.read().splitlines()[1:], fb.read().splitlines()[1:]
        differ = [(x, y) for x, y in zip(ta, tb) if x != y]
        # Only the image's digests: four bytes of padding were changed.
        self.assertEqual(len(ta), len(tb))
        self.assertEqual([x.split("//")[-1].strip() if "//" in x else "sha256" for x, _ in differ],
                         ["CRC-32", "word sum", "sha256"])
        self.assertIn("0x8D8CB7E4u,  // CRC-32", "\n".join(ta))

    def test_a_module_translation_has_no_constructor(self):
        out = os.path.join(self.tmp, "module")
        r = run(RECOMPILE, "--kind", "bios", "--tag", "SCPH5501", "--bios-profile",
                os.path.join(self.img, "SCPH5501.toml"), "--rom", self.dump, "--module", "--out-dir", out,
                "--name", "m")
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(out, "m_tables.cpp")) as f:
            self.assertNotIn("PSX_CPS_MARK_CTOR", f.read())

    def test_refusals_before_anything_is_compiled(self):
        other = os.path.join(self.tmp, "other.bin")
        with open(self.dump, "rb") as f:
            data = bytearray(f.read())
        data[0x100] ^= 1
        with open(other, "wb") as f:
            f.write(data)
        no_profile = os.path.join(self.tmp, "tc_without_profile")
        shutil.copytree(TOOLCHAIN, no_profile, symlinks=True)
        wrong_profile = os.path.join(self.tmp, "tc_wrong_profile")
        shutil.copytree(self.tc, wrong_profile, symlinks=True)
        toml = os.path.join(wrong_profile, "bios_profiles", "SCPH5501.toml")
        with open(toml) as f:
            text = f.read()
        with open(toml, "w") as f:
            f.write(text.replace('sha256 = "', 'sha256 = "0'))
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        cases = [
            ("another image", dict(dump=other), "dump: " + other + " is not the SCPH-5501 image"),
            ("unknown stem", dict(stem="SCPH9999"), "dump: SCPH9999 is not an image this toolchain knows"),
            ("no profile", dict(tc=no_profile), f"dump: no layout profile for SCPH5501 in {no_profile}\n"),
            ("profile of another image", dict(tc=wrong_profile), "describes another image (sha256 0"),
            ("flavor", dict(flavor="1"), "this toolchain builds flavor 2 for linux-x64, not flavor 1 for linux-x64"),
            ("platform", dict(arch="win-x64"), "not flavor 2 for win-x64"),
            ("shared output folder", dict(out=os.path.join(shared, "m.so")), f"{shared}: not a private folder"),
        ]
        for name, kw, text in cases:
            with self.subTest(name):
                r = self.build(**kw)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(text, r.stdout)
                self.assertNotIn("compile:", r.stdout)
                self.assertNotIn("PSX_BIOS_MODULE_PUBLISHED", r.stdout)
        self.assertEqual(os.listdir(self.out_dir), [])


if __name__ == "__main__":
    ELF, ROM, TOOLCHAIN = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
