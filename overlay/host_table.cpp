// The host table every overlay module receives in overlay_init: 52 slots in
// the order the module ABI fixes and one appended after them, each the runtime operation of that name (or
// the address of the runtime word). Generated code calls through it, so the
// module needs no link to the program's symbols for these.
#include "cpu/exec_phase.h"
#include "cpu/gte.h"
#include "cpu/gte_enhance.h"
#include "cpu/interp_probes.h"
#include "cpu/pgxp.h"
#include "cpu/precise_slice.h"
#include "gpu/widescreen.h"
#include "gpu/ws_sites.h"
#include "mods/interp_hooks.h"
#include "overlay/overlay_loader.h"
#include "overlay/native_call.h"
#include "overlay/overlay_module_abi.h"
#include "runtime/bios_registry.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/load_timing.h"
#include "runtime/stalls.h"
#include "runtime/traps.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"

namespace {

// Gathers runtime functions and the addresses of some runtime variables into one static table of
// untyped pointers for modules to call through. overlay_loader_callbacks fills it and returns its
// address. Each value goes through slot, which drops its type, so the index alone tells a module
// what a pointer is. The dispatch entry points at a wrapper defined here, which surrounds the
// runtime call with probe notes and a phase change.
OverlayCallbacks s_callbacks;

// T is deduced for functions and variables alike, so one helper serves both kinds of slot. The
// signature is lost, so the user of a slot must cast back to the exact type: changing a listed
// function's parameters still compiles here but breaks its callers.
template <typename T>
void* slot(T* p)
{
    return reinterpret_cast<void*>(p);
}

}  // namespace

extern "C" {

// The previous phase is saved rather than assumed, so nested calls unwind correctly: an inner call
// made under phase 3 restores 3, and the outer one then restores its caller's value. The phase is
// put back before the second note, so both notes (last argument 0 before, 1 after) run under the
// caller's phase.
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret)
{
    dirty_ram_xprobe_call_note(ctx, target, ret, 0);
    const int saved = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(ctx, target, ret);
    g_exec_phase = saved;
    dirty_ram_xprobe_call_note(ctx, target, ret, 1);
}

// Each call stores the same pointers again and returns the same static table, so calling it
// repeatedly is harmless and the result must not be freed.
OverlayCallbacks* overlay_loader_callbacks(void)
{
    // Slots are filled by index, so the order of these lines does not matter. A slot without a
    // line here stays null, because the table has static storage.
    void** s = s_callbacks.slot;
    s[OVERLAY_CB_DISPATCH_CALL] = slot(overlay_dispatch_call_probed);
    s[OVERLAY_CB_CI] = slot(overlay_ci_wrapper);
    s[OVERLAY_CB_CI_AT] = slot(overlay_ci_at_wrapper);
    s[OVERLAY_CB_ADVANCE_CYCLES] = slot(psx_advance_cycles);
    s[OVERLAY_CB_GTE_EXECUTE] = slot(gte_execute);
    s[OVERLAY_CB_SYSCALL] = slot(psx_syscall);
    s[OVERLAY_CB_UNKNOWN_DISPATCH] = slot(psx_unknown_dispatch);
    s[OVERLAY_CB_CI_AT_CHARGE] = slot(overlay_ci_at_charge_wrapper);
    s[OVERLAY_CB_RESTORE_STATE_ESCAPE] = slot(psx_restore_state_escape);
    // This slot and the next two hold the address of a variable, not its value, so a module must
    // dereference it at each use to see the current state.
    s[OVERLAY_CB_CALL_BAIL] = slot(&g_psx_call_bail);
    s[OVERLAY_CB_BAIL_FIRST] = slot(&g_psx_bail_first);
    s[OVERLAY_CB_BAIL_RESOLVED] = slot(&g_psx_bail_resolved);
    s[OVERLAY_CB_WS_BACKDROP_X] = slot(psx_ws_backdrop_x);
    s[OVERLAY_CB_WS_X_MARGIN] = slot(psx_ws_x_margin);
    s[OVERLAY_CB_WS_SPRITE_TAG] = slot(psx_ws_sprite_tag);
    s[OVERLAY_CB_WS_BACKDROP_VALUE] = slot(psx_ws_backdrop_value);
    s[OVERLAY_CB_BAD_ENTRY] = slot(psx_native_bad_entry);
    s[OVERLAY_CB_LOAD_WORD_SLOW] = slot(psx_cyc_load_word_slow);
    s[OVERLAY_CB_LOAD_HALF_SLOW] = slot(psx_cyc_load_half_slow);
    s[OVERLAY_CB_LOAD_BYTE] = slot(psx_cyc_load_byte);
    s[OVERLAY_CB_LWC2_READ] = slot(psx_cyc_lwc2_read);
    s[OVERLAY_CB_ICACHE_FETCH] = slot(psx_icache_fetch_fn);
    s[OVERLAY_CB_MULDIV_SET] = slot(psx_muldiv_set);
    s[OVERLAY_CB_MULDIV_STALL] = slot(psx_muldiv_stall);
    s[OVERLAY_CB_MULT_LATENCY_S] = slot(psx_mult_latency_s);
    s[OVERLAY_CB_MULT_LATENCY_U] = slot(psx_mult_latency_u);
    s[OVERLAY_CB_GTE_STALL] = slot(psx_gte_stall);
    s[OVERLAY_CB_GTE_READ] = slot(psx_gte_read);
    s[OVERLAY_CB_SLICE_BLOCK] = slot(psx_slice_block_impl);
    s[OVERLAY_CB_GTE_READ_DATA] = slot(gte_read_data);
    s[OVERLAY_CB_GTE_READ_CTRL] = slot(gte_read_ctrl);
    s[OVERLAY_CB_GTE_WRITE_DATA] = slot(gte_write_data);
    s[OVERLAY_CB_GTE_WRITE_CTRL] = slot(gte_write_ctrl);
    s[OVERLAY_CB_RFE_MARK_ESCAPE] = slot(psx_rfe_mark_escape);
    s[OVERLAY_CB_WS_PLAYER_X_BOUND] = slot(psx_ws_player_x_bound);
    s[OVERLAY_CB_GTE_PRECISION_STORE] = slot(gte_precision_store_word);
    s[OVERLAY_CB_WS_DEPTH_BOUND] = slot(psx_ws_depth_bound);
    s[OVERLAY_CB_WS_PLANE_NX] = slot(psx_ws_plane_nx);
    s[OVERLAY_CB_WS_XCLIP_BOUND] = slot(psx_ws_xclip_bound);
    s[OVERLAY_CB_WS_CULL_KEEP_RESULT] = slot(psx_ws_cull_keep_result);
    s[OVERLAY_CB_WS_ASPECT_CONE_RESULT] = slot(psx_ws_aspect_cone_result);
    s[OVERLAY_CB_WS_ANGLE_WIDEN] = slot(psx_ws_angle_widen);
    s[OVERLAY_CB_GAME_TEXT_NATIVE_OK] = slot(psx_game_text_native_ok);
    s[OVERLAY_CB_PGXP_HOOKS] = slot(&pgxp_hooks_table);
    s[OVERLAY_CB_WS_SCREEN_X_BOUND] = slot(psx_ws_screen_x_bound);
    s[OVERLAY_CB_MOD_FUNCTION_ENTRY] = slot(psx_mod_function_entry);
    s[OVERLAY_CB_LAST_STORE_PC] = slot(&g_debug_last_store_pc);
    s[OVERLAY_CB_WS_MASKED_REJECT] = slot(psx_ws_masked_reject);
    s[OVERLAY_CB_WS_NCLIP_BRANCH] = slot(psx_ws_nclip_branch);
    s[OVERLAY_CB_WS_CULL_SCALE] = slot(psx_ws_cull_scale);
    s[OVERLAY_CB_GTE_NCLIP_EXACT_SIGN] = slot(gte_nclip_exact_sign);
    s[OVERLAY_CB_MOD_INSTRUCTION] = slot(psx_mod_instruction);
    s[OVERLAY_CB_NATIVE_CALL] = slot(overlay_native_call);
    return &s_callbacks;
}

}  // extern "C"
