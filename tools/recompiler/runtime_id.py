#!/usr/bin/env python3
"""Writes overlay/overlay_runtime_id.h: the hash of the headers native module
code includes, shared by the loader and the module toolchain.

  runtime_id.py --include DIR [--include DIR ...] --out HEADER
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qrecomp import runtime_id  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(prog="runtime_id.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--include", action="append", required=True, help="folder the headers are included from")
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    try:
        runtime_id.write_header(args.out, runtime_id.compute(args.include))
    except (runtime_id.RuntimeIdError, OSError) as ex:
        print(f"runtime_id.py: {ex}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
