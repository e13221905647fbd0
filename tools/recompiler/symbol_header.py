#!/usr/bin/env python3
"""Writes a header that defines the address of one function of a guest ELF,
for host code built against that guest program.

  symbol_header.py --elf FILE --symbol NAME --define MACRO --out HEADER
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qrecomp import elf  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(prog="symbol_header.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--symbol", required=True)
    ap.add_argument("--define", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    try:
        image = elf.load(args.elf)
    except (elf.ElfError, OSError) as ex:
        print(f"symbol_header.py: {ex}", file=sys.stderr)
        return 1
    found = [s for s in image.symbols if s.name == args.symbol and s.type == 2]  # STT_FUNC
    if len(found) != 1:
        print(f"symbol_header.py: {args.elf}: {len(found)} functions named {args.symbol}", file=sys.stderr)
        return 1
    text = (f"// Written by the build from {os.path.basename(args.elf)}.\n#pragma once\n"
            f"#define {args.define} 0x{found[0].value:08X}u\n")
    old = None
    if os.path.exists(args.out):
        with open(args.out) as f:
            old = f.read()
    if old != text:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
