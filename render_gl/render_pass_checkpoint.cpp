// The checkpoint of a render pass: everything guest code can change while a
// pass runs that the store routing does not already keep out (CPU record,
// RAM, scratchpad, instruction-cache tags, interrupt and timer state, DMA
// registers, the host's nesting counters), the hash that checks a restore
// was exact, and the comparison of host nesting after a pass.
//
// The checkpoint lives in statics and on the heap, never on the stack: the
// watchdog leaves the guest span with a long jump, and the restore after it
// must find everything where it was saved.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/render_pose.h"
#include "cpu/interpreter.h"
#include "cpu/precise_slice.h"
#include "debug/debug_server.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio_snapshot.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "mods/plugin_hooks.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_nesting.h"
#include "render_gl/render_pass.h"
#include "render_gl/render_pass_txn.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/dma.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "runtime/timers.h"
#include "runtime/translated_unit.h"
#include "runtime/video_timing.h"

namespace {

// Takes a snapshot of the emulated machine before a render pass and puts it back afterwards.
// checkpoint_save fills one static record plus two heap buffers, for RAM and DMA state, while the
// GPU and the GTE precision data keep checkpoints of their own that are opened and rolled back
// alongside. checkpoint_restore writes it all back and needs a save that returned 1. Between the
// two, nesting_balanced and nesting_describe compare the live host counters with the saved ones.
// state_hash stands apart from the record: it digests live state, so equal values before and after
// show an exact restore.
struct Checkpoint {
    CPUState cpu;
    uint8_t scratchpad[1024];
    uint32_t icache[1024];
    uint32_t i_stat, i_mask, since_vblank;
    uint16_t t_counters[3], t_targets[3];
    uint32_t t_modes[3], t_toggles[3], t_fractions[3];
    // ram_size is the length copied back from s_ram_copy. dma_size is 0 when no DMA copy was
    // taken, and both the write and the read of that copy test it.
    uint32_t ram_size, dma_size;
    uint64_t stores, mmio;
    uint32_t last_store_pc, func_addr;
    int32_t dispatch_depth, call_bail;
    int32_t call_unit_depth, dma_depth, host_store_depth, dma_ch;
    uint32_t dma_madr, dma_bcr, dma_initiator;
    int32_t interp_active, exec_phase, precise_mode;
    uint32_t safe_resume;
    uint32_t load_delay[4];
    int32_t shard_depth;
    uint32_t shard_inprogress;
    // Kept as a pointer value, so the nesting checks can tell whether the hook was swapped during
    // the pass.
    void (*flush_hook)(void);
    ModFunctionEntryContext mod_entry;
    RenderPose pose;
    uint32_t span_lo, span_hi;
    uint8_t spare[64];  // zeroed at every save
};

// There is a single record, so a second save overwrites the first and passes cannot nest.
Checkpoint s_ck;
uint8_t* s_ram_copy = nullptr;
// Size in bytes of the block behind s_ram_copy, 0 when there is none. It can exceed the RAM size
// in use, because the buffer only ever grows.
uint32_t s_ram_copy_cap = 0;
uint8_t* s_dma_copy = nullptr;
uint32_t s_dma_copy_cap = 0;
const char* s_checkpoint_failure = nullptr;
char s_abort_detail[192];

constexpr uint64_t kHashStart = 0x6A09E667F3BCC909ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

struct Hash {
    uint64_t h = kHashStart;
    // The xor-then-multiply step of FNV-1a. The multiplier is odd, so the step can be undone: two
    // hashes that differ here stay different as long as all later input is the same.
    void byte(uint8_t b) { h = (h ^ b) * kHashPrime; }
    void word(uint64_t w) { h = (h ^ w) * kHashPrime; }
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) byte(b[i]);
    }
    // Eight bytes at a time, the tail byte by byte.
    void words(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        size_t i = 0;
        // With n = 20 the loop takes the words at 0 and 8 and stops at i = 16, leaving 4 bytes for
        // the tail. One word is one multiplication instead of eight, so words and bytes give
        // different hashes for the same data, and both sides of a comparison must use the same
        // one.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            // memcpy because p need not be aligned for a 64-bit read.
            std::memcpy(&w, b + i, 8);
            word(w);
        }
        bytes(b + i, n - i);
    }
    // A device's savestate section, written into a temporary buffer.
    template <class W>
    void section(uint32_t size, W write)
    {
        if (size == 0) return;
        uint8_t* buf = static_cast<uint8_t*>(std::malloc(size));
        if (!buf) {
            word(size);
            return;
        }
        // malloc leaves old heap contents behind. Without the clearing, any byte the writer skips
        // would make two hashes of the same state differ.
        std::memset(buf, 0, size);
        write(buf);
        bytes(buf, size);
        std::free(buf);
    }
};

// Appends one ", "-joined entry to the abort detail.
void detail_add(int* n, const char* fmt, int a = 0, int b = 0)
{
    char entry[48];
    std::snprintf(entry, sizeof entry, fmt, a, b);
    const size_t used = std::strlen(s_abort_detail);
    // The separator depends on the count before this entry, so the first one gets none. The text
    // is always terminated, which keeps used at 191 or less and the remaining size at 1 or more.
    std::snprintf(s_abort_detail + used, sizeof s_abort_detail - used, "%s%s", *n ? ", " : "", entry);
    ++*n;
}

}  // namespace

extern "C" {

// Null after a successful save, otherwise the name of the step that failed.
const char* render_pass_checkpoint_failure(void) { return s_checkpoint_failure; }
const char* render_pass_abort_detail(void) { return s_abort_detail; }
void render_pass_abort_detail_clear(void) { s_abort_detail[0] = 0; }

// Everything that can fail comes first, so a save that returns 0 has not touched s_ck. The RAM
// buffer may already have been replaced by then, so an earlier checkpoint must not be restored
// after a failed save.
int checkpoint_save(CPUState* cpu)
{
    s_checkpoint_failure = nullptr;
    const uint32_t ram = g_psx_ram_size;
    if (s_ram_copy_cap < ram) {
        // Freed before the new allocation, since the old contents are not needed. If malloc fails,
        // the capacity drops to 0 and the next save tries again.
        std::free(s_ram_copy);
        s_ram_copy = static_cast<uint8_t*>(std::malloc(ram));
        s_ram_copy_cap = s_ram_copy ? ram : 0;
        if (!s_ram_copy) {
            s_checkpoint_failure = "checkpoint_ram";
            return 0;
        }
    }
    const uint32_t dma = dma_snapshot_bytes();
    if (!s_dma_copy) {
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is requested.
        s_dma_copy = static_cast<uint8_t*>(std::malloc(dma ? dma : 1));
        s_dma_copy_cap = s_dma_copy ? dma : 0;
        if (!s_dma_copy) {
            s_checkpoint_failure = "checkpoint_dma";
            return 0;
        }
    }
    if (!gpu_pass_checkpoint_save()) {
        s_checkpoint_failure = "checkpoint_gpu";
        return 0;
    }
    // Nothing below can fail.
    Checkpoint& k = s_ck;
    k.cpu = *cpu;
    std::memcpy(k.scratchpad, psx_mem_scratchpad, sizeof k.scratchpad);
    std::memcpy(k.icache, g_psx_icache_tv, sizeof k.icache);
    k.i_stat = i_stat;
    k.i_mask = i_mask;
    k.since_vblank = interrupts_get_cycles_since_vblank();
    timers_get_snapshot(k.t_counters, k.t_modes, k.t_targets, k.t_toggles, k.t_fractions);
    k.ram_size = ram;
    std::memcpy(s_ram_copy, psx_mem_ram, ram);
    k.dma_size = dma <= s_dma_copy_cap ? dma : 0;
    k.stores = g_guest_store_count;
    k.mmio = g_mmio_access_count;
    k.last_store_pc = g_debug_last_store_pc;
    k.func_addr = g_debug_current_func_addr;
    k.dispatch_depth = g_psx_dispatch_depth;
    k.call_bail = g_psx_call_bail;
    k.call_unit_depth = g_call_unit_depth;
    k.dma_depth = g_dma_exec_depth;
    k.host_store_depth = g_host_store_depth;
    k.dma_ch = g_dma_cur_ch;
    k.dma_madr = g_dma_cur_madr;
    k.dma_bcr = g_dma_cur_bcr;
    k.dma_initiator = g_dma_initiator_pc;
    k.interp_active = g_dirty_interp_active;
    k.exec_phase = g_exec_phase;
    k.precise_mode = g_precise_mode;
    k.safe_resume = g_dirty_safe_resume_pc;
    dirty_ram_ld_delay_save(k.load_delay);
    overlay_loader_nesting_get(&k.shard_depth, &k.shard_inprogress);
    k.flush_hook = g_overlay_flush_pending_cycles;
    mod_runtime_function_entry_context_save(&k.mod_entry);
    gte_render_pose_get(&k.pose);
    dirty_ram_span_get(&k.span_lo, &k.span_hi);
    if (k.dma_size) dma_snapshot_write(s_dma_copy);
    std::memset(k.spare, 0, sizeof k.spare);
    // Opened last, so a failed save leaves no precision checkpoint behind. The rollback at the end
    // of checkpoint_restore is its counterpart.
    gte_precision_checkpoint_begin();
    return 1;
}

// Allocates nothing and reads only statics and the heap buffers, so it does not depend on the
// stack frame that made the save.
void checkpoint_restore(CPUState* cpu)
{
    const Checkpoint& k = s_ck;
    gpu_pass_checkpoint_restore();
    if (k.dma_size) dma_snapshot_read(s_dma_copy, k.dma_size);
    timers_set_snapshot(k.t_counters, k.t_modes, k.t_targets, k.t_toggles, k.t_fractions);
    interrupts_set_cycles_since_vblank(k.since_vblank);
    // Written after the DMA and timer state, so the saved interrupt flags stand whatever those
    // calls did to them.
    i_stat = k.i_stat;
    i_mask = k.i_mask;
    std::memcpy(psx_mem_ram, s_ram_copy, k.ram_size);
    std::memcpy(psx_mem_scratchpad, k.scratchpad, sizeof k.scratchpad);
    std::memcpy(g_psx_icache_tv, k.icache, sizeof k.icache);
    *cpu = k.cpu;
    // The IP2 bit of the CPU's Cause register follows I_STAT and I_MASK, so it is refreshed only
    // once both of them and the CPU record are back.
    psx_irq_refresh_cause_ip2();
    g_guest_store_count = k.stores;
    g_mmio_access_count = k.mmio;
    g_debug_last_store_pc = k.last_store_pc;
    g_debug_current_func_addr = k.func_addr;
    g_psx_dispatch_depth = k.dispatch_depth;
    g_psx_call_bail = k.call_bail;
    g_call_unit_depth = k.call_unit_depth;
    g_dma_exec_depth = k.dma_depth;
    g_host_store_depth = k.host_store_depth;
    g_dma_cur_ch = k.dma_ch;
    g_dma_cur_madr = k.dma_madr;
    g_dma_cur_bcr = k.dma_bcr;
    g_dma_initiator_pc = k.dma_initiator;
    g_dirty_interp_active = k.interp_active;
    g_exec_phase = k.exec_phase;
    g_precise_mode = k.precise_mode;
    g_dirty_safe_resume_pc = k.safe_resume;
    dirty_ram_ld_delay_restore(k.load_delay);
    overlay_loader_nesting_set(k.shard_depth, k.shard_inprogress);
    g_overlay_flush_pending_cycles = k.flush_hook;
    mod_runtime_function_entry_context_restore(&k.mod_entry);
    gte_render_pose_set(&k.pose);
    dirty_ram_span_set(k.span_lo, k.span_hi);
    // The mod arenas are rolled back from their own record; Checkpoint holds no copy of them.
    render_pass_mod_arenas_rollback();
    gte_precision_checkpoint_rollback();
}

// The steps do not commute, so the order of the sections is part of the result. Host nesting
// counters and the render pose are left out.
uint64_t state_hash(const CPUState* cpu)
{
    Hash h;
    h.words(cpu->gpr, sizeof cpu->gpr);
    h.bytes(&cpu->hi, 4);
    h.bytes(&cpu->lo, 4);
    const uint8_t* from = reinterpret_cast<const uint8_t*>(cpu->cop0);
    const uint8_t* to = reinterpret_cast<const uint8_t*>(cpu->cop2_ctrl + 32);
    // Hashes one memory range from cop0 through the 32nd word of cop2_ctrl, so it relies on the
    // field order of CPUState. A field placed between the two joins the hash, along with any
    // padding.
    h.words(from, (size_t)(to - from));
    h.words(psx_mem_ram, g_psx_ram_size);
    h.words(psx_mem_scratchpad, 1024);
    // Xored straight into the running value; the next step multiplies it in.
    h.h ^= render_pass_mod_arenas_hash();
    h.words(g_psx_icache_tv, sizeof g_psx_icache_tv);
    h.bytes(&i_stat, 4);
    h.bytes(&i_mask, 4);
    const uint32_t since = interrupts_get_cycles_since_vblank();
    h.bytes(&since, 4);
    // The checkpoint does not hold the cycle counter, so the caller must have it at the same value
    // for two hashes to agree.
    h.word(psx_cycle_count);
    uint16_t counters[3], targets[3];
    uint32_t modes[3], toggles[3], fractions[3];
    timers_get_snapshot(counters, modes, targets, toggles, fractions);
    h.bytes(counters, sizeof counters);
    h.bytes(modes, sizeof modes);
    h.bytes(targets, sizeof targets);
    h.bytes(toggles, sizeof toggles);
    h.bytes(fractions, sizeof fractions);
    h.section(dma_snapshot_bytes(), [](uint8_t* b) { dma_snapshot_write(b); });
    h.word(gpu_pass_state_hash());
    // Checkpoint has no copy of the CD-ROM, SPU, SIO and MDEC state. Hashing it reveals a pass
    // that changed one of these devices.
    h.section(cdrom_snapshot_bytes(), [](uint8_t* b) { cdrom_snapshot_write(b); });
    h.section(spu_snapshot_bytes(), [](uint8_t* b) { spu_snapshot_write(b); });
    h.section(sio_snapshot_bytes(), [](uint8_t* b) { sio_snapshot_write(b); });
    h.section(mdec_snapshot_bytes(), [](uint8_t* b) { mdec_snapshot_write(b); });
    return h.h;
}

// Must run before checkpoint_restore, which sets these counters to their saved values and would
// hide any difference. The dispatch depth and the call bail flag are restored but not compared.
int nesting_balanced(void)
{
    const Checkpoint& k = s_ck;
    int32_t shard_depth = 0;
    uint32_t shard_inprogress = 0;
    overlay_loader_nesting_get(&shard_depth, &shard_inprogress);
    ModFunctionEntryContext mod{};
    mod_runtime_function_entry_context_save(&mod);
    uint32_t lo = 0, hi = 0;
    dirty_ram_span_get(&lo, &hi);
    // shard_inprogress is fetched only because the getter returns both values; it takes no part in
    // the comparison.
    return g_call_unit_depth == k.call_unit_depth && g_dma_exec_depth == k.dma_depth &&
           g_host_store_depth == k.host_store_depth && g_dirty_interp_active == k.interp_active &&
           g_exec_phase == k.exec_phase && g_precise_mode == k.precise_mode && shard_depth == k.shard_depth &&
           g_overlay_flush_pending_cycles == k.flush_hook && lo == k.span_lo && hi == k.span_hi &&
           mod.function_entry_depth == k.mod_entry.function_entry_depth && mod.current_plugin == k.mod_entry.current_plugin;
}

// Also checks the cycle deferral and the pending load, which nesting_balanced does not, so it can
// report entries where that returns 1. The deferral is passed in because Checkpoint does not store
// it.
int nesting_describe(int32_t saved_cycle_deferral)
{
    const Checkpoint& k = s_ck;
    s_abort_detail[0] = 0;
    int n = 0;
    int32_t shard_depth = 0;
    uint32_t shard_inprogress = 0;
    overlay_loader_nesting_get(&shard_depth, &shard_inprogress);
    uint32_t load[4];
    dirty_ram_ld_delay_save(load);
    ModFunctionEntryContext mod{};
    mod_runtime_function_entry_context_save(&mod);
    uint32_t lo = 0, hi = 0;
    dirty_ram_span_get(&lo, &hi);
    if (g_psx_cyc_bb_defer != saved_cycle_deferral)
        detail_add(&n, "cycle deferral %+d", g_psx_cyc_bb_defer - saved_cycle_deferral);
    // Differences are current minus saved. A call unit depth going from 1 to 2 and a DMA depth
    // from 1 to 0 give "call unit +1, DMA depth -1" and a return value of 2.
    if (g_call_unit_depth != k.call_unit_depth) detail_add(&n, "call unit %+d", g_call_unit_depth - k.call_unit_depth);
    if (shard_depth != k.shard_depth) detail_add(&n, "shard stack %+d", shard_depth - k.shard_depth);
    if (g_overlay_flush_pending_cycles != k.flush_hook) detail_add(&n, "shard cycle hook");
    if (g_dma_exec_depth != k.dma_depth) detail_add(&n, "DMA depth %+d", g_dma_exec_depth - k.dma_depth);
    if (g_host_store_depth != k.host_store_depth)
        detail_add(&n, "host store depth %+d", g_host_store_depth - k.host_store_depth);
    if (g_dirty_interp_active != k.interp_active) detail_add(&n, "interpreter flag");
    if (g_precise_mode != k.precise_mode) detail_add(&n, "precise flag");
    // Shows the saved phase first and the current one second, as the phase is a state and not a
    // depth.
    if (g_exec_phase != k.exec_phase) detail_add(&n, "exec phase %d->%d", k.exec_phase, g_exec_phase);
    if (std::memcmp(load, k.load_delay, sizeof load) != 0) detail_add(&n, "pending load");
    if (mod.function_entry_depth != k.mod_entry.function_entry_depth)
        detail_add(&n, "mod entries %+d", mod.function_entry_depth - k.mod_entry.function_entry_depth);
    if (mod.current_plugin != k.mod_entry.current_plugin) detail_add(&n, "mod owner");
    if (lo != k.span_lo || hi != k.span_hi) detail_add(&n, "guest span");
    return n;
}

}  // extern "C"
