#!/usr/bin/env python3
"""Builds one native overlay module from a block of guest code and publishes
it into the overlay cache.

  build_overlay_module.py (--raw block.bin --base ADDR | --elf block.elf) [--entry ADDR ...]
      [--segment kuseg|kseg0|kseg1] [--cps] [--game-exe game.exe] [--executed PC ...]
      --runtime-include DIR [...] --cache-root DIR --game-id ID --codegen-hash HEX
      [--tier gcc|tcc] [--cxx COMPILER] [--opt-level 0|2] [--path-file FILE] [@FILE]
  build_overlay_module.py --compile LIB SOURCE [SOURCE ...] --runtime-include DIR [...] [--cxx COMPILER]

Translates the block (recompile.py --kind overlay), compiles it with the host
C++ compiler into a shared object, and writes the manifest and then the
library under temporary names into the cache folder

  ROOT/GAME_ID/TIER/PLATFORM/cg<version>_<hash>_gc<codegen hash>_f<flavor>[/seg-kuseg|/seg-kseg1]

renaming them into place with the library last, so that a reader never sees
a library without its manifest. It then prints "PSX_SHARD_PUBLISHED <path>".
A library of the same name already there is left alone (same bytes, entries,
runtime and translator make the same name). The build and the autocompiler
both run this script: one code path for build time and run time.
"""

import argparse
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qrecomp import overlay, program, runtime_id  # noqa: E402

COMPILE_FLAGS = ["-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-Wl,-Bsymbolic",
                 # the runtime's inline helpers are written for the program's own flags
                 "-fno-strict-aliasing",
                 # global CSE takes half the compile time of a large translated
                 # function (one label per block, gotos between them)
                 "-fno-gcse",
                 # calls into the program through its GOT entries, not a stub
                 # each (every symbol is bound when the module is loaded)
                 "-fno-plt"]
SEGMENT_DIRS = {0x00000000: "seg-kuseg", 0x80000000: None, 0xA0000000: "seg-kseg1"}


class BuildError(Exception):
    pass


def hex32(text):
    t = text[2:] if text.lower().startswith("0x") else text
    try:
        v = int(t, 16)
    except ValueError:
        v = -1
    if not 0 <= v <= 0xFFFFFFFF or not t:
        raise argparse.ArgumentTypeError(f"not a 32-bit hex number: {text!r}")
    return v


def sanitized_game_id(game_id):
    """Letters, digits, "-", "_" and "." stay; every other byte becomes "_";
    an empty id, "." and ".." become "UNKNOWN"."""
    out = "".join(chr(b) if (chr(b).isascii() and chr(b).isalnum()) or chr(b) in "-_." else "_"
                  for b in game_id.encode("utf-8", "surrogateescape"))
    return "UNKNOWN" if out in ("", ".", "..") else out


def cache_dir_parts(include_dirs, game_id, tier, codegen_hash, segment):
    """The folder names below the cache root, as the runtime's loader scans them."""
    def need(rel, *names):
        d = runtime_id.defines(include_dirs, rel)
        missing = [n for n in names if n not in d]
        if missing:
            raise BuildError(f"{rel}: no {', '.join(missing)}")
        return d
    abi = need("overlay/overlay_module_abi.h", "OVERLAY_CODEGEN_VERSION", "OVERLAY_CODEGEN_HASH",
               "OVERLAY_MODULE_FLAVOR")
    host = need("platform/host.h", "QUARRIN_HOST_PLATFORM_TAG", "QUARRIN_HOST_MODULE_SUFFIX")
    tag = "cg%d_%08x_gc%08x_f%u" % (abi["OVERLAY_CODEGEN_VERSION"], abi["OVERLAY_CODEGEN_HASH"], codegen_hash,
                                    abi["OVERLAY_MODULE_FLAVOR"])
    parts = [sanitized_game_id(game_id), tier, host["QUARRIN_HOST_PLATFORM_TAG"], tag]
    if SEGMENT_DIRS[segment]:
        parts.append(SEGMENT_DIRS[segment])
    return parts, host["QUARRIN_HOST_MODULE_SUFFIX"]


def private_dir(root, parts):
    """Creates (0700) or checks each folder below the root: a real folder, the
    user's own, not writable by group or others. Nothing is written elsewhere."""
    os.makedirs(root, mode=0o700, exist_ok=True)
    path = os.path.realpath(root)
    if not os.path.isdir(path):
        raise BuildError(f"{root}: not a folder")
    for name in parts:
        if name in ("", ".", "..") or "/" in name or "\0" in name:
            raise BuildError(f"{name!r}: not a folder name")
        path = os.path.join(path, name)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise BuildError(f"{path}: not a folder (a link or a file)")
        if st.st_uid != os.geteuid() or st.st_mode & 0o022:
            raise BuildError(f"{path}: not a private folder of this user")
    return path


def fsync_path(path, flags=os.O_RDONLY):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_new(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def compile_module(cxx, include_dirs, sources, out, opt_level=2):
    flags = [f"-O{opt_level}" if f == "-O2" else f for f in COMPILE_FLAGS]
    cmd = list(cxx) + flags + [f"-I{d}" for d in include_dirs] + list(sources) + ["-o", out]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise BuildError("the C++ compiler failed:\n" + r.stdout.decode("utf-8", "replace"))


def publish(mod, folder, suffix, cxx, include_dirs, opt_level=2):
    """Returns (library path, published now)."""
    stem = mod.stem()
    lib = os.path.join(folder, stem + suffix)
    ranges = os.path.join(folder, stem + ".ranges")
    if os.path.lexists(lib):
        return lib, False
    tag = ".tmp-%d" % os.getpid()
    tmp_ranges, tmp_lib = ranges + tag, lib + tag
    with tempfile.TemporaryDirectory(prefix="quarrin-overlay-") as work:
        src = os.path.join(work, stem + ".cpp")
        with open(src, "w", encoding="ascii") as f:
            f.write(mod.source_text())
        try:
            write_new(tmp_ranges, mod.manifest_text().encode("ascii"))
            compile_module(cxx, include_dirs, [src], tmp_lib, opt_level)
            os.chmod(tmp_lib, 0o644)
            fsync_path(tmp_lib)
            os.replace(tmp_ranges, ranges)
            os.replace(tmp_lib, lib)
            fsync_path(folder, os.O_RDONLY | os.O_DIRECTORY)
        finally:
            for t in (tmp_ranges, tmp_lib):
                try:
                    os.unlink(t)
                except FileNotFoundError:
                    pass
    return lib, True


def main(argv):
    # @FILE reads options from FILE, one a line (long entry and pc lists).
    ap = argparse.ArgumentParser(prog="build_overlay_module.py", description=__doc__.split("\n\n")[0],
                                 fromfile_prefix_chars="@")
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--raw", help="the block's bytes")
    src.add_argument("--elf", help="a linked ELF whose sections are the block")
    src.add_argument("--compile", nargs="+", metavar=("LIB", "SOURCE"),
                     help="only compile generated sources into a module library, with the flags of every module")
    ap.add_argument("--base", type=overlay.number, help="load address of a raw block")
    ap.add_argument("--entry", type=overlay.number, action="append", default=[], help="entry address (repeatable)")
    overlay.add_block_arguments(ap)
    ap.add_argument("--cache-root")
    ap.add_argument("--game-id")
    ap.add_argument("--codegen-hash", type=hex32, help="the code-generation configuration hash")
    ap.add_argument("--tier", choices=("gcc", "tcc"), default="gcc")
    ap.add_argument("--cxx", action="append", default=[],
                    help="the C++ compiler (repeat to give a launcher first); default: $CXX or c++")
    ap.add_argument("--opt-level", type=int, choices=(0, 2), default=2,
                    help="0 for the quick tier (the autocompiler's tcc tier), else 2")
    ap.add_argument("--path-file", help="also write the library's path into this file")
    args = ap.parse_args(argv)
    if not args.compile:
        for opt in ("cache_root", "game_id", "codegen_hash"):
            if getattr(args, opt) is None:
                ap.error("--%s is required" % opt.replace("_", "-"))
    cxx = args.cxx or [os.environ.get("CXX") or "c++"]
    if args.compile:
        if len(args.compile) < 2:
            ap.error("--compile needs the library and at least one source")
        try:
            compile_module(cxx, [os.path.abspath(d) for d in args.runtime_include], args.compile[1:],
                           args.compile[0])
        except (BuildError, OSError) as ex:
            print(f"build_overlay_module.py: {ex}", file=sys.stderr)
            return 1
        return 0
    try:
        data, base, entries, source = overlay.block_of_args(ap, args)
        mod = overlay.translate_args(args, data, base, entries, source)
        parts, suffix = cache_dir_parts(args.runtime_include, args.game_id, args.tier, args.codegen_hash,
                                        mod.block.segment)
        folder = private_dir(args.cache_root, parts)
        lib, fresh = publish(mod, folder, suffix, cxx, [os.path.abspath(d) for d in args.runtime_include],
                             args.opt_level)
    except (BuildError, program.TranslateError, runtime_id.RuntimeIdError, OSError) as ex:
        print(f"build_overlay_module.py: {ex}", file=sys.stderr)
        return 1
    if args.path_file:
        with open(args.path_file + ".tmp", "w", encoding="utf-8") as f:
            f.write(lib + "\n")
        os.replace(args.path_file + ".tmp", args.path_file)
    if fresh:
        print(f"PSX_SHARD_PUBLISHED {lib}", flush=True)
    else:
        print(f"build_overlay_module.py: {lib} is already published; left as it is", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
