// Draw-distance clamp sites and the run-time classifiers of screen-cull and
// backdrop sites. The classifiers copy a window of code around the pc and
// remember their verdict per address, keyed by the code generation and the
// instruction word, so an unchanged instruction costs one compare.
#include "cpu/interp_sites.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cpu/interpreter.h"
#include "gpu/ws_sites.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

extern "C" {

int32_t g_psx_draw_distance_clamp = 0;
int32_t g_psx_draw_distance_clamp_live = 0;
int32_t g_ws_bd_from_interp = 0;

}  // extern "C"

namespace {

// --- Draw-distance clamp ---

PSXDrawDistanceClampSite s_sites[PSX_DRAW_DISTANCE_MAX_SITES];
// Entries of s_sites in use; these stay sorted by address, which the binary search in
// psx_draw_distance_clamp_find relies on.
int s_site_count = 0;

// Orders by address alone, so a search key needs no other field and sites sharing an address
// compare equal.
bool site_cmp(const PSXDrawDistanceClampSite& a, const PSXDrawDistanceClampSite& b) { return a.addr < b.addr; }

// Runs after a change to either input, the switch or the table, so they may be set in either
// order.
void update_live() { g_psx_draw_distance_clamp_live = (g_psx_draw_distance_clamp && s_site_count > 0) ? 1 : 0; }

// --- Code windows ---

// Copies the RAM words from `below` bytes below to `above` bytes above the pc
// (clipped to RAM, at most `cap`); the pc's index goes to *at. Returns the count.
int copy_window(uint32_t pc, uint32_t below, uint32_t above, uint32_t* words, int cap, int* at)
{
    uint32_t off;
    *at = 0;
    // A pc that has no RAM offset yields an empty window with index 0.
    if (!interp_fetch_offset(pc, &off)) return 0;
    // Clipped at 0 so the unsigned subtraction can't wrap: at offset 0x100 with 512 below, lo is 0
    // and the pc's index is 0x40.
    const uint32_t lo = off >= below ? off - below : 0;
    int n = 0;
    // The upper bound is inclusive: 512 below and 512 above give 128 + 1 + 128 = 257 words, the
    // size of CullClassifier::words.
    for (uint32_t a = lo; a <= off + above && a + 4 <= g_psx_ram_size && n < cap; a += 4) {
        __builtin_memcpy(&words[n], memory_get_ram_ptr() + a, 4);
        n++;
    }
    *at = (int)((off - lo) / 4);
    return n;
}

struct CullCacheEntry {
    uint32_t pc, gen, word;
    uint8_t result;
};

// Each classifier has its own cache because the same pc can have different verdicts in the two.
// The words are scratch, refilled on each miss.
struct CullClassifier {
    CullCacheEntry cache[8192];
    uint32_t words[257];
};

CullClassifier s_cull, s_cull_bltz;

int classify_cull(CullClassifier& k, uint32_t pc, bool bltz)
{
    // Direct-mapped on address bits 2 to 14: 0x80011234 and 0x80019234 both land on entry 0x48D,
    // so the full pc is kept and compared.
    CullCacheEntry& e = k.cache[(pc & 0x7FFC) >> 2];
    const uint32_t word = fetch_word(pc);
    // The word covers only the instruction at pc; the verdict also depends on its neighbours, and
    // a change there shows up only through the generation.
    if (e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word) return e.result;
    int at;
    const int n = copy_window(pc, 512, 512, k.words, 257, &at);
    int r = psx_ws_func_has_screen_cull(k.words, n) ? 1 : 0;
    // The branch test only narrows a positive answer; it takes the pc's index because clipping can
    // move it from the middle of the window.
    if (bltz && r) r = psx_ws_cull_bltz_at(k.words, n, at) ? 1 : 0;
    e = {pc, g_dirty_ram_code_gen, word, (uint8_t)r};
    return r;
}

// --- Backdrop sites ---

struct BackdropCacheEntry {
    uint32_t pc, gen, word;
    int8_t kind;
    int16_t value;
};

struct BackdropSite {
    uint32_t addr;
    int8_t kind;
    int16_t value;
};

BackdropCacheEntry s_bd_cache[8192];
// The window is an implicit input of the resolvers and scans below: it and s_bd_count must be
// filled before they run, and the next cache miss overwrites it.
uint32_t s_bd_words[258];
int s_bd_count = 0;

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t fn_of(uint32_t w) { return w & 63; }
inline int32_t simm(uint32_t w) { return (int32_t)(int16_t)w; }

bool is_cond_branch(uint32_t w)
{
    // Opcode 1 holds BLTZ, BGEZ and their linking forms; 4 to 7 are BEQ, BNE, BLEZ and BGTZ.
    const uint32_t op = op_of(w);
    return op == 1 || (op >= 4 && op <= 7);
}

bool is_transfer(uint32_t w)
{
    const uint32_t op = op_of(w);
    // Adds J and JAL (2, 3) and the register jumps JR and JALR (functions 8, 9) to the conditional
    // branches.
    return (op >= 1 && op <= 7) || (op == 0 && (fn_of(w) == 8 || fn_of(w) == 9));
}

// The register an instruction writes, or 0.
uint32_t written_reg(uint32_t w)
{
    const uint32_t op = op_of(w);
    // Immediate arithmetic and loads name their destination in rt, unlike the register forms
    // below, which use rd.
    if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26)) return rt_of(w);
    // Coprocessor moves to a general register: rs 0 is MFC, 2 is CFC.
    if ((op == 0x10 || op == 0x12) && rs_of(w) < 3) return rt_of(w);
    if (op == 0) {
        const uint32_t f = fn_of(w);
        if (f < 8 || f == 0x10 || f == 0x12 || f == 9 || (f >= 0x20 && f <= 0x2B)) return rd_of(w);
    }
    // 0 can't be mistaken for a match, since both resolvers deal with register 0 before they walk.
    return 0;
}

// The backward walk shared by both resolvers: finds the position of the last
// writer of reg before index. Returns the writer's index, -1 to give up, or
// -2 - b when the walk must continue from the delay slot of the branch at b.
int walk_back(int index, int lo, uint32_t reg)
{
    for (int k = index - 1; k >= lo; k--) {
        if (k - 1 >= lo && op_of(s_bd_words[k - 1]) == 2) {
            // k is a J's delay slot: k + 1 is reached only by a branch.
            int found = -1, count = 0;
            // A unique source is required, as two branches could bring different values. A branch
            // at 10 with offset 5 targets 10 + 1 + 5 = 16, so with the J at 14 and k = 15 the
            // result is -12.
            for (int b = k - 2; b >= lo; b--) {
                const uint32_t w = s_bd_words[b];
                if (is_cond_branch(w) && b + 1 + simm(w) == k + 1) {
                    found = b;
                    count++;
                }
            }
            return count == 1 ? -2 - found : -1;
        }
        const uint32_t w = s_bd_words[k];
        const uint32_t op = op_of(w);
        if (op == 3 || (op == 0 && fn_of(w) == 9)) {
            if (reg >= 16 && reg <= 23 && !(op == 0 && rd_of(w) == reg)) continue;  // calls preserve s0..s7
            return -1;
        }
        // The nearest earlier writer in layout order wins; conditional branches write nothing here
        // and are passed over.
        if (written_reg(w) == reg) return k;
    }
    return -1;
}

// Resolves the value reg holds just before the word at index, recursing through the writers found
// by walk_back. LUI 0x6666 then ORI 0x6667 gives 0x66666667. Returns 0 when the value can't be
// derived; depth bounds the recursion.
int bd_constant(int index, int lo, uint32_t reg, int depth, uint32_t* out)
{
    // Tested before depth, so r0 resolves even when the depth is used up.
    if (reg == 0) {
        *out = 0;
        return 1;
    }
    if (depth <= 0 || index <= lo) return 0;
    const int k = walk_back(index, lo, reg);
    if (k == -1) return 0;
    // Turns -2 - b back into b + 2, so the next walk starts at b + 1, the branch's delay slot: -12
    // gives index 12 and first looks at 11.
    if (k <= -2) return bd_constant(-2 - k + 2, lo, reg, depth - 1, out);
    const uint32_t w = s_bd_words[k];
    const uint32_t op = op_of(w);
    uint32_t x;
    switch (op) {
    case 0x0F: *out = (w & 0xFFFFu) << 16; return 1;
    case 0x0D:
        if (!bd_constant(k, lo, rs_of(w), depth - 1, &x)) return 0;
        *out = x | (w & 0xFFFFu);
        return 1;
    case 0x09:
        // ADDIU sign-extends where ORI does not: LUI 0x8001 with ADDIU 0x8000 gives 0x80008000.
        if (!bd_constant(k, lo, rs_of(w), depth - 1, &x)) return 0;
        *out = x + (uint32_t)simm(w);
        return 1;
    case 0x00:
        // Exactly one r0 operand makes ADDU or OR a register move; a sum of two real registers is
        // not resolved.
        if ((fn_of(w) == 0x21 || fn_of(w) == 0x25) && ((rs_of(w) == 0) != (rt_of(w) == 0)))
            return bd_constant(k, lo, rs_of(w) ? rs_of(w) : rt_of(w), depth - 1, out);
        return 0;
    default: return 0;
    }
}

// Tells whether reg derives from the halfword at 0x1F800176, following added constants, sums,
// differences and moves back to the load. The other terms of a sum are not checked.
int bd_camera(int index, int lo, uint32_t reg, int depth)
{
    if (reg == 0 || depth <= 0 || index <= lo) return 0;
    const int k = walk_back(index, lo, reg);
    if (k == -1) return 0;
    if (k <= -2) return bd_camera(-2 - k + 2, lo, reg, depth - 1);
    const uint32_t w = s_bd_words[k];
    const uint32_t op = op_of(w);
    // The mask ignores the one opcode bit that separates 0x21 from 0x25.
    if ((w & 0xEC000000u) == 0x84000000u) {  // LH, LHU
        uint32_t base;
        return bd_constant(k, lo, rs_of(w), 4, &base) && base + (uint32_t)simm(w) == 0x1F800176u;
    }
    if (op == 0x08 || op == 0x09) return rs_of(w) != 0 && bd_camera(k, lo, rs_of(w), depth - 1);
    if (op == 0) {
        const uint32_t f = fn_of(w);
        const bool subu = f == 0x23;
        if (f == 0x21 || subu || (f == 0x25 && (rs_of(w) == 0 || rt_of(w) == 0))) {
            if (bd_camera(k, lo, rs_of(w), depth - 1)) return 1;
            // For SUBU only the left operand counts, so a value with the halfword subtracted is
            // rejected.
            return !subu && bd_camera(k, lo, rt_of(w), depth - 1);
        }
    }
    return 0;
}

// The words SLL q,q,16; BGEZ q,+3; ADDIU q,d,imm; ADDU d,r0,r0; the same ADDIU.
bool rounding_idiom_at(int i, uint32_t q, uint32_t d)
{
    // i is the move of q into d that precedes the five words. Together they clamp a negative q to
    // 0 before adding imm: BGEZ skips the last two words when q's low half is not negative,
    // otherwise d is zeroed and the ADDIU repeated.
    if (i + 5 >= s_bd_count) return false;
    const uint32_t* x = &s_bd_words[i + 1];
    const uint32_t sll = (q << 16) | (q << 11) | (16u << 6);
    const uint32_t bgez = (1u << 26) | (q << 21) | (1u << 16) | 3u;
    const bool addiu = (x[2] & 0xFFFF0000u) == ((9u << 26) | (d << 21) | (q << 16));
    const uint32_t addu0 = (d << 11) | 0x21u;
    return x[0] == sll && x[1] == bgez && addiu && x[3] == addu0 && x[4] == x[2];
}

struct SiteList {
    BackdropSite sites[32];
    int n = 0;
    void add(uint32_t addr, int8_t kind, int16_t value)
    {
        // The first entry for an address wins, so an instruction reached from several
        // multiplications keeps one verdict; entries past 32 are dropped.
        for (int i = 0; i < n; i++)
            if (sites[i].addr == addr) return;
        if (n < 32) sites[n++] = {addr, kind, value};
    }
};

// The uses of the quotient register q after the SRA at s.
void scan_uses(int s, uint32_t q, uint32_t base_addr, SiteList& list)
{
    // Looks at up to eight words after the shift for two uses of q with different added constants,
    // a plain move counting as adding 0.
    int limit = std::min(s + 9, s_bd_count);
    bool have1 = false, have2 = false;
    uint32_t t = 32, a1 = 0, a2 = 0;
    int32_t i1 = 0, i2 = 0;
    for (int i = s + 1; i < limit && !have2; i++) {
        const uint32_t w = s_bd_words[i];
        const uint32_t op = op_of(w), f = fn_of(w), rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
        const uint32_t addr = base_addr + 4u * (uint32_t)i;
        if (op == 2) {
            // The word after a J still executes, so the scan ends just past that delay slot.
            limit = std::min(limit, i + 2);
            continue;
        }
        if (is_transfer(w)) break;
        if (op == 0 && (f == 0x21 || f == 0x25) && ((rs == 0) != (rt == 0))) {
            if ((rs ? rs : rt) == q) {
                if (rd == q) break;
                if (have1) {
                    if (rd != t) {
                        a2 = addr;
                        i2 = 0;
                        have2 = true;
                    }
                    continue;
                }
                if (rounding_idiom_at(i, q, rd)) {
                    // The idiom is not a use of q itself: its five words are skipped and the range
                    // is extended. With the move at 40, scanning resumes at 46 and may reach 53.
                    limit = std::min(i + 14, s_bd_count);
                    i += 5;
                    continue;
                }
                a1 = addr;
                i1 = 0;
                t = rd;
                have1 = true;
                continue;
            }
        }
        if (op == 0 && ((f == 0x21 && rs != 0 && rt != 0) || f == 0x23) && (rs == q || rt == q)) {
            if (have1) break;
            // Before the first use, a sum or difference with another register is taken as a
            // correction of the quotient, so its result is followed as the new q.
            q = rd;
            continue;
        }
        if ((op == 0x08 || op == 0x09) && rs == q && (!have1 || rt != t)) {
            if (have1) {
                a2 = addr;
                i2 = simm(w);
                have2 = true;
                continue;
            }
            // An addition back into q destroys the quotient before a pair was found.
            if (rt == q) return;
            a1 = addr;
            i1 = simm(w);
            t = rt;
            have1 = true;
            continue;
        }
        if ((op == 0 && (rd == q || (have1 && rd == t))) ||
            (op >= 0x08 && op <= 0x0F && (rt == q || (have1 && rt == t))))
            break;
    }
    if (!have2 || i1 == i2) return;
    // The pair shares the distance between its constants: uses adding -1 and 20 both get value 21,
    // the first as kind 1 and the second as kind 2.
    const int32_t d = i1 > i2 ? i1 - i2 : i2 - i1;
    const int16_t value = (int16_t)d;
    list.add(i1 < i2 ? a1 : a2, 1, value);
    list.add(i1 < i2 ? a2 : a1, 2, value);
}

// After the MULT at k: MFHI into h, then SRA q, h, 5; the index of the SRA or -1.
int quotient_shift(int k, uint32_t* q)
{
    // Searches at most 16 words past the MULT and stops at a jump or branch, so the result is used
    // in the same straight run.
    const int end = std::min(k + 17, s_bd_count);
    bool have_hi = false;
    uint32_t h = 0;
    for (int i = k + 1; i < end; i++) {
        const uint32_t w = s_bd_words[i];
        if (is_transfer(w)) return -1;
        if (op_of(w) != 0) continue;
        if (fn_of(w) == 0x10) {
            have_hi = true;
            h = rd_of(w);
        } else if (have_hi && fn_of(w) == 0x03 && rt_of(w) == h && ((w >> 6) & 31) == 5) {
            *q = rd_of(w);
            return i;
        }
    }
    return -1;
}

// Every backdrop site of the window (base_addr: physical address of word 0).
void find_backdrop_sites(uint32_t base_addr, SiteList& list)
{
    for (int k = 0; k < s_bd_count; k++) {
        const uint32_t w = s_bd_words[k];
        if (op_of(w) != 0 || fn_of(w) != 0x18 || rs_of(w) == rt_of(w)) continue;
        const int lo = std::max(k - 48, 0);
        // MULT is commutative, so the constant may sit in either operand.
        const uint32_t ops[2][2] = {{rs_of(w), rt_of(w)}, {rt_of(w), rs_of(w)}};
        for (const auto& o : ops) {
            uint32_t c;
            // 0x66666667 with the high word shifted right by 5 is a signed division by 80 (2^37 /
            // 80, rounded up): 800 gives 10.
            if (!bd_constant(k, lo, o[0], 4, &c) || c != 0x66666667u || !bd_camera(k, lo, o[1], 8)) continue;
            uint32_t q;
            const int s = quotient_shift(k, &q);
            if (s >= 0) scan_uses(s, q, base_addr, list);
        }
    }
}

// Picks the byte out of the aligned little-endian word: an address ending in 7 reads the word at 4
// and shifts by 24.
uint32_t read8_via32(CPUState* c, uint32_t a) { return (c->read32(a & ~3u) >> (8 * (a & 3))) & 0xFFu; }

}  // namespace

extern "C" {

int psx_draw_distance_set_clamp_sites(const PSXDrawDistanceClampSite* sites, int count)
{
    // Cleared first, so a null list or a count of zero or less leaves the table empty.
    s_site_count = 0;
    if (sites && count > 0) {
        int n = count;
        if (n > PSX_DRAW_DISTANCE_MAX_SITES) {
            std::fprintf(stderr, "quarrin: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count,
                         (int)PSX_DRAW_DISTANCE_MAX_SITES);
            n = PSX_DRAW_DISTANCE_MAX_SITES;
        }
        for (int i = 0; i < n; i++) {
            s_sites[i] = sites[i];
            // Drops the segment bits, as the lookup does with the pc: 0x80012340 becomes
            // 0x00012340.
            s_sites[i].addr &= 0x1FFFFFFF;
            s_sites[i].reg &= 31;
        }
        // Stable, so sites at one address keep their list order; the lookup compares only the
        // first of them.
        std::stable_sort(s_sites, s_sites + n, site_cmp);
        s_site_count = n;
    }
    update_live();
    return s_site_count;
}

int psx_draw_distance_clamp_site_count(void) { return s_site_count; }

const PSXDrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t word)
{
    const uint32_t p = pc & 0x1FFFFFFF;
    const PSXDrawDistanceClampSite key{p, 0, 0, 0};
    const PSXDrawDistanceClampSite* s = std::lower_bound(s_sites, s_sites + s_site_count, key, site_cmp);
    // The word must match too, so other code loaded at the same address is not clamped.
    return (s != s_sites + s_site_count && s->addr == p && s->expected == word) ? s : nullptr;
}

int psx_mod_set_draw_distance_clamp(int on)
{
    g_psx_draw_distance_clamp = on ? 1 : 0;
    update_live();
    // Reports whether there is anything to clamp, not the switch's new state.
    return s_site_count > 0 ? 1 : 0;
}

int psx_mod_draw_distance_clamp_enabled(void) { return g_psx_draw_distance_clamp; }

int ws_cull_site(uint32_t pc) { return classify_cull(s_cull, pc, false); }
int ws_cull_bltz_site(uint32_t pc) { return classify_cull(s_cull_bltz, pc, true); }

uint32_t ws_clip_edge_load(uint32_t pc, uint32_t value)
{
    if (psx_ws_is_cull_clip_edge_x_load_site(pc)) return psx_ws_clip_edge_x(value, psx_ws_clip_edge_width());
    return value;
}

int ws_backdrop_site_kind(uint32_t pc, uint32_t word, int32_t* value)
{
    BackdropCacheEntry& e = s_bd_cache[(pc & 0x7FFC) >> 2];
    const uint32_t at_pc = fetch_word(pc);
    if (!(e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == at_pc)) {
        int at;
        // 128 words below, the pc's own and 129 above: 258, the size of s_bd_words.
        s_bd_count = copy_window(pc, 0x200, 0x204, s_bd_words, 258, &at);
        SiteList list;
        if (s_bd_count > 0) {
            uint32_t off = 0;
            interp_fetch_offset(pc, &off);
            // Takes the window's start as base, so site addresses are RAM offsets: offset 0x10200
            // with index 128 gives 0x10000.
            find_backdrop_sites(off - 4u * (uint32_t)at, list);
        }
        int8_t kind = 0;
        int16_t v = 0;
        uint32_t off = 0;
        interp_fetch_offset(pc, &off);
        for (int i = 0; i < list.n; i++)
            if (list.sites[i].addr == off) {
                kind = list.sites[i].kind;
                v = list.sites[i].value;
            }
        // A verdict of 0 is cached as well, so ordinary instructions are not scanned again until
        // the code changes.
        e = {pc, g_dirty_ram_code_gen, at_pc, kind, v};
    }
    (void)word;
    *value = e.value;
    return e.kind;
}

void ws_backdrop_apply(CPUState* c, uint32_t pc, uint32_t w, int kind, int32_t value)
{
    const uint32_t op = op_of(w);
    const bool imm = op == 0x08 || op == 0x09;
    const uint32_t dest = imm ? rt_of(w) : rd_of(w);
    // Computed before the destination is written, since it may also be a source. In the register
    // form one operand is r0, so the other is the result.
    const uint32_t plain =
        imm ? c->gpr[rs_of(w)] + (uint32_t)simm(w) : (rt_of(w) != 0 ? c->gpr[rt_of(w)] : c->gpr[rs_of(w)]);
    g_ws_bd_from_interp = 1;
    const uint32_t result = psx_ws_backdrop_value(plain, kind == 2 ? 1 : 0, value);
    c->gpr[dest] = result;
    // The destination field may name r0, which must read as zero.
    c->gpr[0] = 0;
    const int32_t n = (int32_t)(int16_t)c->gpr[23];
    // The upper half of this word is the halfword at 0x1F800176 that bd_camera looks for.
    const int32_t camera = (int32_t)(int16_t)(c->read32(0x1F800174u) >> 16);
    const uint32_t r16 = c->gpr[16], r20 = c->gpr[20];
    psx_ws_backdrop_ring_note(pc, kind, value, plain, result, n, camera, read8_via32(c, r16 + 3), r16, r20);
    // Outside 1 to 256 the previous bounds stay. The word at r20 + 4n is taken as an offset from
    // r20: with r20 = 0x80100000 and a word of 0x200, the upper bound is 0x80100600.
    if (n >= 1 && n <= 256) {
        g_ws_backdrop_lo = r20;
        g_ws_backdrop_hi = c->read32(r20 + 4u * (uint32_t)n) + r20 + 0x400u;
    }
}

int psx_ws_bd_constant(int index, int lo, uint32_t reg, int depth, uint32_t* out)
{
    // A local result leaves *out untouched on failure and lets out be null.
    uint32_t v = 0;
    const int r = bd_constant(index, lo, reg & 31, depth, &v);
    if (r && out) *out = v;
    return r;
}

int psx_ws_bd_camera(int index, int lo, uint32_t reg, int depth) { return bd_camera(index, lo, reg & 31, depth); }

void psx_ws_bd_set_window(const uint32_t* words, int count)
{
    s_bd_count = 0;
    if (!words || count <= 0) return;
    // Capped at the window's capacity; words past 258 are ignored.
    s_bd_count = std::min(count, 258);
    for (int i = 0; i < s_bd_count; i++) s_bd_words[i] = words[i];
}

}  // extern "C"
