// The rollback engine and admission scheduler without the netplay library:
// the fixed answers of a single-player run.
#include "savestate/rollback.h"

#include <cstring>

#include "runtime/cpu_state.h"

extern "C" {

// Supplies constant answers for each rollback and scheduler query and empty bodies for each
// notification, so callers link and run without special cases. Only the present-digest copy
// touches caller data beyond an optional text pointer. Nothing is remembered between calls, so no
// notification changes what a later query answers, and no call order is needed.
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src)
{
    // With a null source the destination keeps its old contents, so a caller cannot take it as
    // freshly filled.
    if (!dst || !src) return;
    // The two records must not overlap, as memcpy requires. The copy is bytewise, so any padding
    // in the record comes along too.
    std::memcpy(dst, src, sizeof(CPUState));
    // Must follow the copy, which would otherwise bring the source's pc back. Records equal except
    // for pc 0x80010000 and 0x80010004 end up with identical bytes; the source keeps its pc.
    dst->pc = 0;
}

int np_sched_real_delay_enabled(void) { return 1; }
// No offset is added although the delay query above answers 1: frame 120 gives 120, and 0xFFFFFFFF
// cannot wrap.
uint32_t np_sched_wire_for_sim(uint32_t frame) { return frame; }

int np_sched_on_remote_miss(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char** out_text)
{
    // The text is a string literal: it stays valid for the whole run and must not be freed or
    // modified.
    if (out_text) *out_text = "stub";
    return 1;
}

const char* np_sched_admit_stall_tag(void) { return ""; }

uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }
// Neither pointer is dereferenced, so null is accepted for both.
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
int psx_netplay_rb_top_level_resume_active(void) { return 0; }
int psx_netplay_rb_begin_rewind(void) { return 0; }
int psx_netplay_rb_tip_extend(void) { return 0; }
int psx_netplay_rb_rewind_suppressed(void) { return 0; }
int psx_netplay_rb_fmv_defer_rewind(void) { return 0; }
int psx_netplay_rb_fmv_media_active(void) { return 0; }
int psx_netplay_rb_lockstep_no_invent(void) { return 0; }
int psx_netplay_rb_fmv_settle_active(void) { return 0; }
int psx_netplay_rb_fmv_desync_hold(void) { return 0; }
int psx_netplay_rb_post_fmv_heal_eligible(void) { return 0; }
int psx_netplay_rb_fmv_episode_unsafe(void) { return 0; }
int psx_netplay_rb_media_kf_probe_match(void) { return 0; }
int psx_netplay_rb_media_kf_on_ready(void) { return 0; }
int psx_netplay_rb_media_kf_busy(void) { return 0; }
int psx_netplay_rb_take_promote_sweep(void) { return 0; }
int psx_netplay_rb_fmv_unlock_grace_active(void) { return 0; }
int psx_netplay_rb_boot_dig0_gate(void) { return 0; }
uint64_t psx_netplay_rb_boot_dig0_mismatch_since_ms(void) { return 0; }
int psx_netplay_rb_active(void) { return 0; }
int psx_netplay_rb_is_resimulating(void) { return 0; }
int psx_netplay_rb_tip_holding(void) { return 0; }
uint32_t psx_netplay_rb_episode_target(void) { return 0; }
int psx_netplay_rb_tip_hold_invent_slack(void) { return 0; }
int psx_netplay_rb_tip_hold_rereplay_pending(void) { return 0; }
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void) { return 0; }
int psx_netplay_rb_tip_runway(void) { return 0; }
int psx_netplay_rb_ignore_peer_frame_commit(void) { return 0; }
int psx_netplay_rb_abort_resim_core_mismatch(void) { return 0; }
int psx_netplay_rb_load_pending(void) { return 0; }
int psx_netplay_rb_baseline_fork_cap(void) { return 0; }
// The answer never changes, so a loop waiting here for a non-zero result would not end.
int psx_netplay_rb_try_admit(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_frontier(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
uint32_t psx_netplay_rb_episode_count(void) { return 0; }
// Nothing is consumed by taking: repeated calls give 0, in step with the running total below.
uint32_t psx_netplay_rb_take_replay_ticks(void) { return 0; }
uint64_t psx_netplay_rb_replay_ticks_total(void) { return 0; }
int psx_netplay_rb_phase(void) { return 0; }
uint32_t psx_netplay_rb_snap_count(void) { return 0; }
uint32_t psx_netplay_rb_rtt_estimate_ms(void) { return 0; }
int np_sched_pre_admit(void) { return 0; }

void psx_netplay_rb_bind(void) {}
void psx_netplay_rb_start(void) {}
void psx_netplay_rb_shutdown(void) {}
void psx_netplay_rb_cold_reset(void) {}
void psx_netplay_rb_poll(void) {}
void psx_netplay_rb_flush_resume(void) {}
// No snapshot follows from a request; the snapshot count stays 0.
void psx_netplay_rb_request_snap(void) {}
void psx_netplay_rb_clear_fmv_desync_hold(void) {}
void psx_netplay_rb_request_post_fmv_heal_kf(void) {}
void psx_netplay_rb_poll_replay_stall(void) {}
void psx_netplay_rb_pump(void) {}
void psx_netplay_rb_boot_dig0_note_local(void) {}
void psx_netplay_rb_boot_dig0_note_peer(void) {}
void psx_netplay_rb_tip_hold_block_quiet(void) {}
void psx_netplay_rb_finish_frame(void) {}
void psx_netplay_rb_ownership_step(void) {}
void np_sched_bind(void) {}
void np_sched_reset_session(void) {}
void np_sched_sync_delay_from_session(void) {}
void np_sched_note_remote_hit(void) {}
void np_sched_post_admit(void) {}
// Setting a stall leaves the stall tag unchanged, so the clear below has nothing to undo.
void np_sched_set_admit_stall(void) {}
void np_sched_clear_admit_stall(void) {}
void np_sched_note_mispredict(void) {}
void np_sched_note_episode_boundary(void) {}
void psx_netplay_timesync_on_episode_boundary(void) {}
void np_sched_arm_absurd_invent_catchup(void) {}

}  // extern "C"
