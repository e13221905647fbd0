// Overlay dispatch: whether a native overlay function can run at a guest
// address with no translation. The common case (a valid candidate whose pages
// were not written) costs one index probe and one page-generation sum; CRC-32
// runs only after writes; a miss costs one miss-cache probe. Shards load
// lazily the first time their code is found in RAM. A store into the code of
// a running native function blacklists it for the rest of the process.
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "frontend/netplay.h"
#include "overlay/loader_internal.h"
#include "overlay/native_calls.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_nesting.h"
#include "overlay/remembered_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_text.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/cycles.h"
#include "runtime/translated_unit.h"

namespace ovl {

RangeMemo g_range_memo[16384];
ChoiceRecord g_choice[4096];
uint32_t g_choice_gen = 1;
DispatchCounters g_dc = {};
uint32_t g_last_crc = 0;
int g_last_file_found = 0;
uint32_t g_native_inprogress = 0;
int g_choice_memory = 1;

void choice_memory_put(int on)
{
    g_choice_memory = on;
    inline_runs_sync();
}
int g_active_depth = 0;
int g_active_stack[64];
uint32_t g_checked_regions[256];
int g_checked_region_count = 0;

namespace {

// Negative lookups, valid while none of the three generations moved.
struct MissRecord {
    uint32_t addr, code_gen, code_epoch, lazy_epoch;
};
MissRecord s_miss[16384];
uint32_t s_code_epoch = 1, s_lazy_epoch = 1;

inline bool valid_segment(uint32_t seg) { return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u; }

void advance(uint32_t& epoch)
{
    choices_forget();
    if (epoch == 0xFFFFFFFFu) {
        std::memset(s_miss, 0, sizeof s_miss);
        epoch = 1;
    } else {
        epoch++;
    }
}

bool page_dirty(uint32_t page)
{
    if (page >= dirty_ram_get_bitmap_word_count() * 32) return false;
    return (dirty_ram_get_bitmap_word(page >> 5) >> (page & 31)) & 1;
}

// The lowest page of the run of written pages holding the address.
uint32_t region_base(uint32_t p)
{
    const uint32_t floor_page = g_overlay_region_floor >> 12;
    const uint32_t lowest = p < 0x10000 ? 0 : p >= g_overlay_region_floor ? floor_page : 16;
    uint32_t page = p >> 12;
    while (page > lowest && page_dirty(page - 1)) page--;
    return page << 12;
}

void note_checked_region(uint32_t base)
{
    for (int i = 0; i < g_checked_region_count; i++)
        if (g_checked_regions[i] == base) return;
    if (g_checked_region_count < 256) g_checked_regions[g_checked_region_count++] = base;
}

bool in_ranges(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t p)
{
    for (int r = 0; r < count; r++) {
        const uint32_t s = starts[r] & 0x1FFFFFFFu;
        if (p >= s && (uint64_t)p < (uint64_t)s + lengths[r]) return true;
    }
    return false;
}

// Shard ranking: priority, then the newer file, then the greater path.
bool better(int a, int b)
{
    if (b < 0) return true;
    const OverlayCacheEntry &x = g_cache[a], &y = g_cache[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.mtime != y.mtime) return x.mtime > y.mtime;
    return std::strcmp(x.path, y.path) > 0;
}

bool lazy_valid(int li);

// Every registered function of the shard matches live RAM.
bool shard_complete(int ci)
{
    for (int li = g_lazy_shard_head[ci]; li >= 0; li = g_lazy[li].next_in_shard)
        if (!lazy_valid(li)) return false;
    return true;
}

bool shard_usable(int ci, uint32_t seg, const bool* excluded)
{
    const OverlayCacheEntry& c = g_cache[ci];
    return !excluded[ci] && !c.load_failed && !c.suppressed && c.segment == seg && !path_loaded(c.path);
}

// Step 3 of lazy loading: the best region match and the best complete match.
void lazy_choices(uint32_t seg, uint32_t p, uint32_t base, const bool* excluded, int* region, int* complete)
{
    *region = *complete = -1;
    auto consider = [&](int li) {
        const int ci = g_lazy[li].cache_index;
        if (!shard_usable(ci, seg, excluded) || !lazy_valid(li)) return;
        if (g_cache[ci].region == base && better(ci, *region)) *region = ci;
        if (better(ci, *complete) && shard_complete(ci)) *complete = ci;
    };
    for (int li = g_lazy_bucket_head[entry_hash(p)]; li >= 0; li = g_lazy[li].next_in_bucket)
        if ((g_lazy[li].fn.entry & 0x1FFFFFFFu) == p) consider(li);
    if (*region >= 0 || p >= 0x800000u) return;
    for (int k = g_lazy_page_head[p >> 12]; k >= 0; k = g_lazy_page_links[k].next) {
        const int li = g_lazy_page_links[k].item;
        const LazyEntry& e = g_lazy[li];
        const int ci = e.cache_index;
        if ((e.fn.entry & 0x1FFFFFFFu) == p || g_cache[ci].region != base) continue;
        if (!in_ranges(e.fn.range_start, e.fn.range_length, e.fn.range_count, p)) continue;
        consider(li);
    }
}

// The page-generation and CRC rules over a set of ranges with a state byte
// (0 valid, 1 stale, anything else unknown). Returns the new validity.
template <typename State>
bool revalidate(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t crc, uint32_t* sum_memo,
                State& state, bool* rehashed)
{
    uint32_t sum = 0;
    for (int r = 0; r < count; r++) sum += overlay_watch_pagegen_sum(starts[r] & 0x1FFFFFFFu, lengths[r]);
    *rehashed = false;
    if (sum == *sum_memo) {
        if (state == 0) return true;
        if (state == 1) return false;
    }
    *rehashed = true;
    *sum_memo = sum;
    uint32_t live = 0;
    const bool in_ram = ranges_live_crc(starts, lengths, count, &live);
    g_last_crc = live;
    return in_ram && live == crc && ranges_delay_slots_hashed(starts, lengths, count);
}

bool lazy_valid(int li)
{
    LazyEntry& e = g_lazy[li];
    if (!man_structurally_valid(&e.fn)) return false;
    bool rehashed;
    const bool ok = revalidate(e.fn.range_start, e.fn.range_length, e.fn.range_count, e.fn.crc, &e.pagegen_sum,
                               e.state, &rehashed);
    e.state = ok ? 0 : 1;
    return ok;
}

}  // namespace

void choices_forget(void)
{
    if (++g_choice_gen == 0) {
        std::memset(g_choice, 0, sizeof g_choice);
        g_choice_gen = 1;
    }
}

void lazy_epoch_advance(void) { advance(s_lazy_epoch); }

void checked_regions_clear(void) { g_checked_region_count = 0; }

uint32_t cand_pagegen_sum(const OverlayCandidate& c)
{
    uint32_t sum = 0;
    for (int r = 0; r < c.range_count; r++) sum += overlay_watch_pagegen_sum(c.range_start[r], c.range_length[r]);
    return sum;
}

bool cand_validate(int ci)
{
    OverlayCandidate& c = g_cand[ci];
    if (c.state == 2) return false;
    bool rehashed;
    const bool ok =
        revalidate(c.range_start, c.range_length, c.range_count, c.crc, &c.pagegen_sum, c.state, &rehashed);
    if (!rehashed) {
        if (ok) g_dc.fastpath++;
        return ok;
    }
    g_dc.rehash++;
    choices_forget();
    if (ok) {
        g_dc.revalidations++;
        if (c.state == 1) g_valid_count++;
        c.state = 0;
    } else {
        if (c.state == 0) {
            g_dc.invalidations++;
            g_valid_count--;
        }
        c.state = 1;
        g_dc.rehash_miss++;
        g_dc.stale_blocks++;
    }
    return ok;
}

bool lazy_exact_exists(uint32_t seg, uint32_t p)
{
    for (int li = g_lazy_bucket_head[entry_hash(p)]; li >= 0; li = g_lazy[li].next_in_bucket) {
        const LazyEntry& e = g_lazy[li];
        if ((e.fn.entry & 0x1FFFFFFFu) == p && g_cache[e.cache_index].segment == seg) return true;
    }
    return false;
}

int run_native(CPUState* c, int ci, uint32_t addr, bool by_range)
{
    (void)by_range;
    return run_native_body(c, g_cand[ci], ci, addr, g_exec_phase);
}

namespace {

// A remembered choice and a current miss record never hold one address at
// once, so a dispatch may ask the choice first: a miss recorded at addr makes
// its remembered choice never current, and a choice is remembered at addr only
// while the miss slot does not hold addr with every generation current (a
// record of an older generation stays stale: every generation only rises).
// The area test of a miss record can change with its generations current
// (the region floor), hence the generations alone here. Forgetting a choice
// and not remembering one are exact: the full lookup answers alike.
inline bool miss_released(uint32_t addr, uint32_t p)
{
    const MissRecord& m = s_miss[(p >> 2) & 0x3FFFu];
    return m.addr != addr || m.code_gen != g_dirty_ram_code_gen || m.code_epoch != s_code_epoch ||
           m.lazy_epoch != s_lazy_epoch;
}

// Steps 3-6: the candidate to run at addr, or -1 (a miss, recorded).
__attribute__((noinline)) int choose(uint32_t addr, uint32_t seg, uint32_t p, bool area, bool* by_range)
{
    const uint32_t gen = g_choice_gen;
    bool loaded_once = false;
    int chosen = -1;
    for (;;) {
        bool any = false;
        for (int ci = overlay_loader_first_candidate(p); ci >= 0; ci = g_cand[ci].next) {
            if (g_cand[ci].segment != seg) continue;
            any = true;
            if (g_cand[ci].state == 2) continue;
            if (cand_validate(ci)) {
                chosen = ci;
                break;
            }
        }
        if (chosen >= 0) break;
        if (any) {
            if (area && !loaded_once && try_load_region(seg, p)) {
                loaded_once = true;
                continue;
            }
            break;
        }
        bool tried = false;
        if (area && !loaded_once) {
            bool covered = false;
            if (g_psx_cps_mode) {
                const int r = overlay_find_by_range(seg, p);
                covered = r >= 0 && !(g_cand[r].device_touch && lazy_exact_exists(seg, p));
            }
            if (!covered) {
                tried = true;
                if (try_load_region(seg, p)) {
                    loaded_once = true;
                    continue;
                }
            }
        }
        if (g_psx_cps_mode) {
            const int r = overlay_find_by_range(seg, p);
            if (probe_wanted(p)) {
                int containing = 0, found = -1;
                for (int ci = 0; ci < g_cand_count; ci++) {
                    const OverlayCandidate& k = g_cand[ci];
                    if (k.state == 2 || k.segment != seg) continue;
                    if (in_ranges(k.range_start, k.range_length, k.range_count, p)) {
                        containing++;
                        if (found < 0) found = ci;
                    }
                }
                const int shown = r >= 0 ? r : found;
                const OverlayCandidate* k = shown >= 0 ? &g_cand[shown] : nullptr;
                probe_note(shown, k ? k->address : 0, k ? k->range_count : 0, containing, r >= 0,
                           r >= 0 ? -1 : found >= 0 ? 1 : 0);
            }
            if (r >= 0) {
                chosen = r;
                *by_range = true;
                break;
            }
        }
        if (area && !loaded_once && !tried && try_load_region(seg, p)) {
            loaded_once = true;
            continue;
        }
        break;
    }
    if (chosen < 0) {
        if (area) {
            s_miss[(p >> 2) & 0x3FFFu] = {addr, g_dirty_ram_code_gen, s_code_epoch, s_lazy_epoch};
            ChoiceRecord& ch = choice_slot(p);
            if (ch.addr == addr) ch.gen = 0;  // never current: the miss record alone holds addr
        }
        return -1;
    }
    // Remembered only when nothing moved on the way (no re-hash, no load) and
    // the same lookup would answer alike: the probed address always looks.
    const OverlayCandidate& k = g_cand[chosen];
    if (!loaded_once && gen == g_choice_gen && !k.device_touch && !(*by_range && probe_wanted(p)) &&
        miss_released(addr, p))
        choice_slot(p) = {addr, gen, chosen, (uint8_t)(*by_range ? 1 : 0),
                          (uint8_t)(!psx_game_index_holds(addr) && !psx_game_text_window_holds(addr)), 0};
    return chosen;
}

// Steps 7-11 for a chosen candidate: the device-touch exception, the shadow
// diff, native execution off and the block list, then the native run.
__attribute__((noinline)) int settle(CPUState* c, int chosen, uint32_t addr, uint32_t p, bool by_range)
{
    OverlayCandidate& k = g_cand[chosen];
    const bool probed = by_range && probe_wanted(p);
    if (k.device_touch) {
        if (probed) probe_note(chosen, k.address, k.range_count, -1, 1, 3);
        count_interp(addr);
        return 0;
    }
    int result = 0;
    if (g_diff_mode && shadow_try(c, chosen, addr, by_range, &result)) {
        if (probed) probe_note(chosen, k.address, k.range_count, -1, 1, 5);
        return result;
    }
    if (!g_native_exec || native_blocked(k.address) || (by_range && native_blocked(p))) {
        g_dc.would_run++;
        if (probed) probe_note(chosen, k.address, k.range_count, -1, 1, 4);
        count_interp(addr);
        return 0;
    }
    result = run_native(c, chosen, addr, by_range);
    if (probed) probe_note(chosen, k.address, k.range_count, -1, 1, result ? 2 : 4);
    return result;
}

// Steps 3-11 without a remembered choice, in a frame of their own.
__attribute__((noinline)) int choose_and_settle(CPUState* c, uint32_t addr, uint32_t seg, uint32_t p)
{
    bool by_range = false;
    const int chosen = choose(addr, seg, p, in_overlay_area(addr), &by_range);
    if (chosen < 0) {
        count_interp(addr);
        return 0;
    }
    return settle(c, chosen, addr, p, by_range);
}

}  // namespace

}  // namespace ovl

using namespace ovl;

extern "C" {

// The running library's cycle flush: memory accessors call it before every
// store, so the store sees guest time as the native code has counted it.
void (*g_overlay_flush_pending_cycles)(void) = nullptr;

int range_candidate_matches(int ci, uint32_t seg, uint32_t p)
{
    if (ci < 0 || ci >= g_cand_count) return 0;
    const OverlayCandidate& c = g_cand[ci];
    if (c.state == 2 || c.segment != seg || !in_ranges(c.range_start, c.range_length, c.range_count, p)) return 0;
    uint32_t lowest = 0xFFFFFFFFu;
    for (int r = 0; r < c.range_count; r++)
        if (c.range_start[r] < lowest) lowest = c.range_start[r];
    if (lowest != c.address) return 0;
    return cand_validate(ci) ? 1 : 0;
}

int lazy_man_matches(int li) { return li >= 0 && li < g_lazy_count && lazy_valid(li) ? 1 : 0; }

int overlay_find_by_range(uint32_t seg, uint32_t p)
{
    if (!g_active || p > 0x7FFFFFu) return -1;
    const uint32_t key = seg | p;
    RangeMemo& m = g_range_memo[((key * 14769u)) & 0x3FFFu];
    if (m.gen == g_cand_generation && m.key == key && m.cand >= 0 && range_candidate_matches(m.cand, seg, p))
        return m.cand;
    int best = -1;
    auto consider = [&](int ci) {
        if (!range_candidate_matches(ci, seg, p)) return;
        if (best < 0 || g_cand[ci].priority > g_cand[best].priority ||
            (g_cand[ci].priority == g_cand[best].priority && ci > best))
            best = ci;
    };
    if (g_cand_range_overflow) {
        for (int ci = 0; ci < g_cand_count; ci++) consider(ci);
    } else {
        for (int k = range_page_head(p >> 12); k >= 0; k = range_link(k).next) consider(range_link(k).item);
    }
    m = {key, g_cand_generation, best};
    return best;
}

int try_load_region(uint32_t seg, uint32_t p)
{
    if (overlay_loader_load_frozen() || psx_netplay_is_resimulating()) return 0;
    const uint32_t base = region_base(p);
    note_checked_region(base);
    static bool excluded[OVERLAY_CACHE_CAP];
    std::memset(excluded, 0, sizeof(bool) * (size_t)g_cache_count);
    for (int attempt = 0; attempt < g_cache_count; attempt++) {
        int region, complete;
        lazy_choices(seg, p, base, excluded, &region, &complete);
        int pick = complete;
        if (pick < 0 || (region >= 0 && g_cache[region].priority > g_cache[complete].priority)) pick = region;
        if (pick < 0) return 0;
        excluded[pick] = true;
        OverlayCacheEntry& c = g_cache[pick];
        if (c.function_count < 1) continue;
        g_last_file_found = 1;
        warm_cancel(pick);
        if (load_one_dll(c.path, nullptr) >= 1) return 1;
        c.load_failed = 1;
        warm_release(pick);
    }
    return 0;
}

int overlay_loader_dispatch(CPUState* c, uint32_t addr)
{
    if (!g_active) return 0;
    const uint32_t seg = addr & 0xE0000000u;
    const uint32_t p = addr & 0x1FFFFFFFu;
    // The remembered choice first: it never holds addr while a current miss
    // record does (miss_released), nor an address of an invalid segment.
    const ChoiceRecord& ch = choice_slot(p);
    const int chosen = remembered_choice(ch, addr, seg, p);
    if (chosen >= 0) {
        // Steps 7-11 with nothing in the way: a remembered choice is never
        // touched by the shadow diff nor the probed address (a new probe
        // address forgets every choice).
        if (!g_diff_mode && g_native_exec && g_native_block_count == 0)
            return run_native_body(c, g_cand[chosen], chosen, addr, g_exec_phase);
        return settle(c, chosen, addr, p, ch.by_range != 0);
    }
    if (!valid_segment(seg)) {
        count_interp(addr);
        return 0;
    }
    const MissRecord& miss = s_miss[(p >> 2) & 0x3FFFu];
    if (miss.addr == addr && miss.code_gen == g_dirty_ram_code_gen && miss.code_epoch == s_code_epoch &&
        miss.lazy_epoch == s_lazy_epoch && in_overlay_area(addr)) {
        count_interp(addr);
        return 0;
    }
    return choose_and_settle(c, addr, seg, p);
}

int overlay_loader_native_calls_on(void) { return g_overlay_native_calls_on; }

int overlay_loader_call_native(CPUState* c, uint32_t target)
{
    if (!overlay_loader_native_calls_on()) return 0;
    const uint32_t seg = target & 0xE0000000u, p = target & 0x1FFFFFFFu;
    if (!valid_segment(seg)) return 0;
    bool exists = false;
    for (int ci = overlay_loader_first_candidate(p); ci >= 0 && !exists; ci = g_cand[ci].next)
        exists = g_cand[ci].segment == seg;
    if (!exists && !lazy_exact_exists(seg, p)) return 0;
    const bool fp = overlay_fp_enabled() != 0;
    OverlayRegsSnap snap;
    if (fp) overlay_regs_snap(&snap, c);
    const bool defer = unit_defer_enabled();
    if (defer) g_call_unit_depth++;
    const int ran = overlay_loader_dispatch(c, target);
    if (defer) g_call_unit_depth--;
    if (fp && ran) overlay_fp_log(target, &snap, c, 1);
    return ran;
}

int overlay_loader_active_write_check(uint32_t o, uint32_t width)
{
    const int depth = g_active_depth < 64 ? g_active_depth : 64;
    const uint32_t lo = o & 0x1FFFFFFFu;
    const uint64_t hi = (uint64_t)lo + (width ? width : 1);
    for (int i = 0; i < depth; i++) {
        OverlayCandidate& k = g_cand[g_active_stack[i]];
        if (k.state == 2) continue;
        bool hit = false;
        for (int r = 0; r < k.range_count && !hit; r++)
            hit = lo < (uint64_t)k.range_start[r] + k.range_length[r] && hi > k.range_start[r];
        if (!hit) continue;
        if (k.state == 0) g_valid_count--;
        k.state = 2;
        choices_forget();
        g_dc.selfmod++;
        g_dc.selfmod_pc = g_debug_last_store_pc;
        g_dc.selfmod_addr = o;
        g_dc.selfmod_size = width;
        log("blacklist self-mod entry 0x%08X (write 0x%08X)", k.address, o);
    }
    return g_active_depth;
}

void overlay_loader_note_code_write(void) { advance(s_code_epoch); }

void overlay_loader_clear_lazy_miss(void)
{
    checked_regions_clear();
    lazy_epoch_advance();
}

void overlay_loader_resync_validation_after_restore(void)
{
    choices_forget();
    for (int i = 0; i < g_cand_count; i++) g_cand[i].pagegen_sum -= 0x80000000u;
}

void overlay_loader_watch_again(void)
{
    choices_forget();
    auto watch = [](const uint32_t* starts, const uint32_t* lengths, int count) {
        for (int r = 0; r < count; r++) {
            const uint32_t s = starts[r] & 0x1FFFFFFFu;
            if (lengths[r] != 0 && (uint64_t)s + lengths[r] <= g_psx_ram_size) overlay_watch_set_range(s, lengths[r]);
        }
    };
    for (int li = 0; li < g_lazy_count; li++) {
        LazyEntry& e = g_lazy[li];
        watch(e.fn.range_start, e.fn.range_length, e.fn.range_count);
        e.state = 255;
    }
    for (int i = 0; i < g_cand_count; i++) {
        OverlayCandidate& c = g_cand[i];
        watch(c.range_start, c.range_length, c.range_count);
        c.pagegen_sum -= 0x80000000u;
    }
}

uint32_t overlay_loader_native_inprogress(void) { return g_native_inprogress; }
uint32_t overlay_loader_get_inprogress(void) { return g_native_inprogress; }

void overlay_loader_nesting_get(int32_t* depth, uint32_t* inprogress)
{
    *depth = g_active_depth;
    *inprogress = g_native_inprogress;
}

void overlay_loader_nesting_set(int32_t depth, uint32_t inprogress)
{
    g_active_depth = depth;
    g_native_inprogress = inprogress;
}

void overlay_loader_native_nesting(int* depth, uint32_t* inprogress)
{
    if (depth) *depth = g_active_depth;
    if (inprogress) *inprogress = g_native_inprogress;
}

void overlay_loader_set_native_nesting(int depth, uint32_t inprogress)
{
    if (depth >= 0 && depth <= 64) g_active_depth = depth;
    g_native_inprogress = inprogress;
}

}  // extern "C"
