"""Range manifests of overlay modules (the ".ranges" file beside a module):
the writer, and the same checks the runtime applies before it trusts a
module, so that nothing the runtime would refuse is ever published.

  F <entry> <crc>       a function: its entry in its segment and the CRC-32
  R <start> <length>    of its ranges (kseg0 addresses), at most 16
  S <segment>           the segment of every entry (default 80000000)
  P <pair id>           the 64-bit identity of the module/manifest pair

The reader follows the runtime's reader (overlay/manifest.cpp) rule for rule;
`ranges_delay_slots_hashed` is the runtime's delay-slot test.
"""

import zlib

WINDOW = 0x800000           # the 8 MiB RAM window
MAX_RANGES = 16
LINE_MAX = 159              # a longer line makes the file invalid
BEFORE_CR_MAX = 128         # characters allowed before the first CR
SEGMENTS = (0x00000000, 0x80000000, 0xA0000000)

PROVENANCE_PREFIX = b"# quarrin overlay provenance "
PROVENANCE_HOSTED_LINE = b"# quarrin overlay provenance hosted-v1"
PROVENANCE_ORPHAN_LINE = b"# quarrin overlay provenance orphan-v1"
PROVENANCE_NONE, PROVENANCE_HOSTED, PROVENANCE_ORPHAN, PROVENANCE_BAD = 0, 1, 2, -1

BLANKS = b" \t\v\f\r"
HEX = b"0123456789abcdefABCDEF"


def phys(a):
    return a & 0x1FFFFFFF


class Function:
    """One F record with its R records."""

    def __init__(self, entry, crc, ranges=None):
        self.entry = entry & 0xFFFFFFFF
        self.crc = crc & 0xFFFFFFFF
        self.valid = 1
        self.ranges = list(ranges or [])   # (kseg0 start, length)

    def __eq__(self, other):
        return (self.entry, self.crc, self.valid, self.ranges) == (other.entry, other.crc, other.valid, other.ranges)

    def __repr__(self):
        return "Function(%08X, %08X, %s)" % (self.entry, self.crc,
                                            ", ".join("%08X+%X" % r for r in self.ranges))


class Manifest:
    def __init__(self):
        self.functions = []
        self.segment = 0x80000000
        self.pair_id = None                # None: no P record
        self.provenance = PROVENANCE_NONE


# --- writing ---

def function_lines(functions):
    """The F and R lines of the functions, in order."""
    out = []
    for f in functions:
        out.append("F %08X %08X\n" % (f.entry, f.crc))
        for s, n in f.ranges:
            out.append("R %08X %08X\n" % (s, n))
    return "".join(out)


def format_manifest(m, comments=()):
    """The text of a manifest: the provenance line, comments, S (only for a
    segment other than kseg0), P, then the functions."""
    out = []
    if m.provenance == PROVENANCE_HOSTED:
        out.append(PROVENANCE_HOSTED_LINE.decode() + "\n")
    elif m.provenance == PROVENANCE_ORPHAN:
        out.append(PROVENANCE_ORPHAN_LINE.decode() + "\n")
    for c in comments:
        out.append("# %s\n" % c)
    if m.segment != 0x80000000:
        out.append("S %08X\n" % m.segment)
    if m.pair_id is not None:
        out.append("P %016X\n" % m.pair_id)
    out.append(function_lines(m.functions))
    return "".join(out)


# --- reading ---

def _field(s, i, max_digits):
    """Blanks, 1 to max_digits hex digits, then a blank or the end: (value, next) or None."""
    n = len(s)
    while i < n and s[i] in BLANKS:
        i += 1
    k = i
    while k < n and s[k] in HEX:
        k += 1
    if k == i or k - i > max_digits or (k < n and s[k] not in BLANKS):
        return None
    return int(s[i:k], 16), k


def _only_blanks(s, i):
    return all(ch in BLANKS for ch in s[i:])


def _fields(s, i, widths):
    vals = []
    for w in widths:
        r = _field(s, i, w)
        if r is None:
            return None
        v, i = r
        vals.append(v)
    return vals if _only_blanks(s, i) else None


def parse_manifest(data):
    """A Manifest from the bytes of a file, or None when the file breaks any rule."""
    m = Manifest()
    invalid = False
    provenance_lines = 0
    seen_s = seen_p = False
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()     # the LF of the last line ends it, no line follows
    for s in lines:
        if len(s) > LINE_MAX:
            invalid = True
            continue
        cr = s.find(b"\r")
        if b"\0" in s or any(ch >= 0x80 for ch in s) or (cr if cr >= 0 else len(s)) > BEFORE_CR_MAX:
            invalid = True
            continue
        if s.startswith(PROVENANCE_PREFIX):
            text = s[:-1] if s.endswith(b"\r") else s
            provenance_lines += 1
            if provenance_lines > 1:
                m.provenance = PROVENANCE_BAD
            elif text == PROVENANCE_HOSTED_LINE:
                m.provenance = PROVENANCE_HOSTED
            elif text == PROVENANCE_ORPHAN_LINE:
                m.provenance = PROVENANCE_ORPHAN
            else:
                m.provenance = PROVENANCE_BAD
            continue
        i = 0
        while i < len(s) and s[i] in BLANKS:
            i += 1
        if i == len(s):
            continue
        kind = s[i:i + 1]
        if kind not in (b"S", b"P", b"F", b"R") or (i + 1 < len(s) and s[i + 1] not in BLANKS):
            continue
        i += 1
        if kind == b"S":
            v = _fields(s, i, (8,))
            if v is None or seen_s or m.functions or v[0] not in SEGMENTS:
                invalid = True
                continue
            seen_s = True
            m.segment = v[0]
        elif kind == b"P":
            v = _fields(s, i, (16,))
            if v is None or seen_p:
                invalid = True
                continue
            seen_p = True
            m.pair_id = v[0]
        elif kind == b"F":
            v = _fields(s, i, (8, 8))
            if v is None or v[0] & 0xE0000000 != m.segment:
                invalid = True
                continue
            m.functions.append(Function(v[0], v[1]))
        else:
            v = _fields(s, i, (8, 8))
            if v is None:
                invalid = True
                continue
            if not m.functions:
                continue    # before the first F a range belongs to nothing
            f = m.functions[-1]
            if v[1] == 0 or len(f.ranges) == MAX_RANGES:
                invalid = True
                continue
            f.ranges.append((v[0], v[1]))
    if invalid or not m.functions or not man_structurally_valid(m.functions[-1]):
        return None
    entries = set()
    for f in m.functions:
        if not f.ranges:
            return None
        inside = False
        for start, length in f.ranges:
            s = phys(start)
            if s > WINDOW - 1 or s + length > WINDOW:
                return None
            if s <= phys(f.entry) < s + length:
                inside = True
        if not inside or phys(f.entry) in entries:
            return None
        entries.add(phys(f.entry))
    return m


def man_structurally_valid(f):
    """1 when the record is usable as a native candidate (the runtime's check)."""
    if not f.valid or not 1 <= len(f.ranges) <= MAX_RANGES:
        return 0
    if f.entry & 0xE0000000 not in SEGMENTS:
        return 0
    e = phys(f.entry)
    if e >= WINDOW or e & 3:
        return 0
    inside = False
    for k, (s, n) in enumerate(f.ranges):
        if not 0x80000000 <= s <= 0x807FFFFF or s & 3 or n < 4 or n & 3:
            return 0
        off = s - 0x80000000
        if off + n > WINDOW:
            return 0
        for qs, qn in f.ranges[:k]:
            if s < qs + qn and qs < s + n:
                return 0
        if off <= e and e + 4 <= off + n:
            inside = True
    return 1 if inside else 0


# --- the delay-slot test ---

def _op(w):
    return w >> 26


def is_branch_likely(w):
    return 20 <= _op(w) <= 23


def is_coprocessor_branch(w):
    return 16 <= _op(w) <= 19 and (w >> 21) & 31 == 8


def is_jump_or_branch(w):
    """JR, JALR, BLTZ/BGEZ(AL), J, JAL, BEQ, BNE, BLEZ, BGTZ."""
    op = _op(w)
    return (op == 0 and w & 63 in (8, 9)) or (op == 1 and (w >> 16) & 31 in (0, 1, 16, 17)) or 2 <= op <= 7


def fails_alone(w):
    """Words the test refuses wherever they stand."""
    return is_branch_likely(w) or is_coprocessor_branch(w) or (_op(w) == 1 and (w >> 16) & 31 not in (0, 1, 16, 17))


def refused_in_delay_slot(w):
    op = _op(w)
    return ((op == 0 and w & 63 in (8, 9)) or op == 1 or 2 <= op <= 7 or is_branch_likely(w)
            or is_coprocessor_branch(w))


def ranges_delay_slots_hashed(word_at, ranges, ram_size=WINDOW):
    """The runtime's delay-slot test over (start, length) ranges; word_at(phys)
    gives the word RAM holds there. True when no word fails."""
    if not 1 <= len(ranges) <= MAX_RANGES:
        return False
    spans = []
    for s, n in ranges:
        p = phys(s)
        if s & 3 or p > 0x7FFFFF or n < 4 or n & 3 or p + n > ram_size:
            return False
        spans.append((p, p + n))

    def covered(p):
        return any(a <= p and p + 4 <= b for a, b in spans)

    for a, b in spans:
        for p in range(a, b, 4):
            w = word_at(p)
            if fails_alone(w):
                return False
            if not is_jump_or_branch(w):
                continue
            slot = p + 4
            if slot > 0x7FFFFC or not covered(slot) or refused_in_delay_slot(word_at(slot)):
                return False
    return True


def ranges_crc(word_bytes, ranges):
    """CRC-32 of the ranges' bytes in order; word_bytes(phys, length) gives them."""
    crc = 0
    for s, n in ranges:
        crc = zlib.crc32(word_bytes(phys(s), n), crc)
    return crc & 0xFFFFFFFF
