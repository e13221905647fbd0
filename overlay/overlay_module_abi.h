// What a native overlay module and the runtime agree on: the build constants
// a module must carry, the names of its exports, and the table of host entry
// points (OverlayCallbacks) the runtime hands it in overlay_init.
//
// Generated module code includes this header (the translator's glue fills the
// exports from it), and so do the loader and the toolchain; the module's
// runtime id covers it, so a change here makes every older module stale.
// The constants are plain macros because tools/recompiler reads them from
// this file.
#pragma once
#include <cstdint>

struct CPUState;

// Build constants shared by savestate images, overlay modules and BIOS modules.
#define OVERLAY_CODEGEN_HASH 0xE41C5A9Du     // the code generator's hash
#define OVERLAY_MODULE_ABI 0x0002001Eu       // what overlay_abi() must return
#define OVERLAY_CODEGEN_VERSION 18           // the code generator's version
#define OVERLAY_MODULE_FLAVOR 2u             // flavour of the module's code

// Exports of a module, all with C linkage.
#define OVERLAY_EXPORT_ABI "overlay_abi"                    // uint32_t (void)
#define OVERLAY_EXPORT_PAIR_ID "overlay_pair_id"            // uint64_t (void): the manifest's P record
#define OVERLAY_EXPORT_INIT "overlay_init"                  // void (OverlayCallbacks*), before any function runs
#define OVERLAY_EXPORT_FLUSH_CYCLES "overlay_flush_cycles"  // void (void), after every call into the module
#define OVERLAY_EXPORT_RUNTIME_ID "overlay_runtime_id"      // uint64_t (void): the headers it was built against
#define OVERLAY_EXPORT_FUNCTION_FORMAT "func_%08X"          // void (CPUState*), one per manifest function

typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef uint64_t (*OverlayRuntimeIdFn)(void);
typedef void (*OverlayFlushCyclesFn)(void);
typedef void (*OverlayFunctionFn)(CPUState*);

// The host table: 52 pointer-sized slots whose order is part of the module
// ABI, and one appended after them. Each slot holds the named operation (a
// function or the address of a runtime word); the C type of each is that of
// the operation itself.
enum OverlayCallbackSlot {
    OVERLAY_CB_DISPATCH_CALL = 0,          // overlay_dispatch_call_probed: guest call from native code
    OVERLAY_CB_CI = 1,                     // overlay_ci_wrapper: interrupt check at a block exit
    OVERLAY_CB_CI_AT = 2,                  // overlay_ci_at_wrapper: the same with the resume address
    OVERLAY_CB_ADVANCE_CYCLES = 3,         // psx_advance_cycles
    OVERLAY_CB_GTE_EXECUTE = 4,            // gte_execute
    OVERLAY_CB_SYSCALL = 5,                // psx_syscall
    OVERLAY_CB_UNKNOWN_DISPATCH = 6,       // psx_unknown_dispatch
    OVERLAY_CB_CI_AT_CHARGE = 7,           // overlay_ci_at_charge_wrapper: the same, charging the caller's cycles first
    OVERLAY_CB_RESTORE_STATE_ESCAPE = 8,   // psx_restore_state_escape
    OVERLAY_CB_CALL_BAIL = 9,              // &g_psx_call_bail
    OVERLAY_CB_BAIL_FIRST = 10,            // &g_psx_bail_first
    OVERLAY_CB_BAIL_RESOLVED = 11,         // &g_psx_bail_resolved
    OVERLAY_CB_WS_BACKDROP_X = 12,         // psx_ws_backdrop_x
    OVERLAY_CB_WS_X_MARGIN = 13,           // psx_ws_x_margin
    OVERLAY_CB_WS_SPRITE_TAG = 14,         // psx_ws_sprite_tag
    OVERLAY_CB_WS_BACKDROP_VALUE = 15,     // psx_ws_backdrop_value
    OVERLAY_CB_BAD_ENTRY = 16,             // psx_native_bad_entry: a call at no entry or resume address
    OVERLAY_CB_LOAD_WORD_SLOW = 17,        // psx_cyc_load_word_slow
    OVERLAY_CB_LOAD_HALF_SLOW = 18,        // psx_cyc_load_half_slow
    OVERLAY_CB_LOAD_BYTE = 19,             // psx_cyc_load_byte
    OVERLAY_CB_LWC2_READ = 20,             // psx_cyc_lwc2_read
    OVERLAY_CB_ICACHE_FETCH = 21,          // psx_icache_fetch_fn
    OVERLAY_CB_MULDIV_SET = 22,            // psx_muldiv_set
    OVERLAY_CB_MULDIV_STALL = 23,          // psx_muldiv_stall
    OVERLAY_CB_MULT_LATENCY_S = 24,        // psx_mult_latency_s
    OVERLAY_CB_MULT_LATENCY_U = 25,        // psx_mult_latency_u
    OVERLAY_CB_GTE_STALL = 26,             // psx_gte_stall
    OVERLAY_CB_GTE_READ = 27,              // psx_gte_read
    OVERLAY_CB_SLICE_BLOCK = 28,           // psx_slice_block_impl
    OVERLAY_CB_GTE_READ_DATA = 29,         // gte_read_data
    OVERLAY_CB_GTE_READ_CTRL = 30,         // gte_read_ctrl
    OVERLAY_CB_GTE_WRITE_DATA = 31,        // gte_write_data
    OVERLAY_CB_GTE_WRITE_CTRL = 32,        // gte_write_ctrl
    OVERLAY_CB_RFE_MARK_ESCAPE = 33,       // psx_rfe_mark_escape
    OVERLAY_CB_WS_PLAYER_X_BOUND = 34,     // psx_ws_player_x_bound
    OVERLAY_CB_GTE_PRECISION_STORE = 35,   // gte_precision_store_word
    OVERLAY_CB_WS_DEPTH_BOUND = 36,        // psx_ws_depth_bound
    OVERLAY_CB_WS_PLANE_NX = 37,           // psx_ws_plane_nx
    OVERLAY_CB_WS_XCLIP_BOUND = 38,        // psx_ws_xclip_bound
    OVERLAY_CB_WS_CULL_KEEP_RESULT = 39,   // psx_ws_cull_keep_result
    OVERLAY_CB_WS_ASPECT_CONE_RESULT = 40, // psx_ws_aspect_cone_result
    OVERLAY_CB_WS_ANGLE_WIDEN = 41,        // psx_ws_angle_widen
    OVERLAY_CB_GAME_TEXT_NATIVE_OK = 42,   // psx_game_text_native_ok
    OVERLAY_CB_PGXP_HOOKS = 43,            // &pgxp_hooks_table
    OVERLAY_CB_WS_SCREEN_X_BOUND = 44,     // psx_ws_screen_x_bound
    OVERLAY_CB_MOD_FUNCTION_ENTRY = 45,    // psx_mod_function_entry
    OVERLAY_CB_LAST_STORE_PC = 46,         // &g_debug_last_store_pc
    OVERLAY_CB_WS_MASKED_REJECT = 47,      // psx_ws_masked_reject
    OVERLAY_CB_WS_NCLIP_BRANCH = 48,       // psx_ws_nclip_branch
    OVERLAY_CB_WS_CULL_SCALE = 49,         // psx_ws_cull_scale
    OVERLAY_CB_GTE_NCLIP_EXACT_SIGN = 50,  // gte_nclip_exact_sign
    OVERLAY_CB_MOD_INSTRUCTION = 51,       // psx_mod_instruction
    // Appended after the 52 slots the ABI fixes, so a module that reads only
    // those finds every one where it expects it.
    OVERLAY_CB_NATIVE_CALL = 52,           // overlay_native_call: a guest call that may go on natively
    OVERLAY_CALLBACK_SLOTS = 53,
};

typedef struct OverlayCallbacks {
    void* slot[OVERLAY_CALLBACK_SLOTS];
} OverlayCallbacks;

// The slots generated code calls through the table.
// Slot 52: a guest call to target whose return address ret lies in the
// calling function (self) at one of its resume addresses, made where the
// caller's block exit left off. Runs the call as the dispatcher would when
// nothing but the native runs could differ, and returns 1 when control came
// back to ret so that the caller goes on natively (pc then 0); returns 0 when
// the caller must leave with pc as it is (target when the call was not made).
typedef int (*OverlayNativeCallFn)(CPUState* ctx, uint32_t target, uint32_t ret, OverlayFunctionFn self);
// Slot 2: a block exit of native code; commits the cycle batch and lets a due
// interrupt in, with the guest pc at which execution continues.
typedef void (*OverlayCiAtFn)(CPUState* ctx, uint32_t resume_pc);
// Slot 7: the same at the exit of code that counted n cycles since it last
// charged any: they are charged first (as psx_cyc_charge(n) would, nothing
// for 0), so the exit is one call. Returns 1 when nothing but the commit
// ran (no device was serviced, no check went further), so every runtime
// state the caller had read is as it was; 0 otherwise.
typedef int (*OverlayCiAtChargeFn)(CPUState* ctx, uint32_t resume_pc, uint32_t n);
// Slot 16: native code was entered at a pc that is neither 0, its entry nor
// one of its resume addresses (owner: the function's entry address). The
// function then returns at once with pc unchanged and runs nothing.
typedef void (*OverlayBadEntryFn)(CPUState* ctx, uint32_t owner, uint32_t pc);

// Exports of a module are the only symbols it makes visible.
#define OVERLAY_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
