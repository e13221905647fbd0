"""Function and block structure of a program.

A function is a contiguous range of code with one or more entries (several
entries share one body). Inside it, blocks begin at entries, resume
addresses, branch and jump targets and after every block exit; resume
addresses are where the dispatcher may enter the function again: after each
call, at targets other functions branch or jump to, and at code addresses
found in data (jump tables).
"""

import bisect
import struct

from . import mips
from .program import TranslateError


class Function:
    def __init__(self, start, end, name):
        self.start = start
        self.end = end                # exclusive
        self.name = name
        self.entries = {start}        # addresses entered with pc 0
        self.resume = set()           # addresses entered with pc = the address
        self.labels = set()           # block starts
        self.insns = {}               # address -> Insn, including a delay slot past the end
        self.local_jr_targets = set() # data-referenced addresses a register jump may reach
        self.falls_through = False    # control can run off the end
        self.calls_out = set()

    def contains(self, addr):
        return self.start <= addr < self.end

    @property
    def is_alias(self):
        return len(self.entries) > 1

    def __repr__(self):
        return f"Function({self.start:#010x}..{self.end:#010x} {self.name})"


class Analysis:
    def __init__(self, program, resume_blocks=False):
        self.program = program
        self.resume_blocks = resume_blocks
        self.functions = []           # sorted by start
        self.unknown_targets = set()  # call/jump targets without translatable code
        self._run()

    # --- lookups ---

    def function_at(self, addr):
        lo, hi = 0, len(self.functions) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            f = self.functions[mid]
            if addr < f.start:
                hi = mid - 1
            elif addr >= f.end:
                lo = mid + 1
            else:
                return f
        return None

    def function_entered_at(self, addr):
        f = self.function_at(addr)
        return f if f is not None and addr in f.entries else None

    # --- building ---

    def _decodable(self, addr):
        w = self.program.word(addr)
        return w is not None and mips.decode(addr, w).kind != "invalid"

    def _run(self):
        p = self.program
        starts = {}
        for start, (size, name) in p.functions.items():
            if p.code_region(start) is not None:
                starts[start] = (size, name)
        for e in p.entries:
            if e not in starts and p.code_region(e) is not None:
                starts[e] = (None, None)

        # Sized symbols cover their range; labels inside a sized function are not starts.
        sized = sorted((s, s + sz) for s, (sz, _) in starts.items() if sz)
        def sized_host(a):
            lo, hi = 0, len(sized) - 1
            while lo <= hi:
                mid = (lo + hi) // 2
                s, e = sized[mid]
                if a < s:
                    hi = mid - 1
                elif a >= e:
                    lo = mid + 1
                else:
                    return (s, e)
            return None
        starts = {s: v for s, v in starts.items() if v[0] or sized_host(s) is None}

        # Labels that are no code (data in a text section) are not functions.
        for st in [a for a, v in starts.items() if not v[0] and not self._decodable(a)]:
            del starts[st]

        # Discovery: follow calls, jumps and branches out of every known start;
        # in a raw image, code addresses found in data that no function covers
        # are starts too (function pointers), until nothing new turns up.
        walked = set()
        extra_entries = set()
        while True:
            order = sorted(starts)
            work = sorted((a for a in starts if a not in walked), reverse=True)
            while work:
                s = work.pop()
                if s in walked:
                    continue
                walked.add(s)
                for t, is_call in self._targets_from(s, self._bound(s, starts, order)):
                    if t in starts:
                        continue
                    if p.code_region(t) is None or t & 3 or not self._decodable(t):
                        self.unknown_targets.add(t)
                        continue
                    host = sized_host(t)
                    if host is not None:
                        if is_call and t != host[0]:
                            extra_entries.add(t)   # a call into the middle of a sized function
                        continue                   # otherwise a resume address, found below
                    starts[t] = (None, None)
                    bisect.insort(order, t)
                    work.append(t)
            self.functions = self._ranges(starts)
            if not p.seed_from_data:
                break
            fresh = [v for v in self._data_words()
                     if v not in starts and p.code_region(v) is not None and self._decodable(v)
                     and self.function_at(v) is None]
            if not fresh:
                break
            for v in fresh:
                starts[v] = (None, None)
        self.unknown_targets -= set(starts)

        # A function starting inside another's range (a symbol within a sized
        # function) becomes one more entry of the first.
        merged = []
        for f in self.functions:
            if merged and f.start < merged[-1].end:
                host = merged[-1]
                host.entries.add(f.start)
                host.end = max(host.end, f.end)
                continue
            merged.append(f)
        self.functions = merged
        for t in extra_entries:
            f = self.function_at(t)
            if f is not None:
                f.entries.add(t)

        for f in self.functions:
            self._decode(f)
        self._collect_targets()
        for f in self.functions:
            self._blocks(f)

    def _ranges(self, starts):
        """Functions of the starts: a sized one keeps its size, the others reach
        to the end of their own flow or the next start, whichever comes first."""
        p = self.program
        out = []
        order = sorted(starts)
        for k, s in enumerate(order):
            size, name = starts[s]
            region = p.code_region(s)
            if size:
                end = s + size
                if end > region.run_end:
                    raise TranslateError(f"function {name or hex(s)} runs past the end of {region.name}")
            else:
                limit = region.run_end
                if k + 1 < len(order) and order[k + 1] < limit:
                    limit = order[k + 1]
                end = self._flow_end(s, limit)
            out.append(Function(s, end, name or "%08X" % s))
        return out

    def _data_words(self):
        """Aligned words of the data regions that could be code addresses."""
        for r in self.program.data_regions:
            for k in range(0, len(r.data) - 3, 4):
                v = struct.unpack_from("<I", r.data, k)[0]
                if not v & 3:
                    yield v

    def _bound(self, s, starts, order):
        """Where the flow of a start may reach: its size, else the next start."""
        size = starts[s][0]
        region = self.program.code_region(s)
        if size:
            return min(s + size, region.run_end)
        k = bisect.bisect_right(order, s)
        return min(order[k], region.run_end) if k < len(order) else region.run_end

    def _walk(self, start, bound, linear):
        """Instructions of the flow from start inside [start, bound): every
        word when linear, else those reachable along branches and jumps
        (a call returns after its delay slot)."""
        p = self.program
        if linear:
            a = start
            while a < bound:
                w = p.word(a)
                if w is None:
                    return
                yield mips.decode(a, w)
                a += 4
            return
        visited = set()
        pending = [start]
        while pending:
            a = pending.pop()
            while start <= a < bound and a not in visited:
                visited.add(a)
                w = p.word(a)
                if w is None:
                    break
                i = mips.decode(a, w)
                if i.kind == "invalid":
                    break
                yield i
                if not i.is_control:
                    a += 4
                    continue
                visited.add(a + 4)
                w = p.word(a + 4)
                if w is not None:
                    yield mips.decode(a + 4, w)
                if i.target is not None and not i.is_call and start <= i.target < bound:
                    pending.append(i.target)
                if i.is_unconditional and not i.is_call:
                    break
                a += 8

    def _targets_from(self, s, bound):
        linear = self.program.functions.get(s, (None,))[0] is not None
        out = []
        for i in self._walk(s, bound, linear):
            if not i.is_control or i.target is None:
                continue
            if i.is_call:
                out.append((i.target, True))
            elif not (s <= i.target < bound):
                out.append((i.target, False))
        return out

    def _flow_end(self, start, limit):
        """End of a function without a size: after the last instruction its
        own flow reaches before limit (a delay slot at limit stays outside)."""
        last = start
        for i in self._walk(start, limit, False):
            last = max(last, i.addr)
        return min(last + 4, limit)

    def _decode(self, f):
        p = self.program
        a = f.start
        while a < f.end:
            w = p.word(a)
            if w is None:
                raise TranslateError(f"{f.name}: no code at {a:#010x}")
            f.insns[a] = mips.decode(a, w)
            a += 4
        last = f.insns.get(f.end - 4)
        if last is not None and last.is_control:
            w = p.word(f.end)
            f.insns[f.end] = mips.decode(f.end, w if w is not None else 0)

    def _collect_targets(self):
        """Resume addresses and block starts that depend on other functions."""
        dispatch_targets = set()
        for f in self.functions:
            for a in sorted(f.insns):
                if a >= f.end:
                    break
                i = f.insns[a]
                if not i.is_control:
                    continue
                if i.is_call:
                    dispatch_targets.add(a + 8)
                if i.target is not None and not f.contains(i.target):
                    dispatch_targets.add(i.target)
                    f.calls_out.add(i.target)
        for v in self._data_words():
            f = self.function_at(v)
            if f is not None:
                dispatch_targets.add(v)
                f.local_jr_targets.add(v)
        for t in dispatch_targets:
            f = self.function_at(t)
            if f is None or t in f.entries or t in f.resume:
                continue
            if t & 3 or t not in f.insns:
                continue
            f.resume.add(t)

    def _blocks(self, f):
        labels = set(f.entries) | set(f.resume) | set(f.local_jr_targets)
        insns = f.insns
        a = f.start
        after_exit = True
        fall = None        # where control continues after the last instruction, when it can
        while a < f.end:
            i = insns[a]
            if after_exit:
                labels.add(a)
                after_exit = False
            if i.is_control:
                if i.target is not None and f.contains(i.target) and not i.is_call:
                    labels.add(i.target)
                if i.is_call and i.kind == "branch" and f.contains(i.target):
                    labels.add(i.target)
                after_exit = True
                # Calls leave through the dispatcher and come back at a resume address.
                fall = None if (i.is_unconditional or i.kind in ("jal", "jalr")) else a + 8
                a += 8
                continue
            fall = a + 4
            a += 4
        f.labels = {x for x in labels if f.start <= x < f.end and x in insns}
        f.fall_address = fall if fall is not None and fall >= f.end else None
        f.falls_through = f.fall_address is not None
        if self.resume_blocks:
            for x in f.labels:
                if x not in f.entries:
                    f.resume.add(x)
