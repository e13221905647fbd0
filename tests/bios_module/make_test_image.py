#!/usr/bin/env python3
"""A player's BIOS image for the BIOS-module tests: our own BIOS ROM with four
bytes of its unused padding changed so that the image's CRC-32 is that of a
known console image (SCPH-5501), and the BIOS profile that lays it out,
written from the ELF's sections, with its function symbols as seeds.

  make_test_image.py BIOS.elf BIOS.rom OUT_DIR [STEM CRC]

Writes OUT_DIR/<STEM>.bin, OUT_DIR/<STEM>.toml and OUT_DIR/<STEM>.seeds.
"""

import hashlib
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "recompiler"))

from qrecomp import elf as elfmod, program  # noqa: E402

ROM_BASE = 0xBFC00000


def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        t.append(c)
    return t


TABLE = _table()
BY_TOP = {c >> 24: i for i, c in enumerate(TABLE)}


def _unstep(after, b):
    idx = BY_TOP[after >> 24]
    return (((after ^ TABLE[idx]) << 8) & 0xFFFFFFFF) | (idx ^ b)


def forge_crc32(data, offset, target):
    """data with bytes [offset, offset + 4) chosen so that its CRC-32 is target."""
    data = bytearray(data)
    reg = 0xFFFFFFFF
    for b in data[:offset]:
        reg = (reg >> 8) ^ TABLE[(reg ^ b) & 0xFF]
    want = ~target & 0xFFFFFFFF
    for b in reversed(data[offset + 4:]):
        want = _unstep(want, b)
    for _ in range(4):
        want = _unstep(want, 0)
    data[offset:offset + 4] = (want ^ reg).to_bytes(4, "little")
    assert zlib.crc32(bytes(data)) & 0xFFFFFFFF == target
    return bytes(data)


def main(argv):
    if len(argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    elf_path, rom_path, out = argv[:3]
    stem, crc = (argv[3], int(argv[4], 0)) if len(argv) == 5 else ("SCPH5501", 0x8D8CB7E4)
    e = elfmod.load(elf_path)
    with open(rom_path, "rb") as f:
        rom = f.read()
    # The last word of the ROM is padding: no section is stored there.
    offset = len(rom) - 4
    for s in e.sections:
        lo = (s.load_addr & 0x1FFFFFFF) - (ROM_BASE & 0x1FFFFFFF)
        if s.allocated and s.type != elfmod.SHT_NOBITS and lo < offset + 4 and lo + s.size > offset:
            raise SystemExit(f"{rom_path}: section {s.name} covers the last word")
    if rom[offset:] != b"\0\0\0\0":
        raise SystemExit(f"{rom_path}: the last word is not padding")
    image = forge_crc32(rom, offset, crc)

    code = [s for s in e.sections if s.executable and s.size]
    rom_text = [s for s in code if s.addr == s.load_addr]
    copies = [s for s in code if s.addr != s.load_addr]
    if len(rom_text) != 1:
        raise SystemExit(f"{elf_path}: expected one section run from ROM, found {len(rom_text)}")
    text = rom_text[0]
    lines = [
        "# Written by the build from the BIOS ELF's sections: our own BIOS ROM, four",
        f"# bytes of its padding changed so that the image's CRC-32 is {crc:08X}.",
        "[program]",
        f'name = "{stem} stand-in"',
        f'id = "{stem}"',
        f'rom = "{stem}.bin"',
        f'load_address = "0x{text.addr:08X}"',
        f'entry_pc = "0x{e.entry:08X}"',
        f'text_size = "0x{text.size:X}"',
        "",
        "[image]",
        f'sha256 = "{hashlib.sha256(image).hexdigest()}"',
        "redistributable = false",
        "",
        "[recompiler]",
        f'seeds = "{stem}.seeds"',
        f'out_stem = "{stem}"',
    ]
    shell_entry = 0
    for s in sorted(copies, key=lambda s: s.addr):
        kernel = (s.addr & 0x1FFFFFFF) < 0x10000
        if not kernel:
            shell_entry = s.addr & 0x1FFFFFFF
        lines += ["", "[[recompiler.address_model.copy]]", f'name = "{s.name.lstrip(".")}"',
                  f'rom_lo = "0x{s.load_addr:08X}"', f'rom_hi = "0x{s.load_addr + s.size:08X}"',
                  f'ram_lo = "0x{s.addr:08X}"', f'runtime_base = "0x{s.addr:08X}"', 'dispatch_key = "ram"',
                  f"kernel_bless = {'true' if kernel else 'false'}"]
    lines += ["", "[recompiler.runtime_exports]", f'shell_entry_phys = "0x{shell_entry:08X}"']

    prog = program.from_elf(elf_path)
    seeds = [f"# {stem}: function starts of {os.path.basename(elf_path)}"]
    for start in sorted(prog.functions):
        size, name = prog.functions[start]
        seeds.append(f"0x{start:08X} 0x{size or 0:X} {name}")

    os.makedirs(out, exist_ok=True)
    for name, data in ((f"{stem}.bin", image), (f"{stem}.toml", ("\n".join(lines) + "\n").encode()),
                       (f"{stem}.seeds", ("\n".join(seeds) + "\n").encode())):
        path = os.path.join(out, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
