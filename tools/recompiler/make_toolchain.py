#!/usr/bin/env python3
"""Lays out the overlay toolchain folder that ships beside the program:

  python/python3          the interpreter (a link to the system's)
  compile_overlays.py     the autocompiler: captured overlay code to modules
  bios_module_build.py    the BIOS back-end module builder
  build_overlay_module.py the overlay module builder
  quarrin-game            the translator's entry (recompile.py), for games
  quarrin-bios            the same entry, for BIOS images
  qrecomp/                the translator
  include/                the headers generated code is compiled against,
                          the runtime id, and host_exports.txt: every symbol
                          the program exports to modules

  make_toolchain.py --out DIR --python PYTHON --program PROGRAM --include DIR [--include DIR ...]

Files already holding the same bytes are left alone.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from qrecomp import runtime_id  # noqa: E402

EXTRA_HEADERS = ("platform/host.h", runtime_id.HEADER)


def put(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            same = f.read() == data
    except OSError:
        same = False
    if not same:
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    ap = argparse.ArgumentParser(prog="make_toolchain.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--include", action="append", required=True)
    args = ap.parse_args(argv)
    out = args.out
    os.makedirs(out, 0o755, exist_ok=True)

    link = os.path.join(out, "python", "python3")
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if not os.path.islink(link) or os.readlink(link) != args.python:
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(args.python, link)

    for name in ("compile_overlays.py", "bios_module_build.py", "build_overlay_module.py"):
        put(os.path.join(out, name), read(os.path.join(HERE, name)), 0o755)
    for entry in ("quarrin-game", "quarrin-bios"):
        put(os.path.join(out, entry), read(os.path.join(HERE, "recompile.py")), 0o755)
    for name in sorted(os.listdir(os.path.join(HERE, "qrecomp"))):
        if name.endswith(".py"):
            put(os.path.join(out, "qrecomp", name), read(os.path.join(HERE, "qrecomp", name)))

    headers = runtime_id.closure(args.include)
    for rel in EXTRA_HEADERS:
        path = runtime_id.find(args.include, rel)
        if path is None:
            print(f"make_toolchain.py: {rel} not found", file=sys.stderr)
            return 1
        headers[rel] = read(path)
    for rel, data in headers.items():
        put(os.path.join(out, "include", rel), data)
    # The program's exports, for the builders' check that a module binds to
    # nothing the program does not offer.
    r = subprocess.run(["nm", "-D", "--defined-only", args.program], stdout=subprocess.PIPE, check=True)
    names = sorted({line.split()[-1] for line in r.stdout.decode().splitlines() if len(line.split()) >= 3})
    put(os.path.join(out, "include", "host_exports.txt"), ("\n".join(names) + "\n").encode())
    shutil.rmtree(os.path.join(out, "qrecomp", "__pycache__"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
