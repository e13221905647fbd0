#!/usr/bin/env python3
"""Compiles the overlay code the runtime captured into native modules.

  compile_overlays.py --captures FILE --game-toml FILE --recompiler PATH
      --runtime-include DIR [...] --project-root DIR --out-dir CACHE_ROOT
      [--cps] --compiler gcc|tcc [--gcc COMPILER] [--tcc TCC]

The runtime starts this (its autocompile command) while the game runs. Each
object of the capture file is checked (its fields agree, the Base64 text
decodes to "size" bytes, every pc lies inside it) and built, once per segment
its code was dispatched through, with build_overlay_module.py: the object's
bytes at its load address, its dispatch entries of that segment as entries,
its executed pcs as discovery seeds, the game's text (the EXE game.toml names)
never translated. The cache folder's code-generation hash comes from
game.toml, computed as the runtime computes it. Every module published is
announced at once with "PSX_SHARD_PUBLISHED <path>" (the runtime loads it
while the rest compile); one already in the cache is skipped; the last line
is "PSX_SHARD_RESULT ok=N failed=N skipped=N objects=N". Exit 0 only when
nothing failed.

gcc builds with the C++ compiler (--gcc, else c++) at -O2. tcc is the quick
tier: tcc cannot compile the generated C++, so it is the C++ compiler at -O0
into the tcc folders (--tcc is noted and not used).

When the runtime goes away (this process's parent changes) the compile stops.
"""

import argparse
import base64
import binascii
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from qrecomp import codegen_hash, overlay  # noqa: E402

SCHEMA = "quarrin overlay capture v3"
SEGMENTS = (("kseg0", 0x80000000), ("kuseg", 0x00000000), ("kseg1", 0xA0000000))
RAM_WINDOW = 0x800000


class CaptureError(Exception):
    pass


def say(text):
    print(text, flush=True)


def address_list(obj, key, where):
    v = obj.get(key) if where is None else where.get(key)
    if not isinstance(v, list):
        raise CaptureError(f'"{key}" is not a list')
    out = []
    for x in v:
        if not isinstance(x, str) or not x.startswith("0x") or len(x) != 10:
            raise CaptureError(f'"{key}": {x!r} is not an address')
        try:
            out.append(int(x, 16))
        except ValueError:
            raise CaptureError(f'"{key}": {x!r} is not an address')
    return out


def check_object(obj):
    """(load address, bytes, guard bytes, dispatch entries by segment name,
    executed pcs) of
    one capture object; CaptureError when its fields do not agree."""
    if not isinstance(obj, dict):
        raise CaptureError("not an object")
    if obj.get("schema") != SCHEMA:
        raise CaptureError(f'schema {obj.get("schema")!r} is not "{SCHEMA}"')
    load = address_list({"a": [obj.get("load_addr")]}, "a", None)[0] if isinstance(obj.get("load_addr"), str) else None
    if load is None or load & 0xE0000000 != 0x80000000 or load & 0xFFF or (load & 0x1FFFFFFF) >= RAM_WINDOW:
        raise CaptureError(f'"load_addr" {obj.get("load_addr")!r} is not a page of RAM in kseg0')
    size, guard = obj.get("size"), obj.get("guard_bytes")
    if type(size) is not int or size <= 0 or (load & 0x1FFFFFFF) + size > RAM_WINDOW:
        raise CaptureError(f'"size" {size!r} does not fit RAM')
    if guard not in (0, 4) or size <= guard or (size - guard) % 4096:
        raise CaptureError(f'"guard_bytes" {guard!r} does not agree with "size" {size}')
    text = obj.get("bytes_b64")
    if not isinstance(text, str):
        raise CaptureError('"bytes_b64" is not a string')
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as ex:
        raise CaptureError(f'"bytes_b64" is not Base64 ({ex})')
    if len(data) != size:
        raise CaptureError(f'"bytes_b64" holds {len(data)} bytes, "size" says {size}')
    end = load + size

    def inside(key, values):
        for pc in values:
            if pc & 3 or not load <= pc < end:
                raise CaptureError(f'"{key}": 0x{pc:08X} lies outside 0x{load:08X}..0x{end:08X}')

    executed = address_list(obj, "executed_pcs", None)
    inside("executed_pcs", executed)
    entries = address_list(obj, "dispatch_entry_pcs", None)
    inside("dispatch_entry_pcs", entries)
    seeds = address_list(obj, "seeds", None)
    if sorted(seeds) != sorted(entries):
        raise CaptureError('"seeds" are not the dispatch entries')
    segs = obj.get("dispatch_entry_segments")
    if not isinstance(segs, dict) or set(segs) != {name for name, _ in SEGMENTS}:
        raise CaptureError('"dispatch_entry_segments" does not hold kuseg, kseg0 and kseg1')
    by_segment = {}
    kseg0_entries = set(entries)
    for name, base in SEGMENTS:
        values = address_list(obj, name, segs)
        for a in values:
            if a & 0xE0000000 != base or (0x80000000 | (a & 0x1FFFFFFF)) not in kseg0_entries:
                raise CaptureError(f'"dispatch_entry_segments" {name}: 0x{a:08X} is not a dispatch entry in {name}')
        by_segment[name] = values
    return load, data, guard, by_segment, executed


class Build:
    """The options every module of this run shares."""

    def __init__(self, args, game_id, config_hash, game_exe, text_window):
        self.args = args
        self.game_id = game_id
        self.config_hash = config_hash
        self.game_exe = game_exe
        self.text_window = text_window
        self.builder = os.path.join(HERE, "build_overlay_module.py")
        self.cxx = args.gcc if args.compiler == "gcc" and args.gcc else os.environ.get("CXX") or "c++"
        self.child = None
        self.stopping = False

    def in_text(self, addr):
        return self.text_window is not None and self.text_window[0] <= (addr & 0x1FFFFFFF) < self.text_window[1]

    def module(self, work, index, load, data, segment, entries, executed):
        """'ok', 'skipped' or 'failed' for one module of a capture object."""
        raw = os.path.join(work, f"block{index}.bin")
        with open(raw, "wb") as f:
            f.write(data)
        opts = ["--raw", raw, "--base", "0x%08X" % load, "--segment", segment, "--cache-root", self.args.out_dir,
                "--game-id", self.game_id, "--codegen-hash", "%08X" % self.config_hash,
                "--tier", self.args.compiler, "--cxx", self.cxx]
        if self.args.compiler == "tcc":
            opts += ["--opt-level", "0"]
        if self.args.cps:
            opts.append("--cps")
        if self.game_exe:
            opts += ["--game-exe", self.game_exe]
        for d in self.args.runtime_include:
            opts += ["--runtime-include", d]
        opts += [x for e in entries for x in ("--entry", "0x%08X" % e)]
        opts += [x for pc in executed for x in ("--executed", "0x%08X" % pc)]
        # One option a line: long entry and pc lists stay off the command line.
        optfile = os.path.join(work, f"block{index}.{segment}.args")
        with open(optfile, "w", encoding="utf-8") as f:
            f.write("\n".join(opts) + "\n")
        self.child = subprocess.Popen([sys.executable, "-B", self.builder, "@" + optfile], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
        published = False
        skipped = False
        for raw_line in self.child.stdout:
            line = raw_line.decode("utf-8", "replace").rstrip("\r\n")
            if line.startswith("PSX_SHARD_PUBLISHED "):
                published = True
            elif line.endswith("is already published; left as it is"):
                skipped = True
            say(line)
        code = self.child.wait()
        self.child = None
        if code == 0 and published:
            return "ok"
        if code == 0 and skipped:
            return "skipped"
        say(f"compile_overlays.py: block 0x{load:08X} ({segment}) failed (build_overlay_module.py exited {code})")
        return "failed"


def watch_parent(build, parent):
    """Ends the compile when the runtime that started it is gone."""
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            build.stopping = True
            # Started by the runtime this process leads a group of its own:
            # the builder and its compiler end with it.
            if os.getpgrp() == os.getpid():
                os.killpg(os.getpid(), signal.SIGKILL)
            child = build.child
            if child is not None:
                try:
                    child.kill()
                except OSError:
                    pass
            os._exit(1)


def game_settings(path, project_root):
    """(game id, configuration hash, game EXE or None) of game.toml."""
    with open(path, "rb") as f:
        cfg = tomllib.load(f)
    game = cfg.get("game") or cfg.get("program") or {}
    game_id = str(game.get("id", ""))
    exe = game.get("exe", game.get("rom"))
    if exe:
        base = os.path.dirname(os.path.abspath(path))
        exe = exe if os.path.isabs(exe) else os.path.join(project_root or base, exe)
        if not os.path.isfile(exe):
            exe = None
    return game_id, codegen_hash.codegen_hash(path), exe


def project_root_of(config_path):
    """The folder game.toml's relative paths are read from: the nearest of its
    folder and seven above holding .gitignore, .git or CMakeLists.txt, else
    its own folder."""
    start = os.path.dirname(os.path.abspath(config_path))
    d = start
    for _ in range(8):
        if any(os.path.lexists(os.path.join(d, m)) for m in (".gitignore", ".git", "CMakeLists.txt")):
            return d
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    return start


def main(argv):
    ap = argparse.ArgumentParser(prog="compile_overlays.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--captures", required=True)
    ap.add_argument("--game-toml", required=True)
    ap.add_argument("--recompiler", required=True)
    ap.add_argument("--runtime-include", action="append", required=True)
    ap.add_argument("--project-root", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--cps", action="store_true")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), required=True)
    ap.add_argument("--gcc")
    ap.add_argument("--tcc")
    args = ap.parse_args(argv)
    parent = os.getppid()

    def result(ok, failed, skipped, objects, code):
        say(f"PSX_SHARD_RESULT ok={ok} failed={failed} skipped={skipped} objects={objects}")
        return code

    if not os.path.exists(args.recompiler):
        say(f"compile_overlays.py: the recompiler {args.recompiler} does not exist")
        return result(0, 0, 0, 0, 1)
    if args.compiler == "tcc":
        say("compile_overlays.py: tcc cannot compile the generated C++; the tcc tier is built with "
            f"{os.environ.get('CXX') or 'c++'} -O0" + (f" (--tcc {args.tcc} not used)" if args.tcc else ""))
    try:
        game_id, config_hash, game_exe = game_settings(args.game_toml, project_root_of(args.game_toml))
    except (OSError, tomllib.TOMLDecodeError, KeyError, ValueError, TypeError) as ex:
        say(f"compile_overlays.py: cannot read {args.game_toml}: {ex}")
        return result(0, 0, 0, 0, 1)
    text_window = None
    if game_exe:
        try:
            text_window = overlay.text_window_of_exe(game_exe)
        except overlay.TranslateError as ex:
            say(f"compile_overlays.py: {ex}")
            return result(0, 0, 0, 0, 1)
    try:
        with open(args.captures, "rb") as f:
            objects = json.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as ex:
        say(f"compile_overlays.py: cannot read the captures {args.captures}: {ex}")
        return result(0, 0, 0, 0, 1)
    if not isinstance(objects, list):
        say(f"compile_overlays.py: {args.captures} is not a list of capture objects")
        return result(0, 0, 0, 0, 1)

    build = Build(args, game_id, config_hash, game_exe, text_window)
    threading.Thread(target=watch_parent, args=(build, parent), daemon=True).start()
    say(f"compile_overlays.py: {len(objects)} capture object(s) from {args.captures}; game {game_id or 'UNKNOWN'}, "
        f"configuration hash {config_hash:08X}, {args.compiler} tier")
    ok = failed = skipped = 0
    with tempfile.TemporaryDirectory(prefix="quarrin-captures-") as work:
        for index, obj in enumerate(objects):
            try:
                load, data, guard, by_segment, executed = check_object(obj)
            except CaptureError as ex:
                say(f"compile_overlays.py: capture object {index}: {ex}")
                failed += 1
                continue
            end = load + len(data) - guard  # the guard bytes belong to what follows
            if build.in_text(load) and build.in_text(end - 1):
                say(f"compile_overlays.py: block 0x{load:08X} is the game's text; skipped")
                skipped += 1
                continue
            executed = [pc for pc in executed if not build.in_text(pc)]
            plans = []
            for name, base in SEGMENTS:
                entries = [e for e in by_segment[name] if not build.in_text(e)]
                if entries:
                    plans.append((name, entries))
            if not plans:
                # Nothing dispatches into it (or only into the game's text): no
                # module would ever be entered.
                say(f"compile_overlays.py: block 0x{load:08X} has no dispatch entry outside the game's text; skipped")
                skipped += 1
                continue
            for name, entries in plans:
                outcome = build.module(work, index, load, data, name, entries, executed)
                ok += outcome == "ok"
                failed += outcome == "failed"
                skipped += outcome == "skipped"
    return result(ok, failed, skipped, len(objects), 0 if failed == 0 else 1)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
