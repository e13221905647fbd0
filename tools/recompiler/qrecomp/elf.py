"""Reader for linked little-endian 32-bit MIPS ELF executables.

Only what the translator needs: sections (run and load addresses), the
loadable segments, and the symbol table.
"""

import struct

SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_NOBITS = 8
PT_LOAD = 1
STT_NOTYPE = 0
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
STT_FILE = 4
SHN_UNDEF = 0
SHN_ABS = 0xFFF1


class ElfError(Exception):
    pass


class Section:
    def __init__(self, name, stype, flags, addr, offset, size):
        self.name = name
        self.type = stype
        self.flags = flags
        self.addr = addr        # run address (VMA)
        self.offset = offset
        self.size = size
        self.load_addr = addr   # load address (LMA), from the segment holding it
        self.data = b""

    @property
    def executable(self):
        return bool(self.flags & SHF_EXECINSTR) and bool(self.flags & SHF_ALLOC)

    @property
    def allocated(self):
        return bool(self.flags & SHF_ALLOC)


class Segment:
    def __init__(self, ptype, offset, vaddr, paddr, filesz, memsz, flags):
        self.type = ptype
        self.offset = offset
        self.vaddr = vaddr
        self.paddr = paddr
        self.filesz = filesz
        self.memsz = memsz
        self.flags = flags


class Symbol:
    def __init__(self, name, value, size, stype, bind, shndx):
        self.name = name
        self.value = value
        self.size = size
        self.type = stype
        self.bind = bind
        self.shndx = shndx


class Elf:
    def __init__(self, data, path="<elf>"):
        self.path = path
        self.data = data
        if len(data) < 52 or data[:4] != b"\x7fELF":
            raise ElfError(f"{path}: not an ELF file")
        if data[4] != 1 or data[5] != 1:
            raise ElfError(f"{path}: not a little-endian 32-bit ELF file")
        (etype, machine, _version, self.entry, phoff, shoff, _flags, _ehsize,
         phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
        if machine != 8:
            raise ElfError(f"{path}: not a MIPS ELF file (machine {machine})")
        self.segments = []
        for i in range(phnum):
            off = phoff + i * phentsize
            self._need(off, 32)
            ptype, poff, vaddr, paddr, filesz, memsz, pflags, _align = struct.unpack_from("<IIIIIIII", data, off)
            self.segments.append(Segment(ptype, poff, vaddr, paddr, filesz, memsz, pflags))
        raw = []
        for i in range(shnum):
            off = shoff + i * shentsize
            self._need(off, 40)
            raw.append(struct.unpack_from("<IIIIIIIIII", data, off))
        names = b""
        if 0 < shstrndx < len(raw):
            s = raw[shstrndx]
            self._need(s[4], s[5])
            names = data[s[4]:s[4] + s[5]]
        self.sections = []
        for (name_off, stype, flags, addr, offset, size, link, _info, _align, entsize) in raw:
            sec = Section(_cstr(names, name_off), stype, flags, addr, offset, size)
            sec.link = link
            sec.entsize = entsize
            if stype != SHT_NOBITS and size:
                self._need(offset, size)
                sec.data = data[offset:offset + size]
            self.sections.append(sec)
        for sec in self.sections:
            if not sec.allocated or sec.type == SHT_NOBITS:
                continue
            for seg in self.segments:
                if seg.type == PT_LOAD and seg.offset <= sec.offset < seg.offset + seg.filesz:
                    sec.load_addr = (seg.paddr + (sec.offset - seg.offset)) & 0xFFFFFFFF
                    break
        self.symbols = []
        for sec in self.sections:
            if sec.type != SHT_SYMTAB:
                continue
            strtab = self.sections[sec.link].data if sec.link < len(self.sections) else b""
            for k in range(0, len(sec.data) - 15, 16):
                name_off, value, size, info, _other, shndx = struct.unpack_from("<IIIBBH", sec.data, k)
                self.symbols.append(Symbol(_cstr(strtab, name_off), value, size, info & 15, info >> 4, shndx))

    def _need(self, off, size):
        if off < 0 or size < 0 or off + size > len(self.data):
            raise ElfError(f"{self.path}: truncated (needs bytes {off:#x}..{off + size:#x})")

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None


def _cstr(blob, off):
    if off >= len(blob):
        return ""
    end = blob.find(b"\0", off)
    if end < 0:
        end = len(blob)
    return blob[off:end].decode("utf-8", "replace")


def load(path):
    with open(path, "rb") as f:
        return Elf(f.read(), path)
