// The dispatch of guest code that no BIOS table runs: translated game code
// whose RAM still matches, a native overlay module, a mod hook, or the
// interpreter, which runs interpreted code until control leaves modified RAM.
// It is also where interpreted code hands back to translated code and where
// interrupts are polled while guest code is interpreted.
//
// Everything here runs on the emulation thread, nested inside translated
// code, the BIOS dispatchers and the overlay loader; it is re-entrant.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Runs guest code at pc that no BIOS table runs. 1: handled (ctx->pc is the
// next guest pc, 0 = the call returned natively); 0: nothing here can run it.
// Interpretation stops when control reaches ret (the return address of the
// enclosing native-to-guest call, 0 = none).
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
// A dispatch into image code through another segment than the one it is named
// by (diagnostics only; kind 1 BIOS).
void psx_segment_miss_record_kind(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp, uint32_t frame,
                                  uint32_t kind);
int dirty_ram_interp_is_active(void);
int psx_exec_phase(void);

// --- The interpreter's pending load (kernel code's load-delay slot) ---
void dirty_ram_ld_delay_flush(CPUState* ctx);
// Clears it without writing any register (savestate restore).
void dirty_ram_ld_delay_discard(void);
// Four words: target register, value, age, armed (render-pass checkpoints).
void dirty_ram_ld_delay_save(uint32_t* record);
void dirty_ram_ld_delay_restore(const uint32_t* record);
// Re-bases the poll count on the current instruction count and clears the
// entry-poll counter; returns that count.
uint64_t dirty_ram_irq_ambient_resync_after_restore(void);

// Translated game code for a target met by the interpreter; 0 when the target
// is not runnable as translated code.
int interp_enter_compiled(CPUState* ctx, uint32_t target);
// The interrupt poll where interpreted code leaves at pc (site: a poll-site
// code below). 0: continue at pc; 1: control went elsewhere.
int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int32_t site);

// Poll sites (g_cosim_dirty_pump_site while a poll runs).
enum {
    DIRTY_PUMP_AFTER_TRANSFER = 1,
    DIRTY_PUMP_AT_RETURN_PC = 2,
    DIRTY_PUMP_AT_BOUNDARY = 3,
    DIRTY_PUMP_AT_GUARD = 4,
    DIRTY_PUMP_AFTER_CALL = 5,
    DIRTY_PUMP_GAP = 6,
    DIRTY_PUMP_SLICE = 7,
};

// --- Execution state (saved and restored around every nested step) ---
extern int32_t g_dirty_interp_active;    // 1 while interpreted code runs
extern uint32_t g_dirty_safe_resume_pc;  // where an interrupt taken in a poll resumes (0 none)
extern int32_t g_cosim_dirty_pump_site;  // the poll site asking (0 none)
extern uint32_t g_dirty_interp_chain_target;  // pc the previous interpreted dispatch left with
extern uint32_t g_async_rfe_resume_pc;   // where an asynchronous return from exception continues (0 none)
extern int32_t g_mixed_depth;            // translated calls made from interpreted code

// --- Dispatch statistics (only counted; read by diagnostics) ---
typedef struct DirtyRamPcEntry {
    uint32_t pc;       // physical address; 0 = free slot
    uint32_t occ_crc;  // overlay cache checksum at the last entry
    uint64_t hits;
    uint64_t insns;    // instructions interpreted from dispatches starting here
    uint64_t entries;  // dispatches that were not a chained continuation
    uint32_t ext_ra;   // r31 at the last entry
    uint8_t occ_ok;
} DirtyRamPcEntry;
enum { DIRTY_RAM_PC_TABLE_SIZE = 1 << 18, DIRTY_RAM_PC_PROBE = 128 };
extern DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];
// The entry of a guest address (claimed when free), or null when its 128
// probe slots all belong to other addresses.
DirtyRamPcEntry* dirty_ram_pc_entry(uint32_t guest_addr);

// Records of executed and dispatched guest code: one bit per 4 KiB page, and
// one bit per RAM word (8 MiB) in each word plane. The memory writers clear
// them; the overlay capture consumes them.
enum { DIRTY_RAM_WORD_BITMAP_WORDS = 0x800000 / 4 / 32 };
extern uint32_t g_dirty_ram_exec_page_bitmap[64];
extern uint32_t g_dirty_ram_exec_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
// Planes by the segment of the dispatched address: KUSEG, KSEG0, KSEG1.
extern uint32_t g_dirty_ram_dispatch_seg_bitmap[3][DIRTY_RAM_WORD_BITMAP_WORDS];

// RAM offsets set by start-up from the game's executable image.
extern uint32_t g_overlay_region_floor;  // where run-time code loads; 0x98000 until set
extern uint32_t g_text_image_lo;         // the executable image's start; 0x10000 until set

// --- Counters (never reset) ---
extern uint64_t g_dirty_ram_blocks_run;      // interpreted dispatches that ended
extern uint64_t g_dirty_ram_insns_run;       // interpreted instructions
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_aborts;          // unsupported instructions met
extern uint64_t g_dirty_ram_guard_yields;    // dispatches that yielded after 1,000,000 instructions
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint64_t g_async_rfe_fire_count;
extern uint64_t g_pczero_count;
extern uint64_t g_dirty_ram_unsupported_midblock;

// --- Last events ---
// The first dispatch that ended with guest pc 0.
extern uint32_t g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
    g_pczero_dirty_safe;
// The last dispatch stopped by an unsupported instruction (or the instruction guard).
extern uint32_t g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
    g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns,
    g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;
extern uint32_t g_sentinel_reach_async;  // asynchronous-return pc at the last sentinel dispatch

}  // extern "C"
