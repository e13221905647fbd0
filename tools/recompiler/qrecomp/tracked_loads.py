"""The load-delay state as the code a RAM load starts fixes it.

After a RAM load whose timing took the local way, the pending target, the
credit index and the commit credit are known when the code is generated (the
load's target, 0 and 5), and every later step of the same straight run moves
them in a way the translator can follow; credits become known as steps store
them. Code generated from this state stores constants where the general
helpers would read the state first. A block whose start finds the state at
rest (nothing pending, no credit at the index) is tracked from there with
the index and the commit credit unknown: no step spends a credit until the
next load. It holds only while nothing else touches
the state: any path that calls out (a fetch that misses, a load off the RAM
fast path) leaves the tracked code for the general one, and a call that may
change the state ends the tracking.

Each method returns the C++ statements of its effect on the state and the
cycle count q_n, as the general helpers (psx_cyc_step, the RAM load timing)
would have it.
"""


def _registers(mask):
    return [r for r in range(1, 32) if mask >> r & 1]


class TrackedLoads:
    def __init__(self, pending, index=0, commit=5):
        self.pending = pending   # 0..31, or 32 for none
        self.index = index       # the credit a step spends (None: unknown, that credit 0)
        self.commit = commit     # what the next commit stores (None: unknown)
        self.credit = {}         # credits known, by register (32: "no register")
        self.steady = False      # credit[32] == commit and last == 32 are stored

    @staticmethod
    def at_rest(zero=False):
        """The state q_at_rest found: nothing pending, no credit at the
        index (zero: q_at_rest0, none at index 0 either)."""
        t = TrackedLoads(32, None, None)
        if zero:
            t.credit[0] = 0
        return t

    def _commit_expr(self):
        return "(uint8_t)c->load_commit_credit" if self.commit is None else str(self.commit)

    def copy(self):
        t = TrackedLoads(self.pending, self.index, self.commit)
        t.credit = dict(self.credit)
        t.steady = self.steady
        return t

    def signature(self):
        return (self.pending, self.index, self.commit, tuple(sorted(self.credit.items())), self.steady)

    def index_credit_zero(self):
        """Whether the credit a step would spend is known to be 0."""
        return self.index is None or self.credit.get(self.index) == 0

    def forget_credits(self):
        """After a call that may spend the credit at the index (the
        multiplier's wait) but leaves pending, index and commit. A credit
        known to be 0 at an unknown index stays 0, and the "no register"
        slot, never the index, keeps what the last commit stored."""
        self.credit = {k: v for k, v in self.credit.items() if k == 32}

    def _spend(self, mask):
        out = []
        i = self.index
        k = 0 if i is None else self.credit.get(i)
        cleared = _registers(mask)
        if k is None:
            out.append(f"q_spend_at(c, {i}u, q_n);")
        elif k:
            self.credit[i] = k - 1
            if i not in cleared:
                out.append(f"c->load_credit[{i}] = {k - 1};")
        else:
            out.append("q_n += 1;")
        for r in cleared:
            if self.credit.get(r) != 0:
                out.append(f"c->load_credit[{r}] = 0;")
            self.credit[r] = 0
        return out

    def step(self, mask):
        """psx_cyc_step."""
        out = self._spend(mask)
        p = self.pending
        if p == 32:
            if not self.steady:
                out.append(f"c->load_credit[32] = {self._commit_expr()};")
                out.append("c->load_last_target = 32;")
                self.credit.pop(32, None)
                if self.commit is not None:
                    self.credit[32] = self.commit
                self.steady = True
            return out
        assert self.index is not None and self.commit is not None  # a load made p pending
        out.append(f"c->load_credit[{p}] = {self.commit};")
        self.credit[p] = self.commit
        out.append(f"c->load_last_target = {p};")
        i = self.index | (p & 31)
        if i != self.index:
            out.append(f"c->load_credit_index = {i};")
            self.index = i
        out.append("c->load_pending_target = 32;")
        self.pending = 32
        self.steady = False
        return out

    def ram_load(self, target, mask):
        """The timing of LW/LH/LHU from RAM: the step, the previous load's
        commit, 7 cycles (5 with a load pending); its target then pending
        with 5 credits to come."""
        out = self._spend(mask)
        p = self.pending
        d = 0 if target == p else p
        if not (d == 32 and self.steady):   # else both are stored already
            out.append(f"c->load_credit[{d}] = {self._commit_expr()};")
            out.append(f"c->load_last_target = {d};")
        self.credit.pop(d, None)
        if self.commit is not None:
            self.credit[d] = self.commit
        if self.index is None:
            # d is 32 (nothing was pending): e is the index, whose credit is 0.
            assert d == 32
        else:
            e = (d & 31) | self.index
            out.append(f"c->load_credit[{e}] = 0;")
            self.credit[e] = 0
        if self.index != 0:
            out.append("c->load_credit_index = 0;")
            self.index = 0
        if self.commit != 5:
            out.append("c->load_commit_credit = 5;")
            self.commit = 5
        out.append(f"q_n += {5 | ((d >> 4) & 2)};")
        out.append(f"c->load_pending_target = {target};")
        self.pending = target
        self.steady = False
        return out
