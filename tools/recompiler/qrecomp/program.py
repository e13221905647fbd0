"""The guest program to translate: its code regions at the addresses where
the code runs, the data it carries, and the function starts it names.

A program comes from a linked ELF (function symbols with sizes, sections with
load and run addresses), from a PS-X EXE, or from a raw image with a list of
entry addresses.
"""

import struct

from . import elf as elfmod


class TranslateError(Exception):
    pass


class Region:
    """Bytes that sit at run_base while the guest runs; load_base is where
    they are stored in the image (a ROM address for code the BIOS copies)."""

    def __init__(self, name, run_base, data, load_base=None, executable=True):
        self.name = name
        self.run_base = run_base & 0xFFFFFFFF
        self.data = bytes(data)
        self.load_base = (run_base if load_base is None else load_base) & 0xFFFFFFFF
        self.executable = executable

    @property
    def run_end(self):
        return self.run_base + len(self.data)

    def contains(self, addr):
        return self.run_base <= addr < self.run_base + len(self.data)

    def load_address_of(self, addr):
        return (self.load_base + (addr - self.run_base)) & 0xFFFFFFFF


class Program:
    def __init__(self):
        self.regions = []        # executable regions
        self.data_regions = []   # allocated, not executable: scanned for code addresses
        self.functions = {}      # start -> (size or None, name)
        self.entries = set()     # extra entry addresses (discovery seeds)
        self.entry = None
        self.seed_from_data = False  # code addresses in data start functions (no symbols)

    def code_region(self, addr):
        for r in self.regions:
            if r.contains(addr):
                return r
        return None

    def word(self, addr):
        """The instruction word at a run address, or None outside the code."""
        if addr & 3:
            return None
        r = self.code_region(addr)
        if r is None or addr + 4 > r.run_end:
            return None
        return struct.unpack_from("<I", r.data, addr - r.run_base)[0]

    def add_function(self, start, size, name):
        start &= 0xFFFFFFFF
        old = self.functions.get(start)
        if old is None or (old[0] is None and size):
            self.functions[start] = (size, name)


def relocate(addr, run_map):
    for (sec, base) in run_map:
        if sec.addr <= addr < sec.addr + max(sec.size, 1):
            return (base + (addr - sec.addr)) & 0xFFFFFFFF
    return addr


def from_elf(path, run_overrides=None):
    """run_overrides: section name -> run address, for sections linked at
    their load address that the guest copies elsewhere before running them
    (their code must not depend on its own absolute address)."""
    try:
        e = elfmod.load(path)
    except (OSError, elfmod.ElfError) as ex:
        raise TranslateError(str(ex))
    run_overrides = run_overrides or {}
    p = Program()
    p.entry = e.entry
    run_map = []
    for sec in e.sections:
        if not sec.allocated or sec.type == elfmod.SHT_NOBITS or not sec.size:
            continue
        run = run_overrides.get(sec.name, sec.addr)
        run_map.append((sec, run))
        if sec.executable:
            if run & 3 or len(sec.data) & 3:
                raise TranslateError(f"{path}: section {sec.name} is not word-aligned")
            p.regions.append(Region(sec.name, run, sec.data, sec.load_addr))
        else:
            p.data_regions.append(Region(sec.name, run, sec.data, sec.load_addr, executable=False))
    for name in run_overrides:
        if e.section(name) is None:
            raise TranslateError(f"{path}: no section {name}")
    if not p.regions:
        raise TranslateError(f"{path}: no executable section")
    for s in e.symbols:
        if s.shndx in (elfmod.SHN_UNDEF, elfmod.SHN_ABS) or s.shndx >= len(e.sections):
            continue
        sec = e.sections[s.shndx]
        if not sec.executable or s.type in (elfmod.STT_SECTION, elfmod.STT_FILE, elfmod.STT_OBJECT):
            continue
        if s.value & 3:
            continue
        addr = relocate(s.value, [(sec, run_overrides.get(sec.name, sec.addr))])
        if s.type == elfmod.STT_FUNC:
            p.add_function(addr, s.size or None, s.name)
        elif s.bind != 0 or not s.name.startswith((".L", "$")):
            # Labels of hand-written code: function starts unless a sized
            # function symbol covers them.
            p.add_function(addr, None, s.name)
    p.entries.add(relocate(e.entry, run_map))
    return p


PSX_EXE_HEADER = 0x800


def from_psx_exe(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as ex:
        raise TranslateError(str(ex))
    if len(data) < PSX_EXE_HEADER or data[:8] != b"PS-X EXE":
        raise TranslateError(f"{path}: not a PS-X EXE")
    pc0, _gp, t_addr, t_size = struct.unpack_from("<IIII", data, 0x10)
    text = data[PSX_EXE_HEADER:PSX_EXE_HEADER + t_size]
    if len(text) < t_size or t_size & 3 or t_addr & 3:
        raise TranslateError(f"{path}: text of {t_size:#x} bytes at {t_addr:#010x} is truncated or misaligned")
    return from_raw_bytes(text, t_addr, [pc0], path)


def from_raw(path, base, entries):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as ex:
        raise TranslateError(str(ex))
    return from_raw_bytes(data, base, entries, path)


def from_raw_bytes(data, base, entries, path="<raw>"):
    if base & 3:
        raise TranslateError(f"{path}: base address {base:#010x} is not word-aligned")
    if not entries:
        raise TranslateError(f"{path}: a raw image needs at least one entry address")
    data = bytes(data) + b"\0" * (-len(data) & 3)
    p = Program()
    p.seed_from_data = True
    p.regions.append(Region("image", base, data))
    # Everything in a raw image may be data as well: jump tables live there.
    p.data_regions.append(Region("image", base, data, executable=False))
    p.entry = entries[0]
    for a in entries:
        if a & 3 or not p.code_region(a):
            raise TranslateError(f"{path}: entry {a:#010x} lies outside the image or is misaligned")
        p.entries.add(a)
    return p
