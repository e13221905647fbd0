"""Decoder for the console CPU's instruction set (MIPS I, R3000A) with the
coprocessor 0 and 2 instructions it implements.

Besides the fields, each instruction carries its class (`kind`), the
registers its timing step clears (`mask`, the same role rule the interpreter
uses) and, for control transfers, where it can go.
"""

# Registers an instruction touches for the timing step: bit 0 rs, bit 1 rt,
# bit 2 rd, bit 3 r31 (by primary opcode, and by function for opcode 0).
_OP_ROLES = {0x01: 1, 0x03: 8, 0x04: 3, 0x05: 3, 0x06: 1, 0x07: 1, 0x0F: 2}
for _op in range(0x08, 0x0F):
    _OP_ROLES[_op] = 3
for _op in range(0x20, 0x27):
    _OP_ROLES[_op] = 1
for _op in (0x28, 0x29, 0x2A, 0x2B, 0x2E):
    _OP_ROLES[_op] = 3
_SPECIAL_ROLES = {0x00: 6, 0x02: 6, 0x03: 6, 0x04: 7, 0x06: 7, 0x07: 7, 0x08: 5, 0x09: 5,
                  0x10: 4, 0x12: 4, 0x11: 1, 0x13: 1, 0x2A: 7, 0x2B: 7}
for _f in range(0x18, 0x1C):
    _SPECIAL_ROLES[_f] = 3
for _f in range(0x20, 0x28):
    _SPECIAL_ROLES[_f] = 7

ALU3 = {0x20: "add", 0x21: "addu", 0x22: "sub", 0x23: "subu", 0x24: "and", 0x25: "or",
        0x26: "xor", 0x27: "nor", 0x2A: "slt", 0x2B: "sltu"}
SHIFTS = {0x00: "sll", 0x02: "srl", 0x03: "sra"}
SHIFTV = {0x04: "sllv", 0x06: "srlv", 0x07: "srav"}
MULDIV = {0x18: "mult", 0x19: "multu", 0x1A: "div", 0x1B: "divu"}
ALUI = {0x08: "addi", 0x09: "addiu", 0x0A: "slti", 0x0B: "sltiu", 0x0C: "andi", 0x0D: "ori", 0x0E: "xori"}
LOADS = {0x20: "lb", 0x21: "lh", 0x22: "lwl", 0x23: "lw", 0x24: "lbu", 0x25: "lhu", 0x26: "lwr"}
STORES = {0x28: "sb", 0x29: "sh", 0x2A: "swl", 0x2B: "sw", 0x2E: "swr"}
BRANCHES = {0x04: "beq", 0x05: "bne", 0x06: "blez", 0x07: "bgtz"}
REGIMM = {0: "bltz", 1: "bgez", 16: "bltzal", 17: "bgezal"}


class Insn:
    __slots__ = ("addr", "word", "op", "rs", "rt", "rd", "sa", "funct", "imm", "simm", "kind", "name",
                 "mask", "target", "link", "reason")

    def __init__(self, addr, word):
        self.addr = addr
        self.word = word
        self.op = word >> 26
        self.rs = (word >> 21) & 31
        self.rt = (word >> 16) & 31
        self.rd = (word >> 11) & 31
        self.sa = (word >> 6) & 31
        self.funct = word & 63
        self.imm = word & 0xFFFF
        self.simm = self.imm - 0x10000 if self.imm & 0x8000 else self.imm
        self.kind = "invalid"
        self.name = "?"
        self.target = None   # static target of a branch or J/JAL
        self.link = None     # register written with the return address (31 for JAL/BxxAL, rd for JALR)
        self.reason = None   # why an instruction is unsupported
        _classify(self)
        roles = _SPECIAL_ROLES.get(self.funct, 0) if self.op == 0 else _OP_ROLES.get(self.op, 0)
        if self.op == 0x01 and self.rt in (16, 17):
            roles |= 8
        m = 0
        if roles & 1:
            m |= 1 << self.rs
        if roles & 2:
            m |= 1 << self.rt
        if roles & 4:
            m |= 1 << self.rd
        if roles & 8:
            m |= 1 << 31
        self.mask = m & ~1

    @property
    def is_control(self):
        """A branch or jump: it has a delay slot and ends its block."""
        return self.kind in ("branch", "j", "jal", "jr", "jalr")

    @property
    def is_unconditional(self):
        """Control never continues after the delay slot."""
        if self.kind in ("j", "jal", "jr", "jalr"):
            return True
        # beq r, r (the assembler's `b`) and bgez zero (`bal`'s condition) are always taken.
        if self.kind == "branch":
            if self.name == "beq" and self.rs == self.rt:
                return True
            if self.name in ("bgez", "bgezal") and self.rs == 0:
                return True
            if self.name == "blez" and self.rs == 0:
                return True
        return False

    @property
    def is_call(self):
        return self.link is not None


def _classify(i):
    op = i.op
    if op == 0:
        f = i.funct
        if f in ALU3:
            i.kind, i.name = "alu3", ALU3[f]
        elif f in SHIFTS:
            i.kind, i.name = "shift", SHIFTS[f]
        elif f in SHIFTV:
            i.kind, i.name = "shiftv", SHIFTV[f]
        elif f in MULDIV:
            i.kind, i.name = "muldiv", MULDIV[f]
        elif f == 0x08:
            i.kind, i.name = "jr", "jr"
        elif f == 0x09:
            i.kind, i.name = "jalr", "jalr"
            i.link = i.rd
        elif f == 0x0C:
            i.kind, i.name = "syscall", "syscall"
        elif f == 0x0D:
            i.kind, i.name = "break", "break"
        elif f in (0x10, 0x12):
            i.kind, i.name = "mfhilo", "mfhi" if f == 0x10 else "mflo"
        elif f in (0x11, 0x13):
            i.kind, i.name = "mthilo", "mthi" if f == 0x11 else "mtlo"
        else:
            i.kind, i.name = "nop", "special%02x" % f   # unassigned: no operation
    elif op == 0x01:
        if i.rt in REGIMM:
            i.kind, i.name = "branch", REGIMM[i.rt]
            i.target = (i.addr + 4 + (i.simm << 2)) & 0xFFFFFFFF
            if i.rt >= 16:
                i.link = 31
        else:
            i.reason = "REGIMM rt"
    elif op in (0x02, 0x03):
        i.kind, i.name = ("j", "j") if op == 2 else ("jal", "jal")
        i.target = ((i.addr + 4) & 0xF0000000) | ((i.word & 0x03FFFFFF) << 2)
        if op == 3:
            i.link = 31
    elif op in BRANCHES:
        i.kind, i.name = "branch", BRANCHES[op]
        i.target = (i.addr + 4 + (i.simm << 2)) & 0xFFFFFFFF
    elif op in ALUI:
        i.kind, i.name = "alui", ALUI[op]
    elif op == 0x0F:
        i.kind, i.name = "lui", "lui"
    elif op == 0x10:
        if i.rs in (0, 2):
            i.kind, i.name = "mfc0", "mfc0" if i.rs == 0 else "cfc0"
        elif i.rs in (4, 6):
            i.kind, i.name = "mtc0", "mtc0" if i.rs == 4 else "ctc0"
        elif i.rs & 0x10 and i.funct == 0x10:
            i.kind, i.name = "rfe", "rfe"
        else:
            i.reason = "COP0 op"
    elif op == 0x12:
        if i.rs == 0:
            i.kind, i.name = "mfc2", "mfc2"
        elif i.rs == 2:
            i.kind, i.name = "cfc2", "cfc2"
        elif i.rs == 4:
            i.kind, i.name = "mtc2", "mtc2"
        elif i.rs == 6:
            i.kind, i.name = "ctc2", "ctc2"
        elif i.rs & 0x10:
            i.kind, i.name = "cop2", "cop2"
        else:
            i.reason = "COP2 op"
    elif op in LOADS:
        i.kind, i.name = "load", LOADS[op]
    elif op in STORES:
        i.kind, i.name = "store", STORES[op]
    elif op == 0x32:
        i.kind, i.name = "lwc2", "lwc2"
    elif op == 0x3A:
        i.kind, i.name = "swc2", "swc2"
    if i.kind == "invalid" and i.reason is None:
        i.reason = "primary opcode"


def decode(addr, word):
    return Insn(addr & 0xFFFFFFFF, word & 0xFFFFFFFF)
