"""A console BIOS image described by a BIOS profile (the TOML layout file the
runtime's profile reader also reads): where the dump sits, the code run
from ROM, the parts the BIOS copies into RAM before running them, the entry
points to start translation from, and the SHA-256 the dump must have.

The translation uses only what these say; a profile that needs more of the
format (vector tables, aliases, install slots) is refused rather than
translated into a back end that would miss them.

Seeds file: one function start a line, "ADDRESS [SIZE [NAME]]" (numbers in
C notation), at the address where the code runs; "#" starts a comment.
"""

import hashlib
import os
import tomllib

from .program import Program, Region, TranslateError

ROM_PHYS = 0x1FC00000


def _hex(table, key, label, path, default=None):
    if key not in table:
        if default is None:
            raise TranslateError(f"{path}: missing {label}")
        return default
    v = table[key]
    if not isinstance(v, str):
        raise TranslateError(f"{path}: {label} must be a hex string")
    t = v[2:] if v.lower().startswith("0x") else v
    try:
        n = int(t, 16)
    except ValueError:
        raise TranslateError(f"{path}: {label} is not a hex value: {v!r}")
    if not t or not 0 <= n <= 0xFFFFFFFF:
        raise TranslateError(f"{path}: {label} is not a 32-bit hex value: {v!r}")
    return n


class Copy:
    def __init__(self, name, rom_lo, rom_hi, ram_lo, from_ram, kernel_bless):
        self.name, self.rom_lo, self.rom_hi, self.ram_lo = name, rom_lo, rom_hi, ram_lo
        self.from_ram, self.kernel_bless = from_ram, kernel_bless


class BiosProfile:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        try:
            with open(self.path, "rb") as f:
                doc = tomllib.load(f)
        except OSError as ex:
            raise TranslateError(str(ex))
        except tomllib.TOMLDecodeError as ex:
            raise TranslateError(f"TOML syntax error in {self.path}: {ex}")
        p = self.path
        if "runtime" in doc:
            raise TranslateError(f"{p}: a BIOS profile has no [runtime] block")
        prog = doc.get("program", doc.get("game"))
        if not isinstance(prog, dict):
            raise TranslateError(f"{p}: missing [program] (or [game]) block")
        self.name = prog.get("name", "")
        self.id = prog.get("id", "")
        self.load_address = _hex(prog, "load_address", "program.load_address", p)
        self.entry_pc = _hex(prog, "entry_pc", "program.entry_pc", p, self.load_address)
        self.text_size = _hex(prog, "text_size", "program.text_size", p)
        self.sha256 = doc.get("image", {}).get("sha256", "").lower()
        rec = doc.get("recompiler")
        if not isinstance(rec, dict):
            raise TranslateError(f"{p}: missing [recompiler] block")
        if "seeds" not in rec:
            raise TranslateError(f"{p}: [recompiler] missing 'seeds' field")
        self.seeds = os.path.join(os.path.dirname(p), rec["seeds"])
        for unsupported in ("bios_vectors", "bios_aliases", "install_slots"):
            if rec.get(unsupported):
                raise TranslateError(f"{p}: [recompiler] {unsupported} is not translated by this toolchain")
        model = rec.get("address_model", {})
        if "normalize_mask" in model and _hex(model, "normalize_mask", "address_model.normalize_mask", p) != 0x1FFFFFFF:
            raise TranslateError(f"{p}: address_model.normalize_mask must be 0x1FFFFFFF")
        self.copies = []
        for c in model.get("copy", []):
            key = c.get("dispatch_key")
            if key not in ("ram", "rom"):
                raise TranslateError(f"{p}: address_model.copy '{c.get('name', '')}': dispatch_key must be "
                                     f"\"ram\" or \"rom\", got '{key}'")
            self.copies.append(Copy(c.get("name", ""), _hex(c, "rom_lo", "address_model.copy.rom_lo", p),
                                    _hex(c, "rom_hi", "address_model.copy.rom_hi", p),
                                    _hex(c, "ram_lo", "address_model.copy.ram_lo", p), key == "ram",
                                    bool(c.get("kernel_bless", False))))
        exports = rec.get("runtime_exports", {})
        self.shell_entry_phys = _hex(exports, "shell_entry_phys", "runtime_exports.shell_entry_phys", p, 0)
        self.deliver_event_ret = _hex(exports, "deliver_event_ret", "runtime_exports.deliver_event_ret", p, 0)

    def check_dump(self, rom):
        """The dump is the image this profile describes."""
        digest = hashlib.sha256(rom).hexdigest()
        if not self.sha256:
            raise TranslateError(f"{self.path}: no [image] sha256 to check the dump against")
        if digest != self.sha256:
            raise TranslateError(f"{self.path} describes another image (sha256 {self.sha256}, the dump's {digest})")

    def program(self, rom):
        """The Program to translate: the ROM's own code, each copy at its RAM
        address, the rest of the image as data, the seeds as functions."""
        size = len(rom)

        def rom_slice(lo, hi, what):
            off = (lo & 0x1FFFFFFF) - ROM_PHYS
            n = hi - lo
            if lo & 3 or n <= 0 or n & 3 or off < 0 or off + n > size:
                raise TranslateError(f"{self.path}: {what} {lo:#010x}..{hi:#010x} is not a word-aligned part of "
                                     f"the {size}-byte image")
            return off, rom[off:off + n]

        p = Program()
        code_spans = []
        off, data = rom_slice(self.load_address, self.load_address + self.text_size, "program text")
        p.regions.append(Region("rom", self.load_address, data))
        code_spans.append((off, off + len(data)))
        for c in self.copies:
            off, data = rom_slice(c.rom_lo, c.rom_hi, f"copy '{c.name}'")
            p.regions.append(Region(c.name, c.ram_lo, data, load_base=c.rom_lo))
            code_spans.append((off, off + len(data)))
        # What is not code may hold code addresses (function pointers): the
        # translation scans it for resume points, as it scans an ELF's data.
        pos = 0
        for lo, hi in sorted(code_spans):
            if lo > pos:
                p.data_regions.append(Region(f"data@{pos:#x}", (self.load_address & 0xE0000000) | (ROM_PHYS + pos),
                                             rom[pos:lo], executable=False))
            pos = max(pos, hi)
        if pos < size:
            p.data_regions.append(Region(f"data@{pos:#x}", (self.load_address & 0xE0000000) | (ROM_PHYS + pos),
                                         rom[pos:], executable=False))
        p.entry = self.entry_pc
        p.entries.add(self.entry_pc)
        for start, fsize, name in read_seeds(self.seeds):
            if p.code_region(start) is None:
                raise TranslateError(f"{self.seeds}: {start:#010x} lies in no code of the profile")
            p.add_function(start, fsize, name)
        return p


def read_seeds(path):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError as ex:
        raise TranslateError(str(ex))
    for k, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        try:
            start = int(words[0], 0)
            size = int(words[1], 0) if len(words) > 1 else None
        except ValueError:
            raise TranslateError(f"{path}:{k}: not a number")
        if start & 3 or not 0 <= start <= 0xFFFFFFFF:
            raise TranslateError(f"{path}:{k}: {words[0]} is not a word address")
        out.append((start, size or None, words[2] if len(words) > 2 else None))
    return out
