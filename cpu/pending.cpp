// Placeholders for the parts of this subsystem that are not built yet: the
// interpreter's diagnostics probes and segment-miss recorder, the
// precise-geometry shadows and the GTE enhancement settings. Each entry is
// replaced by the module that implements it.
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/gte_enhance.h"
#include "cpu/render_pose.h"
#include "cpu/interp_probes.h"
#include "cpu/precise_geometry.h"
#include "cpu/pgxp.h"

extern "C" {

int32_t g_pgxp_active = 0;
void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}
void* pgxp_hooks_table[5] = {reinterpret_cast<void*>(psx_pgxp_load), reinterpret_cast<void*>(psx_pgxp_store),
                             reinterpret_cast<void*>(psx_pgxp_alu), reinterpret_cast<void*>(psx_pgxp_muldiv),
                             reinterpret_cast<void*>(psx_pgxp_cop2)};
int gte_nclip_exact_sign(int32_t mac0, uint32_t) { return (mac0 > 0) - (mac0 < 0); }
void dirty_ram_xprobe_call_note(CPUState*, uint32_t, uint32_t, int) {}

void psx_segment_miss_record_kind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t psx_segment_miss_note(uint32_t, int (*)(uint32_t), uint32_t, uint32_t, uint32_t) { return 0; }
int32_t g_psx_site_counters_armed = 0;  // no counter is ever armed
int32_t g_callret_watch_armed = 0;      // nor the watch
void psx_site_counter_note_dispatch(uint32_t) {}
void psx_site_counter_note_interp_call(uint32_t) {}
uint32_t callret_begin(CPUState*, uint32_t, uint32_t) { return kCallretUnwatched; }
void callret_end(uint32_t, CPUState*, int) {}
void xprobe_ifreeze_note(uint32_t) {}

int gte_geometry_correction_enabled(void) { return 0; }
int gte_precision_load_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
int pgxp_projection_tracking(void) { return 0; }
int pgxp_get_precise_vertex(uint32_t, uint32_t, int, int, int32_t*, int32_t*, uint16_t*)
{
    return 0;
}
int pgxp_probe_precise_vertex(uint32_t, uint32_t, int, int) { return 0; }
int pgxp_load_projection(uint32_t, uint32_t, float*) { return 0; }
void pgxp_note_triangle(int) {}
void pgxp_note_triangle_detail(const PgxpTriangleDetail*) {}
void pgxp_note_rect_bypass(int) {}
void pgxp_set_enabled(int) {}
void pgxp_mod_request(int, int, int) {}

}

// Precise-geometry shadows and GTE enhancement settings: the faithful
// defaults (no effect).
extern "C" {

void pgxp_gte_push_sxy(int32_t, int32_t, uint32_t, uint32_t) {}
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_gte_op_end(uint32_t) {}
void pgxp_gte_mvmva(const PGXPMvmvaRecord*) {}
void pgxp_invalidate_all(void) {}

void gte_precision_timeline_invalidate(void) {}
void gte_precision_store_word(uint32_t, uint8_t) {}

// No render pose: passes draw with the game's own camera; there are no
// precision side tables to checkpoint.
void gte_render_pose_set(const RenderPose*) {}
void gte_render_pose_get(RenderPose* pose) { *pose = RenderPose{}; }
void gte_render_view_set(const int32_t*) {}
void gte_render_view_get(int32_t* view) { view[0] = view[1] = view[2] = 0; }
void gte_precision_checkpoint_begin(void) {}
void gte_precision_checkpoint_rollback(void) {}

}

namespace Quarrin::GTE {

uint32_t g_gte_projection_enhanced = 0;
bool gte_replay_sandbox_active() { return false; }
const GTEViewTransform* gte_view_transform() { return nullptr; }
uint32_t gte_projection_distance(uint16_t h) { return h; }
int64_t gte_horizontal_factor(int64_t p, uint16_t) { return p; }
void gte_dome_probe_note(uint16_t) {}
bool gte_pose_projection(const GTEState&, uint32_t, int64_t*, int64_t*) { return false; }
void gte_geometry_record(uint32_t, int64_t, int64_t) {}
int64_t gte_nclip_adjust(const GTEState&, int64_t mac0) { return mac0; }

}  // namespace Quarrin::GTE

// --- GTE session settings: no enhancement is built, so every decision is "off" ---
#include "cpu/gte_session.h"
extern "C" {
void gte_set_display_aspect(int, int) {}
void gte_set_fov_scale(int, int) {}
void gte_ws_configure_dome_sites(const uint32_t*, int) {}
double psx_projection_scale_load_config(const char*) { return 1.0; }
PsxPgxpDecision psx_pgxp_session_arm(const PsxPgxpVideoSettings*, const PsxPgxpOverride*) { return PsxPgxpDecision{}; }
void psx_pgxp_session_reset(void) {}
}
