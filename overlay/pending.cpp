// Placeholders for the native-overlay services until they are built.
#include <cstdio>

#include "overlay/data_shard.h"

extern "C" {

// The data-shard store only knows its folder so far.
static char s_ds_root[512];
void ds_init(const char* cache_root)
{
    std::snprintf(s_ds_root, sizeof s_ds_root, "%s", cache_root ? cache_root : "");
}
int32_t g_ds_recording = 0;
void ds_note_read(uint32_t, uint32_t) {}
void ds_note_write(uint32_t, uint32_t) {}
void ds_note_dma_write(uint32_t, uint32_t) {}
void ds_note_thread_switch(void) {}

}

#include "overlay/loader_internal.h"
#include "runtime/interrupts.h"

extern "C" {

int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }
int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }
uint32_t overlay_loader_get_inprogress(void) { return 0; }
uint32_t psx_overlay_resident_crc_at(uint32_t, uint8_t* ok)
{
    if (ok) *ok = 0;
    return 0;
}
int overlay_fp_enabled(void) { return 0; }
void overlay_regs_snap(OverlayRegsSnap*, const CPUState*) {}
void overlay_fp_log(uint32_t, const OverlayRegsSnap*, const CPUState*, int) {}

void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_shadow_mmio_watch = 0;
void overlay_loader_note_code_write(void) {}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}
void overlay_autocapture_tick(void) {}
const PsxCodeProvider* code_provider_active(void) { return nullptr; }
void overlay_loader_resync_validation_after_restore(void) {}
int32_t g_call_unit_depth = 0;
void overlay_loader_shadow_escape_fixup(uint64_t) {}
int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }
void overlay_loader_shadow_scheduler_escape_fixup(void) {}

// Switches and interrupt policy: no switch exists yet, so every interrupt
// check from native code goes through and loading is never frozen.
void overlay_ci_wrapper(CPUState* ctx) { psx_check_interrupts(ctx); }
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc) { psx_block_exit_check(ctx, resume_pc); }
void psx_native_bad_entry(CPUState*, uint32_t, uint32_t) {}
static int s_load_freeze = 0;
void overlay_loader_set_load_freeze(int on) { s_load_freeze = on ? 1 : 0; }
int overlay_loader_load_frozen(void) { return s_load_freeze; }
int overlay_loader_registered_count(void) { return overlay_loader_valid_count(); }
// The miss cache and the checked regions are the dispatcher's (not built yet).
void overlay_loader_clear_lazy_miss(void)
{
    ovl::lazy_epoch_advance();
    ovl::checked_regions_clear();
}

}

// The dispatcher's miss cache and checked regions: nothing to forget yet.
namespace ovl {
void lazy_epoch_advance(void) {}
void checked_regions_clear(void) {}
void read_settings(void) {}
}  // namespace ovl

#include "overlay/overlay_capture.h"

extern "C" {

void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}

}

// --- shutdown: nothing was started, so nothing waits ---
#include "overlay/overlay_shutdown.h"
extern "C" {
void autocompile_shutdown(void) {}
void overlay_autocapture_shutdown(void) {}
void overlay_capture_wait_pending(void) {}
void overlay_capture_write_json(void) {}
}
