#!/usr/bin/env python3
"""Writes the function symbols of a guest ELF as build_overlay_module.py
options (--executed ADDR, one a line): a stand-in for the pcs a capture
would have seen executed, for code reached only through pointers in data.

  function_starts.py program.elf OUT
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "recompiler"))

from qrecomp import elf  # noqa: E402


def main(path, out):
    e = elf.load(path)
    starts = sorted({s.value for s in e.symbols if s.type == elf.STT_FUNC})
    with open(out + ".tmp", "w") as f:
        for a in starts:
            f.write("--executed\n0x%08X\n" % a)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
