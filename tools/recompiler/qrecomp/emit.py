"""C++ for translated functions.

Each guest function becomes one native function over the CPU context. Its
blocks are labels; a branch to a block of the same function is a goto, every
other transfer sets pc and leaves, so guest calls never nest on the native
stack (except in overlay code, whose `jal` hands the call to the host when it
may be made there and goes on at the return address when it comes back). Every instruction takes its timing step before its effect (loads inside
their helper), every block starts with an instruction fetch (and, in game
code, the precise-slice offer), and every block exit flushes the cycle batch
and lets a due interrupt in.

Two things keep the common instruction cheap without changing what it does:
- cycles charged by the timing steps of a straight run are counted in a local
  (q_n) and handed to the batch in one charge before anything that could look
  at guest time (a call, a block exit, a fetch that misses), which inside a
  translated function adds up to the same batch;
- the commit part of the step is known when no load is pending: right after
  a step it only stores what is already there, so it is left out until a
  call or a load makes the load state unknown again;
- in overlay code, a RAM load fixes the whole load state for the rest of its
  straight run (tracked_loads): the steps there store constants, and each
  path that may leave another state (a fetch that misses, a load off the RAM
  fast path) goes on in a copy of the rest of the block made the general way;
  a loop of one such block whose exit ran nothing but the commit goes round
  again in a copy that starts from the state its last pass left.
"""

from .tracked_loads import TrackedLoads

UNKNOWN, PENDING_NONE, STEADY = 0, 1, 2


def hx(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


def reg(n):
    return "0u" if n == 0 else f"c->gpr[{n}]"


class Naming:
    """Symbol names and dispatch-row addresses of one image."""

    def __init__(self, kind, tag=None, row_of=None):
        self.kind = kind
        self.tag = tag
        self._row_of = row_of or (lambda a: a)

    def row(self, addr):
        """The address a dispatch row carries for a run address."""
        return self._row_of(addr) & 0xFFFFFFFF

    def fn(self, addr):
        if self.kind == "game":
            return "func_%08X" % addr
        return "%s_func_%08X" % (self.tag, self.row(addr))

    def alias_body(self, addr):
        if self.kind == "game":
            return "psx_alias_body_%08X" % addr
        return "%s_psx_alias_body_%08X" % (self.tag, self.row(addr))

    def cont(self, fn_addr, resume):
        return "%s_cont_%08X" % (self.fn(fn_addr), resume)


class FunctionEmitter:
    def __init__(self, analysis, f, naming, options):
        self.a = analysis
        self.f = f
        self.n = naming
        self.opt = options
        self.game = naming.kind == "game"
        # Overlay module code: exported entries with a checked prologue, block
        # exits through the host table; everything else as game code.
        self.overlay = bool(options.get("overlay"))
        self.out = []
        self.slot_labels = []   # delay slots that are also entered directly
        self._cur_addr = 0
        self.charged = False    # q_n may hold cycles not yet in the batch
        self.load_state = UNKNOWN
        self.flags = set()      # the groups of q_f read since the last label or call out
        self.tracking = self.overlay  # whether RAM loads start tracked code here
        self.known = None       # TrackedLoads while the load state is fixed
        self.general = set()    # ("B"|"A", address): entries of the general copies
        self.tails = {}         # block -> (address, kind) at which its general copy starts
        self.cur_block = None   # the label of the block being emitted
        self.quiet = {}         # what a quiet copy is made for -> its label
        self.quiet_queue = []   # quiet copies to emit
        self.in_tail = False    # emitting a general copy
        self.mq = False         # overlay code: q_m holds what the multiplier's last commit left
        self.cached = False     # a quiet copy: every word's line was fetched by the pass before

    # --- small writers ---

    def w(self, line=""):
        self.out.append(line)

    def step(self, mask):
        """The timing step of a non-load instruction, before its effect."""
        if self.known is not None:
            for line in self.known.step(mask):
                self.w("    " + line)
            self.charged = True
            return
        if self.load_state == UNKNOWN:
            self.w(f"    psx_unit_step_local(c, {hx(mask)}, q_n);")
        elif self.load_state == PENDING_NONE:
            self.w(f"    psx_unit_step_none_pending(c, {hx(mask)}, q_n);")
        else:
            self.w(f"    psx_unit_step_steady(c, {hx(mask)}, q_n);")
        self.load_state = PENDING_NONE if self.load_state == UNKNOWN else STEADY
        self.charged = True

    def flush(self, indent="    "):
        """Hands the locally counted cycles to the batch (before anything that
        may look at guest time)."""
        if self.charged:
            self.w(f"{indent}psx_unit_charge_local(q_n);")

    def call(self, keeps_load_state=False, hand_over=True):
        """Before a call out of the unit (hand_over False: the call hands the
        local count over itself)."""
        if hand_over:
            self.flush()
        self.charged = False
        self.flags = set()
        self.mq = False
        if not keeps_load_state:
            self.load_state = UNKNOWN
            self.known = None
        elif self.known is not None:
            self.known.forget_credits()

    def need_flags(self, group, indent="    "):
        """q_f's precise-geometry flag ("pgxp") or instruction-cache globals
        ("icache"), or overlay code's q_l (what its RAM loads test: "loads"),
        read once after a label or a call out."""
        if group not in self.flags:
            if group == "loads":
                self.w(f"{indent}q_loads_read(q_l);")
            else:
                self.w(f"{indent}psx_unit_flags_load_{group}(q_f);")
            self.flags.add(group)

    def pgxp(self, name, args):
        self.need_flags("pgxp", "        ")
        if self.overlay:
            # The hook's call reads q_l again with q_f.
            self.w(f"        q_pgxp_{name}(c, q_f, q_l, q_m, {args});")
        else:
            self.w(f"        psx_unit_pgxp_{name}(c, q_f, {args});")

    def go_general(self, kind, addr):
        """The jump from tracked code to the general copy of the rest of the
        block: before the fetch of addr ("B") or after it ("A")."""
        self.general.add((kind, addr))
        start = self.tails.get(self.cur_block)
        order = {"B": 0, "A": 1}   # before a word's fetch, then after it
        if start is None or (addr, order[kind]) < (start[0], order[start[1]]):
            self.tails[self.cur_block] = (addr, kind)
        return f"goto Q_{kind}_{addr:08X};"

    def general_label(self, kind, addr):
        if self.in_tail and (kind, addr) in self.general:
            self.w(f"Q_{kind}_{addr:08X}:")

    def fetch(self, addr):
        self.general_label("B", addr)
        if self.cached:
            return
        self.need_flags("icache")
        if self.known is not None:
            self.w(f"    if (q_fetch(c, {hx(addr)}, q_n, q_f)) {self.go_general('A', addr)}")
        else:
            self.w(f"    psx_unit_fetch_local(c, {hx(addr)}, q_n, q_f);")
            self.flags.discard("loads")   # a miss calls out
            self.mq = False
        self.general_label("A", addr)

    def fetch_in_line(self, addr):
        """A word inside the line the previous fetch entered."""
        self.general_label("B", addr)
        if self.cached:
            return
        self.need_flags("icache")
        if self.known is not None:
            self.w(f"    if (q_fetch_in_line(c, {hx(addr)}, q_n, q_f)) {self.go_general('A', addr)}")
        else:
            self.w(f"    psx_unit_fetch_in_line(c, {hx(addr)}, q_n, q_f);")
            self.flags.discard("loads")
            self.mq = False
        self.general_label("A", addr)

    def set(self, r, expr):
        if r != 0:
            self.w(f"    c->gpr[{r}] = {expr};")

    def exit_call(self):
        """The call() before a block exit: overlay code's exit slot takes the
        local count itself."""
        self.call(hand_over=not self.overlay)

    def block_exit(self, next_expr, indent="    "):
        """Commit the batch and let a due interrupt in, before leaving a block."""
        if self.overlay:
            self.w(f"{indent}q_ci_at(c, {next_expr}, q_n);")
        else:
            self.w(f"{indent}psx_block_exit(c, {next_expr});")

    def leave(self, target_expr, indent="    "):
        self.flush(indent)
        self.w(f"{indent}c->pc = {target_expr};")
        self.w(f"{indent}goto q_out;")
        if indent == "    ":
            self.charged = False   # nothing after this runs

    # --- the function ---

    def emit(self):
        f = self.f
        if f.is_alias:
            return self._emit_alias()
        if self.overlay:
            return self._emit_overlay()
        name = self.n.fn(f.start)
        self.w(f'extern "C" void {name}(CPUState* c)')
        self.w("{")
        self.w("    psx_fn_enter();")
        if not self.game:
            self.w(f"    g_psx_last_fn_entry = {hx(f.start)};")
        self._locals()
        if f.resume:
            self.w("    {")
            self.w("        const uint32_t q_r = c->pc;")
            self.w("        c->pc = 0;")
            self.w("        switch (q_r) {")
            for r in sorted(f.resume):
                self.w(f"        case {hx(r)}: goto L_{r:08X};")
            self.w("        default: break;")
            self.w("        }")
            self.w("    }")
        if self.game:
            self.w(f"    g_psx_last_fn_entry = {hx(f.start)};")
        return self._body_and_epilogue()

    def _body_and_epilogue(self):
        self._body()
        self.flush()
        self.w("q_out: __attribute__((unused));")
        self.w("    psx_fn_leave();")
        self.w("}")
        return "\n".join(self.out) + "\n"

    def _emit_overlay(self):
        """An overlay function: pc 0 or its entry starts it, a resume address
        resumes it; any other pc is reported through the host table and the
        function returns at once with pc unchanged."""
        f = self.f
        e = f.start
        self.w(f"OVERLAY_MODULE_EXPORT void {self.n.fn(e)}(CPUState* c)")
        self.w("{")
        self.w("    const uint32_t q_r = c->pc;")
        self.w("    switch (q_r) {")
        starts = ["0u"] + ([hx(e)] if e else [])
        self.w("    case " + ": case ".join(starts + [hx(r) for r in sorted(f.resume)]) + ":")
        self.w("        break;")
        self.w("    default:")
        self.w(f"        q_bad_entry(c, {hx(e)}, q_r);")
        self.w("        return;")
        self.w("    }")
        self.w("    psx_fn_enter();")
        self.w("    c->pc = 0;")
        self._locals()
        if f.resume:
            self.w("    switch (q_r) {")
            for r in sorted(f.resume):
                self.w(f"    case {hx(r)}: goto L_{r:08X};")
            self.w("    default: break;")
            self.w("    }")
        self.w(f"    g_psx_last_fn_entry = {hx(e)};")
        return self._body_and_epilogue()

    def _emit_alias(self):
        f = self.f
        body = self.n.alias_body(f.start)
        self.w(f"static void {body}(CPUState* c, uint32_t q_entry)")
        self.w("{")
        self._locals()
        self.w("    {")
        self.w("        const uint32_t q_r = c->pc;")
        self.w("        c->pc = 0;")
        self.w("        switch (q_r) {")
        for r in sorted(f.resume):
            self.w(f"        case {hx(r)}: goto L_{r:08X};")
        self.w("        default: break;")
        self.w("        }")
        self.w("    }")
        self.w("    switch (q_entry) {")
        for e in sorted(f.entries):
            self.w(f"    case {hx(e)}: goto L_{e:08X};")
        self.w("    default: goto q_out;")
        self.w("    }")
        self._body()
        self.flush()
        self.w("q_out: __attribute__((unused));")
        self.w("    return;")
        self.w("}")
        for e in sorted(f.entries):
            self.w(f'extern "C" void {self.n.fn(e)}(CPUState* c)')
            self.w("{")
            self.w(f"    g_psx_last_fn_entry = {hx(e)};")
            self.w(f"    {body}(c, {hx(e)});")
            self.w("}")
        return "\n".join(self.out) + "\n"

    def _locals(self):
        self.w("    uint32_t q_n = 0;  // cycles charged since the last hand-over to the batch")
        self.w("    uint32_t q_t = 0;  // register jump target, read before the delay slot")
        self.w("    bool q_b = false;  // branch condition, read before the delay slot")
        self.w("    PsxUnitFlags q_f{};  // the globals every instruction tests")
        self.w("    (void)q_t;")
        self.w("    (void)q_b;")
        self.w("    (void)q_f;")
        if self.overlay:
            self.w("    bool q_q = false;  // the last block exit ran nothing but the commit")
            self.w("    QLoads q_l{};  // what RAM loads test")
            self.w("    int q_m = 0;  // the multiplier's last commit was quiet, nothing called out since")
            self.w("    int32_t q_s = 0;  // g_psx_precise_slice as the last block start read it")
            self.w("    (void)q_q;")
            self.w("    (void)q_l;")
            self.w("    (void)q_m;")
            self.w("    (void)q_s;")

    def _block_lengths(self):
        """Instructions from each label to the end of its block."""
        f = self.f
        lengths = {}
        order = sorted(f.labels)
        for k, lab in enumerate(order):
            nxt = order[k + 1] if k + 1 < len(order) else None
            a, n = lab, 0
            while a < f.end and (a == lab or a != nxt) and a in f.insns:
                i = f.insns[a]
                if i.is_control:
                    n += 2
                    break
                n += 1
                a += 4
            lengths[lab] = n
        return lengths

    def _body(self):
        f = self.f
        lengths = self._block_lengths()
        a = f.start
        exits = getattr(f, "exits", ())
        while a < f.end:
            i = f.insns.get(a)
            if i is None:
                # A word left untranslated (overlay code): control that
                # arrives here leaves for the dispatcher.
                if a in exits:
                    self.w(f"    // {a:08X}: not translated")
                    self.leave(hx(a))
                a += 4
                continue
            if a in f.labels:
                self._block_entry(a, lengths[a])
            elif a & 15 == 0:
                self.fetch(a)
            else:
                self.fetch_in_line(a)
            self.w(f"    // {a:08X}: {i.word:08X} {i.name}")
            if i.is_control:
                if a + 4 in f.labels:
                    self.slot_labels.append(a + 4)
                self._control(i)
                a += 8
            else:
                self._simple(i)
                a += 4
        self._fall_through()
        self._close_block()
        self.tracking = False
        for d in self.slot_labels:
            # A delay slot entered directly runs as a block of its own and
            # continues after itself.
            self._block_entry(d, 1)
            self.w(f"    // {d:08X}: {f.insns[d].word:08X} {f.insns[d].name} (entered directly)")
            self._simple(f.insns[d])
            if d + 4 < f.end and d + 4 in f.labels:
                self.flush()
                self.charged = False
                self.w(f"    goto L_{d + 4:08X};")
            else:
                self.leave(hx(d + 4))
        self.tracking = self.overlay
        while self.quiet_queue:
            self._quiet_copy(*self.quiet_queue.pop(0))
        self.tracking = False
        for block in sorted(self.tails):
            self._general_copy(block, *self.tails[block])

    def _close_block(self):
        self.known = None

    def _general_copy(self, block, start, kind):
        """The rest of a block from start on, made without the tracked load
        state, for the paths of its tracked code that may have changed it.
        They arrive with q_n possibly holding cycles and q_f read."""
        self.in_tail = True
        self.cur_block = block
        self.known = None
        self.load_state = UNKNOWN
        self.charged = True
        self.flags = {"pgxp", "icache"}
        self.mq = False
        self.w(f"    // {start:08X} on, the general way")
        if kind == "A":
            self.general_label("A", start)
        self._block_rest(start, kind == "B")
        self.in_tail = False

    def _quiet_copy(self, name, block, known, flags):
        """The block entered again by its own branch after an exit that ran
        nothing but the commit: the load state its tracked code left and the
        flags it had read still hold."""
        self.cur_block = block
        self.known = known
        self.load_state = UNKNOWN
        self.charged = False
        self.flags = set(flags)
        self.mq = False
        self.w(f"{name}:")
        self.w(f"    PSX_RECOMP_LEADER(c, {hx(block)});")
        if self.game and not self.overlay:
            self.w(f"    if (g_psx_precise_slice) goto L_{block:08X};  // the block start offers the slice")
        length = self._block_lengths()[block]
        self.w(f"    PSX_RECOMP_COUNT({length});")
        # The pass before fetched every word of the block on its tracked path
        # (a fetch that missed left it), and nothing since can have changed a
        # tag: only fetches that miss, isolated-cache stores (neither on that
        # path), a reset and a restored state write them. So each fetch here
        # hits, as long as the block's words do not share a cache line index.
        self.cached = length * 4 <= 4096
        self._block_rest(block, True, True)
        self.cached = False

    def _block_rest(self, a, fetch_first, block_start=False):
        """A block's words from a on (its first fetch made unless fetch_first
        is false: the one of a block start at a block start), then on into
        what follows it."""
        f = self.f
        start = a
        while True:
            i = f.insns.get(a)
            if i is None or (a in f.labels and a != start):
                self.general_label("B", a)
                self._continue_at(a)
                break
            if a == start and not fetch_first:
                pass
            elif a & 15 == 0 or (a == start and block_start):
                self.fetch(a)
            else:
                self.fetch_in_line(a)
            self.w(f"    // {a:08X}: {i.word:08X} {i.name}")
            if i.is_control:
                self._control(i)
                if i.kind == "branch" and not i.is_unconditional:
                    self._continue_at(a + 8)
                break
            self._simple(i)
            a += 4

    def _continue_at(self, a):
        """A general copy's end: on into the next block, or out of the
        function where the next word is not translated."""
        if a in self.f.insns:
            self.flush()
            self.charged = False
            self.w(f"    goto L_{a:08X};")
        else:
            self.leave(hx(a))

    def _block_entry(self, a, length):
        self._close_block()
        self.cur_block = a
        self.flush()  # only the fall-through path; every jump here comes with q_n 0
        self.charged = False
        self.load_state = UNKNOWN
        self.flags = set()
        self.mq = False
        self.w(f"L_{a:08X}:")
        self.w(f"    PSX_RECOMP_LEADER(c, {hx(a)});")
        if self.overlay:
            # q_s keeps the flag for the quiet copies (only the configuration sets it).
            self.w(f"    if ((q_s = g_psx_precise_slice) && psx_slice_block_impl(c, {hx(a)}, {length}, 0)) goto q_out;")
        elif self.game:
            self.w(f"    if (g_psx_precise_slice && psx_slice_block_impl(c, {hx(a)}, {length}, 0)) goto q_out;")
        self.w(f"    PSX_RECOMP_COUNT({length});")
        self.fetch(a)
        if self.tracking and not self.in_tail and self._keeps_state(self.f.insns.get(a)):
            # Found at rest, the state is tracked from the block start on;
            # else the block runs in its general copy. Where a RAM load
            # follows, the credit at index 0 (the one the step after the load
            # spends) is tested too.
            self.need_flags("pgxp")
            zero = self._loads_in_run(a)
            self.w(f"    if (__builtin_expect(!q_at_rest{'0' if zero else ''}(c), 0)) {self.go_general('A', a)}")
            self.known = TrackedLoads.at_rest(zero)

    def _loads_in_run(self, a):
        """Whether a LW/LH/LHU follows in the block's straight run from a."""
        f = self.f
        while True:
            i = f.insns.get(a)
            if i is None or (a in f.labels and a != self.cur_block):
                return False
            if i.kind == "load" and i.name in ("lw", "lh", "lhu"):
                return True
            if i.is_control:
                slot = f.insns.get(a + 4)
                return slot is not None and slot.kind == "load" and slot.name in ("lw", "lh", "lhu")
            a += 4

    @staticmethod
    def _keeps_state(i):
        """Whether the instruction's own timing can run tracked (it does not
        call out before or in its step)."""
        if i is None:
            return False
        if i.kind in ("load", "store"):
            return i.name in ("lw", "lh", "lhu", "sw", "sh", "sb")
        return i.kind not in ("invalid", "syscall", "break", "rfe", "mfc0", "cop2", "mfc2", "cfc2",
                              "mtc2", "ctc2", "lwc2", "swc2")

    def _fall_through(self):
        f = self.f
        if not f.falls_through:
            return
        nxt = f.fall_address
        self.w(f"    // runs off the end into {nxt:08X}")
        self.call()
        if self.game and not self.overlay:
            callee = self.a.function_entered_at(nxt)
            if callee is not None:
                self.w(f"    if (psx_game_text_native_ok({hx(nxt)})) {{")
                self.w(f"        {self.n.fn(nxt)}(c);")
                self.w("        goto q_out;")
                self.w("    }")
        self.leave(hx(nxt))

    # --- control transfer and its delay slot ---

    def _delay_slot(self, i):
        slot_addr = i.addr + 4
        slot = self.f.insns.get(slot_addr)
        if slot_addr & 15 == 0:
            self.fetch(slot_addr)
        else:
            self.fetch_in_line(slot_addr)
        if slot is None:
            return
        self.w(f"    // {slot_addr:08X}: {slot.word:08X} {slot.name} (delay slot)")
        if slot.is_control:
            self.w("    // a control transfer in a delay slot is not executed")
            return
        self._simple(slot)

    def _goto_or_leave(self, target, indent="    "):
        if self.f.contains(target) and target in self.f.labels:
            self.w(f"{indent}goto L_{target:08X};")
        else:
            self.w(f"{indent}c->pc = {hx(target)};")
            self.w(f"{indent}goto q_out;")

    def _control(self, i):
        k = i.kind
        fall = (i.addr + 8) & 0xFFFFFFFF
        self.step(i.mask)
        if k == "branch":
            cond = self._condition(i)
            uncond = i.is_unconditional
            if not uncond:
                self.w(f"    q_b = {cond};")
            if i.link is not None:
                self.set(31, hx(fall))
            self._delay_slot(i)
            self.general_label("B", i.addr + 8)
            known, flags = self.known, self.flags
            self.exit_call()
            if uncond:
                self.block_exit(hx(i.target))
                if i.link is not None:
                    self.leave(hx(i.target))
                else:
                    self._goto_or_leave(i.target)
            elif known is not None and i.link is None and i.target == self.cur_block:
                # A loop of one block: after a quiet exit it goes on in a copy
                # that keeps what its tracked code knew.
                quiet = self._quiet_label(i.target, known, flags)
                self.w(f"    q_q = q_ci_at(c, q_b ? {hx(i.target)} : {hx(fall)}, q_n);")
                self.w("    if (q_b) {")
                if quiet:
                    self.w(f"        if (q_q && !q_s) goto {quiet};  // else the block start offers the slice")
                self._goto_or_leave(i.target, "        ")
                self.w("    }")
            else:
                self.block_exit(f"q_b ? {hx(i.target)} : {hx(fall)}")
                self.w("    if (q_b) {")
                if i.link is not None:
                    self.w(f"        c->pc = {hx(i.target)};")
                    self.w("        goto q_out;")
                else:
                    self._goto_or_leave(i.target, "        ")
                self.w("    }")
        elif k == "j":
            self._delay_slot(i)
            self.general_label("B", i.addr + 8)
            self.exit_call()
            self.block_exit(hx(i.target))
            self._goto_or_leave(i.target)
        elif k == "jal":
            self.set(31, hx(fall))
            self._delay_slot(i)
            self.general_label("B", i.addr + 8)
            self.exit_call()
            self.block_exit(hx(i.target))
            f = self.f
            if self.overlay and not f.is_alias and fall in f.resume and fall in f.labels:
                # The call made on the host stack when it may be; back at the
                # return address the function goes on there.
                self.w(f"    c->pc = {hx(i.target)};")
                self.w(f"    if (q_call(c, {hx(i.target)}, {hx(fall)}, {self.n.fn(f.start)})) goto L_{fall:08X};")
                self.w("    goto q_out;")
                self.charged = False
            else:
                self.leave(hx(i.target))
        elif k in ("jr", "jalr"):
            self.w(f"    q_t = {reg(i.rs)};")
            if k == "jalr":
                self.set(i.rd, hx(fall))
            self._delay_slot(i)
            self.general_label("B", i.addr + 8)
            self.exit_call()
            self.block_exit("q_t")
            local = sorted(t for t in self.f.local_jr_targets if t in self.f.labels)
            if local and not (k == "jr" and i.rs == 31):
                self.w("    switch (q_t) {")
                for t in local:
                    self.w(f"    case {hx(t)}: goto L_{t:08X};")
                self.w("    default: break;")
                self.w("    }")
            if k == "jr" and self.f.start in self.opt.get("restore_state_fns", ()):
                self.w("    c->pc = q_t;")
                self.w("    psx_restore_state_escape();")
                self.w("    goto q_out;")
                return
            self.leave("q_t")

    def _quiet_label(self, block, known, flags):
        """The label of the quiet copy of block for this state (made at most
        twice a block; None past that)."""
        key = (block, known.signature(), frozenset(flags))
        if key in self.quiet:
            return self.quiet[key]
        made = sum(1 for k in self.quiet if k[0] == block)
        if made >= 2:
            return None
        name = f"LQ_{block:08X}_{made}"
        self.quiet[key] = name
        self.quiet_queue.append((name, block, known.copy(), set(flags)))
        return name

    def _condition(self, i):
        rs, rt = reg(i.rs), reg(i.rt)
        n = i.name
        if n == "beq":
            return f"{rs} == {rt}"
        if n == "bne":
            return f"{rs} != {rt}"
        if n == "blez":
            return f"(int32_t){rs} <= 0"
        if n == "bgtz":
            return f"(int32_t){rs} > 0"
        if n in ("bltz", "bltzal"):
            return f"(int32_t){rs} < 0"
        return f"(int32_t){rs} >= 0"  # bgez, bgezal

    # --- everything else ---

    def _simple(self, i):
        k = i.kind
        A = i.addr
        self._cur_addr = A
        word = hx(i.word)
        if k == "invalid":
            # Left to the interpreter (or the unknown-dispatch path): no row exists here.
            self.w(f"    // unsupported ({i.reason})")
            self.leave(hx(A))
            return
        if k == "load":
            if i.name in ("lw", "lh", "lhu"):
                # The RAM case times itself into q_n; any other case hands it over first.
                self.load_state = UNKNOWN
            else:
                self.call()
            self._load(i)
            return
        self.step(i.mask)
        if k == "nop":
            return
        quiet, rest = self.mq, self.known is not None and self.known.index_credit_zero()
        read = set(self.flags)
        if k in ("muldiv", "mfhilo"):
            # Their timing commits the batch: the local count goes in with it.
            self.call(keeps_load_state=True, hand_over=False)
        elif k == "rfe":
            self.call(keeps_load_state=True)
        elif k in ("store", "syscall", "break", "cop2", "mfc2", "cfc2", "mtc2", "ctc2", "lwc2", "swc2"):
            if not self._quiet_store(i):
                self.call()
        if k == "alu3":
            self._alu3(i)
        elif k in ("shift", "shiftv"):
            self._shift(i)
        elif k in ("alui", "lui"):
            self._alui(i)
        elif k == "store":
            self._store(i)
        elif k == "muldiv":
            self.w("    {")
            self.w(f"        const uint32_t x = {reg(i.rs)}, y = {reg(i.rt)};")
            if self.overlay:
                q = "q_m" if quiet else "0"
                self.w(f"        q_m = q_muldiv_set(c, psx_op_{i.name}_value(c, x, y), q_n, {q});")
                self._read_again_unless_quiet(read, "        ")
            else:
                self.w(f"        psx_op_{i.name}_local(c, x, y, q_n);")
            self.pgxp("muldiv", f"{word}, c->hi, c->lo, x, y")
            self.w("    }")
            self.mq = self.overlay
        elif k == "mfhilo":
            if self.overlay:
                q = "q_m" if quiet else "0"
                self.w(f"    q_m = q_muldiv_stall(c, q_n, {q}, {'true' if rest else 'false'});")
                self._read_again_unless_quiet(read, "    ")
                if i.rd:
                    self.w(f"    c->gpr[{i.rd}] = c->{'hi' if i.name == 'mfhi' else 'lo'};")
                self.mq = True
            else:
                fn = "psx_op_mfhi_local" if i.name == "mfhi" else "psx_op_mflo_local"
                if i.rd:
                    self.w(f"    c->gpr[{i.rd}] = {fn}(c, q_n);")
                else:
                    self.w(f"    (void){fn}(c, q_n);")
        elif k == "mthilo":
            self.w(f"    c->{'hi' if i.name == 'mthi' else 'lo'} = {reg(i.rs)};")
        elif k == "syscall":
            code = (i.word >> 6) & 0xFFFFF
            self.w(f"    c->pc = {hx(A)};")
            self.w(f"    psx_syscall(c, {hx(code)});")
            self.w("    if (c->pc != 0) goto q_out;")
        elif k == "break":
            code = (i.word >> 6) & 0xFFFFF
            self.w(f"    psx_break(c, {hx(code)}, {hx(A)});")
            self.w("    goto q_out;")
        elif k == "mfc0":
            self.w(f"    psx_unit_mfc0(c, {i.rt}, c->cop0[{i.rd}]);")
            self.load_state = UNKNOWN
            self.known = None
        elif k == "mtc0":
            self.w(f"    psx_unit_mtc0(c, {i.rd}, {reg(i.rt)});")
        elif k == "rfe":
            self.w("    c->cop0[PSX_COP0_SR] = psx_op_rfe_sr(c->cop0[PSX_COP0_SR]);")
            self.w("    psx_rfe_mark_escape();")
        elif k == "cop2":
            self.w(f"    gte_execute(c, {hx(i.word & 0x1FFFFFF)});")
        elif k in ("mfc2", "cfc2"):
            rd_fn = "gte_read_data" if k == "mfc2" else "gte_read_ctrl"
            self.w("    {")
            self.w(f"        psx_gte_read(c, {i.rt});")
            self.w(f"        const uint32_t v = {rd_fn}(c, {i.rd});")
            self.set_in_block(i.rt, "v")
            self.pgxp("cop2", f"{word}, v, 0")
            self.w("    }")
        elif k in ("mtc2", "ctc2"):
            wr_fn = "gte_write_data" if k == "mtc2" else "gte_write_ctrl"
            self.w("    {")
            self.w("        psx_gte_stall(c);")
            self.w(f"        const uint32_t v = {reg(i.rt)};")
            self.w(f"        {wr_fn}(c, {i.rd}, v);")
            self.pgxp("cop2", f"{word}, v, 0")
            self.w("    }")
        elif k == "lwc2":
            self.w("    {")
            self.w(f"        const uint32_t a = {reg(i.rs)} + {hx(i.simm)};")
            self.w("        psx_gte_stall(c);")
            self.w("        const uint32_t v = psx_cyc_lwc2_read(c, a);")
            self.w(f"        gte_write_data(c, {i.rt}, v);")
            self.pgxp("cop2", f"{word}, v, a")
            self.w("    }")
        elif k == "swc2":
            self.w("    {")
            self.w(f"        const uint32_t a = {reg(i.rs)} + {hx(i.simm)};")
            self.w("        psx_gte_stall(c);")
            self.w(f"        const uint32_t v = gte_read_data(c, {i.rt});")
            self.w(f"        g_debug_last_store_pc = {hx(A)};")
            self.w("        c->write32(a, v);")
            self.w(f"        gte_precision_store_word(a, {i.rt});")
            self.pgxp("cop2", f"{word}, v, a")
            self.w("    }")
        else:
            raise AssertionError(f"no emitter for {k}")

    def _read_again_unless_quiet(self, groups, indent):
        """After the multiplier's commit and wait: where they answered quiet
        (q_m) nothing was called, so what was read before still holds; else
        it is read again."""
        if groups:
            self.w(f"{indent}if (__builtin_expect(!q_m, 0)) {{")
            for g in sorted(groups):
                self.need_flags(g, indent + "    ")
            self.w(f"{indent}}}")
        self.flags = set(groups)

    def set_in_block(self, r, expr):
        if r != 0:
            self.w(f"        c->gpr[{r}] = {expr};")

    def _alu3(self, i):
        n = i.name
        x, y = reg(i.rs), reg(i.rt)
        ops = {"addu": "x + y", "subu": "x - y", "and": "x & y", "or": "x | y", "xor": "x ^ y",
               "nor": "~(x | y)", "slt": "(int32_t)x < (int32_t)y ? 1u : 0u", "sltu": "x < y ? 1u : 0u",
               "add": "x + y", "sub": "x - y"}
        self.w("    {")
        self.w(f"        const uint32_t x = {x}, y = {y};")
        self.w(f"        const uint32_t r = {ops[n]};")
        if n == "add":
            self._overflow("((x ^ r) & (y ^ r)) >> 31")
        elif n == "sub":
            self._overflow("((x ^ y) & (x ^ r)) >> 31")
        self.set_in_block(i.rd, "r")
        self.pgxp("alu", f"{hx(i.word)}, r, x, y")
        self.w("    }")

    def _overflow(self, cond):
        self.w(f"        if ({cond}) {{")
        self.flush("            ")
        self.w(f"            c->pc = {hx(self._cur_addr)};")
        self.w("            psx_arith_overflow(c);")
        self.w("            goto q_out;")
        self.w("        }")

    def _shift(self, i):
        n = i.name
        self.w("    {")
        if i.kind == "shift":
            self.w(f"        const uint32_t x = {reg(i.rt)}, y = {i.sa}u;")
            amount = str(i.sa)
        else:
            self.w(f"        const uint32_t x = {reg(i.rt)}, y = {reg(i.rs)};")
            amount = "(y & 31)"
        if n in ("sll", "sllv"):
            expr = f"x << {amount}"
        elif n in ("srl", "srlv"):
            expr = f"x >> {amount}"
        else:
            expr = f"(uint32_t)((int32_t)x >> {amount})"
        self.w(f"        const uint32_t r = {expr};")
        self.set_in_block(i.rd, "r")
        self.pgxp("alu", f"{hx(i.word)}, r, x, y")
        self.w("    }")

    def _alui(self, i):
        n = i.name
        simm, imm = hx(i.simm), hx(i.imm)
        self.w("    {")
        if n == "lui":
            self.w("        const uint32_t x = 0u;")
            self.w(f"        const uint32_t y = {imm};")
            self.w(f"        const uint32_t r = {hx(i.imm << 16)};")
        else:
            self.w(f"        const uint32_t x = {reg(i.rs)};")
            zero_ext = n in ("andi", "ori", "xori")
            self.w(f"        const uint32_t y = {imm if zero_ext else simm};")
            expr = {"addi": "x + y", "addiu": "x + y", "slti": "(int32_t)x < (int32_t)y ? 1u : 0u",
                    "sltiu": "x < y ? 1u : 0u", "andi": "x & y", "ori": "x | y", "xori": "x ^ y"}[n]
            self.w(f"        const uint32_t r = {expr};")
            if n == "addi":
                self._overflow("((x ^ r) & (y ^ r)) >> 31")
        self.set_in_block(i.rt, "r")
        self.pgxp("alu", f"{hx(i.word)}, r, x, y")
        self.w("    }")

    def _aligned_check(self, i, width):
        if self.game or width == 1 or i.name in ("lwl", "lwr", "swl", "swr"):
            return
        self.w(f"        if (a & {width - 1}u) {{")
        self.flush("            ")
        self.w(f"            psx_unaligned_access(c, a, {hx(i.addr)});")
        self.w("            goto q_out;")
        self.w("        }")

    def _load(self, i):
        n = i.name
        word = hx(i.word)
        self.w("    {")
        self.w(f"        const uint32_t a = {reg(i.rs)} + {hx(i.simm)};")
        width = {"lb": 1, "lbu": 1, "lh": 2, "lhu": 2, "lw": 4, "lwl": 4, "lwr": 4}[n]
        self._aligned_check(i, width)
        m = hx(i.mask)
        if self.tracking and not self.in_tail and n in ("lw", "lh", "lhu"):
            self._tracked_load(i)
            return
        if n == "lw":
            expr = f"psx_unit_load_word(c, a, {i.rt}, {m}, q_n, q_f)"
        elif n == "lhu":
            expr = f"psx_unit_load_half(c, a, {i.rt}, {m}, q_n, q_f)"
        elif n == "lh":
            expr = f"(uint32_t)(int32_t)(int16_t)psx_unit_load_half(c, a, {i.rt}, {m}, q_n, q_f)"
        elif n == "lbu":
            expr = f"psx_cyc_load_byte(c, a, {i.rt}, {m})"
        elif n == "lb":
            expr = f"(uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(c, a, {i.rt}, {m})"
        else:
            expr = f"psx_{n}(c, a, {reg(i.rt)}, {i.rt}, {m})"
        self.w(f"        const uint32_t v = {expr};")
        self.flags.discard("loads")   # the slow case calls out
        self.mq = False
        if n in ("lw", "lh", "lhu"):
            self.charged = True
        self.set_in_block(i.rt, "v")
        self.pgxp("load", f"{word}, a, v")
        self.w("    }")

    def _tracked_load(self, i):
        """LW/LH/LHU whose RAM case leaves the load state fixed (the tracked
        code goes on after it); any other case takes the contract's load and
        goes on in the general copy."""
        n = i.name
        m = hx(i.mask)
        ext = "(uint32_t)(int32_t)(int16_t)" if n == "lh" else ""
        cold = "psx_cyc_load_word" if n == "lw" else "psx_cyc_load_half"
        ram = "q_ram_word" if n == "lw" else "q_ram_half"
        self.need_flags("loads", "        ")
        self.w("        if (__builtin_expect(!q_ram_way(q_l, a), 0)) {")
        self.flush("            ")
        self.w(f"            const uint32_t v = {ext}{cold}(c, a, {i.rt}, {m});")
        self.w("            psx_unit_flags_load(q_f);")
        if i.rt:
            self.w(f"            c->gpr[{i.rt}] = v;")
        self.w(f"            psx_unit_pgxp_load(c, q_f, {hx(i.word)}, a, v);")
        self.w(f"            {self.go_general('B', i.addr + 4)}")
        self.w("        }")
        if self.known is None:
            self.w(f"        psx_unit_ram_load_local(c, {i.rt}, {m}, q_n);")
            self.known = TrackedLoads(i.rt)
        else:
            for line in self.known.ram_load(i.rt, i.mask):
                self.w("        " + line)
        self.w(f"        const uint32_t v = {ext}{ram}(q_l, a);")
        self.charged = True
        self.set_in_block(i.rt, "v")
        self.pgxp("load", f"{hx(i.word)}, a, v")
        self.w("    }")

    def _quiet_store(self, i):
        """Overlay SW/SH/SB: a store no observer can see keeps the local count,
        the tracked state and the flags (q_store_quiet); any other takes the
        contract's store."""
        return self.overlay and i.kind == "store" and i.name in ("sw", "sh", "sb")

    def _store(self, i):
        n = i.name
        self.w("    {")
        self.w(f"        const uint32_t a = {reg(i.rs)} + {hx(i.simm)};")
        self.w(f"        const uint32_t v = {reg(i.rt)};")
        width = {"sb": 1, "sh": 2, "sw": 4, "swl": 4, "swr": 4}[n]
        self._aligned_check(i, width)
        self.w(f"        g_debug_last_store_pc = {hx(i.addr)};")
        if self._quiet_store(i):
            self.need_flags("pgxp", "        ")
            self.w(f"        if (__builtin_expect(!q_store_quiet<{width}>(c, a, v), 0)) {{")
            self.flush("            ")
            self.w(f"            psx_unit_store<{width}>(c, a, v, overlay_flush_cycles);")
            self.w("            psx_unit_flags_load(q_f);")
            if self.known is not None:
                self.w(f"            psx_unit_pgxp_store(c, q_f, {hx(i.word)}, a, v);")
                self.w(f"            {self.go_general('B', i.addr + 4)}")
                self.w("        }")
            else:
                # Both ways go on here: the state as after a call out.
                self.w("        }")
                self.load_state = UNKNOWN
                self.flags.discard("loads")
                self.mq = False
            self.w(f"        q_pgxp_store(c, q_f, q_l, q_m, {hx(i.word)}, a, v);")
            self.w("    }")
            return
        # A module's own flush has nothing to flush, so its stores need not leave the unit for it.
        own = ", overlay_flush_cycles" if self.overlay else ""
        acc = {"sb": f"psx_unit_store<1>(c, a, v{own})", "sh": f"psx_unit_store<2>(c, a, v{own})",
               "sw": f"psx_unit_store<4>(c, a, v{own})", "swl": "psx_swl(c, a, v)", "swr": "psx_swr(c, a, v)"}[n]
        self.w(f"        {acc};")
        self.pgxp("store", f"{hx(i.word)}, a, v")
        self.w("    }")

