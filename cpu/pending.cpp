// Placeholders for the parts of this subsystem that are not built yet: the
// interpreter's services, the precise-geometry shadows and the GTE
// enhancement settings. Each entry is replaced by the module that implements it.
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/gte_enhance.h"
#include "cpu/ls_shadow.h"
#include "cpu/exec_phase.h"
#include "cpu/precise_geometry.h"
#include "cpu/pgxp.h"
#include "cpu/precise_slice.h"

extern "C" {

int32_t g_pgxp_active = 0;
void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}

void psx_precise_slice_init_from_env(void) {}
int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int32_t) { return 0; }

int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;
uint32_t ls_read_hook(uint32_t, uint32_t, uint32_t value) { return value; }
void ls_write_hook(uint32_t, uint32_t, uint32_t) {}
void ls_shadow_record_unreplayable(void) {}
void ls_note_exception_entry(void) {}

int dirty_ram_dispatch(CPUState*, uint32_t, uint32_t) { return 0; }
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
int32_t g_dirty_interp_active = 0;
void psx_segment_miss_record_kind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_sentinel_reach_traps = 0;
uint32_t g_sentinel_reach_async = 0;
uint64_t g_async_rfe_fire_count = 0;
void dirty_ram_ld_delay_discard(void) {}
void dirty_ram_irq_ambient_resync_after_restore(void) {}
uint32_t g_dirty_ram_exec_page_bitmap[64];
uint32_t g_dirty_ram_exec_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_seg_bitmap[3][DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_overlay_region_floor = 0x98000;
uint32_t g_text_image_lo = 0x10000;

int g_exec_phase = 0;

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
