// The netplay rollback engine (psx_netplay_rb_*) and admission scheduler
// (np_sched_*) as the front end, the guest core and the GPU consult them. The
// netplay library is not part of this build: every query answers "inactive"
// and every notification is accepted and ignored, which is exactly what a
// plain single-player run needs. No locks, no state.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// --- Queries with an answer other than 0 ---
// Copies the whole source record into the destination and clears the copy's
// pc (nothing when either is null): the record a present digest is taken of.
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);
int np_sched_real_delay_enabled(void);            // 1
uint32_t np_sched_wire_for_sim(uint32_t frame);   // the same frame
// Sets *out_text (when given) to "stub"; 1.
int np_sched_on_remote_miss(uint32_t frame, uint32_t peer, uint32_t predicted, uint32_t actual, uint32_t flags,
                            const char** out_text);
const char* np_sched_admit_stall_tag(void);       // ""

// --- Queries answering 0 (no, none, not active) ---
// The callers of this build: the savestate and rewind polls and the GPU read
// the sticky pc (a 0 candidate is skipped); the scheduler asks for a null-pc
// recovery (0: none; *pc untouched); the host frame and presenter read the
// activity, hold and replay queries (0: present normally, no replay ticks).
uint32_t psx_netplay_rb_sticky_bb_pc(void);
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* pc);
int psx_netplay_rb_top_level_resume_active(void);
int psx_netplay_rb_begin_rewind(void);
int psx_netplay_rb_tip_extend(void);
int psx_netplay_rb_rewind_suppressed(void);
int psx_netplay_rb_fmv_defer_rewind(void);
int psx_netplay_rb_fmv_media_active(void);
int psx_netplay_rb_lockstep_no_invent(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_desync_hold(void);
int psx_netplay_rb_post_fmv_heal_eligible(void);
int psx_netplay_rb_fmv_episode_unsafe(void);
int psx_netplay_rb_media_kf_probe_match(void);
int psx_netplay_rb_media_kf_on_ready(void);
int psx_netplay_rb_media_kf_busy(void);
int psx_netplay_rb_take_promote_sweep(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_boot_dig0_gate(void);
uint64_t psx_netplay_rb_boot_dig0_mismatch_since_ms(void);
int psx_netplay_rb_active(void);
int psx_netplay_rb_is_resimulating(void);
int psx_netplay_rb_tip_holding(void);
uint32_t psx_netplay_rb_episode_target(void);
int psx_netplay_rb_tip_hold_invent_slack(void);
int psx_netplay_rb_tip_hold_rereplay_pending(void);
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void);
int psx_netplay_rb_tip_runway(void);
int psx_netplay_rb_ignore_peer_frame_commit(void);
int psx_netplay_rb_abort_resim_core_mismatch(void);
int psx_netplay_rb_load_pending(void);
int psx_netplay_rb_baseline_fork_cap(void);
int psx_netplay_rb_try_admit(void);
uint32_t psx_netplay_rb_confirmed_frontier(void);
uint32_t psx_netplay_rb_confirmed_remaining(void);
uint32_t psx_netplay_rb_episode_count(void);
uint32_t psx_netplay_rb_take_replay_ticks(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
int psx_netplay_rb_phase(void);
uint32_t psx_netplay_rb_snap_count(void);
uint32_t psx_netplay_rb_rtt_estimate_ms(void);
int np_sched_pre_admit(void);

// --- Notifications that do nothing ---
void psx_netplay_rb_bind(void);
void psx_netplay_rb_start(void);
void psx_netplay_rb_shutdown(void);
void psx_netplay_rb_cold_reset(void);
void psx_netplay_rb_poll(void);
void psx_netplay_rb_flush_resume(void);  // after every netplay admission attempt (the host frame)
void psx_netplay_rb_request_snap(void);
void psx_netplay_rb_clear_fmv_desync_hold(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
void psx_netplay_rb_poll_replay_stall(void);
void psx_netplay_rb_pump(void);
void psx_netplay_rb_boot_dig0_note_local(void);
void psx_netplay_rb_boot_dig0_note_peer(void);
void psx_netplay_rb_tip_hold_block_quiet(void);
void psx_netplay_rb_finish_frame(void);
void psx_netplay_rb_ownership_step(void);
void np_sched_bind(void);
void np_sched_reset_session(void);
void np_sched_sync_delay_from_session(void);
void np_sched_note_remote_hit(void);
void np_sched_post_admit(void);
void np_sched_set_admit_stall(void);
void np_sched_clear_admit_stall(void);
void np_sched_note_mispredict(void);
void np_sched_note_episode_boundary(void);
void psx_netplay_timesync_on_episode_boundary(void);
void np_sched_arm_absurd_invent_catchup(void);

}  // extern "C"
