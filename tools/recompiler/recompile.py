#!/usr/bin/env python3
"""Translates a guest MIPS program into C++ functions that keep the
translated-function contract, with the tables the runtime dispatches through.

  recompile.py --kind game --elf prog.elf --out-dir DIR --name NAME [--parts N]
  recompile.py --kind bios --tag TAG --elf bios.elf [--rom bios.rom] [--run SECTION=ADDR ...]
               [--image-id ID] [--bundled 0|1] [--patch START:END ...] --out-dir DIR --name NAME
  recompile.py --kind bios --tag TAG --bios-profile PROFILE.toml --rom dump.bin [--module] ...
  recompile.py --kind game --raw image.bin --base ADDR --entry ADDR [--entry ADDR ...] ...
  recompile.py --kind game --psx-exe prog.exe ...
  recompile.py --registry OUT.cpp TAG [TAG ...]
  recompile.py --kind overlay (--raw block.bin --base ADDR | --elf block.elf) --entry ADDR [...]
               [--segment kuseg|kseg0|kseg1] [--cps] [--game-exe game.exe] [--executed PC ...]
               --runtime-include DIR [...] --out-dir DIR --name NAME

It writes NAME.h, NAME_0.cpp .. NAME_<N-1>.cpp (the functions) and
NAME_tables.cpp (tables and glue) into DIR, and lists them on standard output.
An overlay module is NAME.cpp (its functions and exports) and NAME.ranges
(its manifest); tools/recompiler/build_overlay_module.py builds and
publishes one.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qrecomp import analysis, bios_profile, gen, overlay, program  # noqa: E402


number = overlay.number


def section_run(text):
    name, sep, addr = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected SECTION=ADDR, got {text!r}")
    return name, number(addr)


def address_range(text):
    a, sep, b = text.partition(":")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected START:END, got {text!r}")
    lo, hi = number(a), number(b)
    if hi <= lo:
        raise argparse.ArgumentTypeError(f"empty range {text!r}")
    return lo, hi


def main(argv):
    ap = argparse.ArgumentParser(prog="recompile.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--registry", nargs="+", metavar=("OUT", "TAG"),
                    help="write the list of built-in BIOS back ends and stop")
    ap.add_argument("--kind", choices=("game", "bios", "overlay"), default="game")
    ap.add_argument("--tag", help="BIOS image tag (a C identifier), e.g. OpenBIOS")
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--elf")
    src.add_argument("--raw")
    src.add_argument("--psx-exe")
    src.add_argument("--bios-profile", help="a BIOS dump (--rom) laid out as this profile says")
    ap.add_argument("--base", type=number, help="load address of a raw image")
    ap.add_argument("--entry", type=number, action="append", default=[], help="entry address (repeatable)")
    ap.add_argument("--run", type=section_run, action="append", default=[],
                    help="SECTION=ADDR: the section runs at ADDR (copied there before it runs)")
    ap.add_argument("--rom", help="the ROM image the BIOS translation must match (default: built from the ELF)")
    ap.add_argument("--rom-size", type=number, default=0x80000)
    ap.add_argument("--image-id")
    ap.add_argument("--bundled", type=int, choices=(0, 1), default=1)
    ap.add_argument("--deliver-event-ret", type=number, default=0)
    ap.add_argument("--patch", type=address_range, action="append", default=[],
                    help="START:END kernel RAM range the BIOS changes at run time")
    ap.add_argument("--restore-state-fn", type=number, action="append", default=[],
                    help="BIOS function that restores another saved context")
    ap.add_argument("--resume-blocks", choices=("auto", "on", "off"), default="auto",
                    help="make every block start a resume address (auto: on for BIOS images)")
    ap.add_argument("--module", action="store_true",
                    help="BIOS image for a module: no static constructor (the module's init marks the rule)")
    ap.add_argument("--out-dir")
    ap.add_argument("--name", default="image")
    ap.add_argument("--parts", type=int, default=1)
    overlay.add_block_arguments(ap)
    args = ap.parse_args(argv)

    try:
        if args.registry:
            gen.write_registry(args.registry[0], args.registry[1:])
            print(args.registry[0])
            return 0
        if not args.out_dir:
            ap.error("--out-dir is required")
        if not args.name.isidentifier():
            ap.error("--name must be a C identifier")
        if args.kind == "overlay":
            return write_overlay(ap, args)
        if args.elf:
            prog = program.from_elf(args.elf, dict(args.run))
            source = os.path.basename(args.elf)
        elif args.psx_exe:
            prog = program.from_psx_exe(args.psx_exe)
            source = os.path.basename(args.psx_exe)
        elif args.bios_profile:
            if args.kind != "bios" or not args.rom:
                ap.error("--bios-profile needs --kind bios and the dump as --rom")
            prof = bios_profile.BiosProfile(args.bios_profile)
            try:
                with open(args.rom, "rb") as fh:
                    dump = fh.read()
            except OSError as ex:
                raise program.TranslateError(str(ex))
            prof.check_dump(dump)
            prog = prof.program(dump)
            if not args.deliver_event_ret:
                args.deliver_event_ret = prof.deliver_event_ret
            args.rom_size = len(dump)
            source = os.path.basename(args.rom)
        elif args.raw:
            if args.base is None:
                ap.error("--raw needs --base")
            prog = program.from_raw(args.raw, args.base, args.entry)
            source = os.path.basename(args.raw)
        else:
            ap.error("one of --elf, --raw, --psx-exe is required")
        for e in args.entry:
            if not args.raw:
                prog.entries.add(e & 0xFFFFFFFF)
        resume_blocks = args.kind == "bios" if args.resume_blocks == "auto" else args.resume_blocks == "on"
        an = analysis.Analysis(prog, resume_blocks=resume_blocks)
        opts = gen.ImageOptions()
        opts.kind = args.kind
        opts.tag = args.tag
        opts.name = args.name
        opts.parts = max(1, args.parts)
        opts.source = source
        opts.rom_path = args.rom
        opts.rom_size = args.rom_size
        opts.image_id = args.image_id
        opts.bundled = args.bundled
        opts.deliver_event_ret = args.deliver_event_ret
        opts.patch_ranges = args.patch
        opts.restore_state_fns = set(a & 0xFFFFFFFF for a in args.restore_state_fn)
        opts.module = args.module
        files = gen.Image(prog, an, opts).write(args.out_dir)
    except program.TranslateError as ex:
        print(f"recompile.py: {ex}", file=sys.stderr)
        return 1
    for f in files:
        print(os.path.join(args.out_dir, f))
    return 0


def write_overlay(ap, args):
    data, base, entries, source = overlay.block_of_args(ap, args)
    mod = overlay.translate_args(args, data, base, entries, source)
    os.makedirs(args.out_dir, exist_ok=True)
    out = []
    for fname, text in ((args.name + ".cpp", mod.source_text()), (args.name + ".ranges", mod.manifest_text())):
        path = os.path.join(args.out_dir, fname)
        with open(path + ".tmp", "w", encoding="ascii") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        out.append(path)
    for p in out:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
