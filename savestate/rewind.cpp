// Rewind: settings, the capture cadence, captures and loads at safe points,
// the thumbnail table, the overlay's keys and its slide.
#include "savestate/rewind.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "devices/mdec/mdec.h"
#include "frontend/frontend_services.h"
#include "frontend/netplay.h"
#include "gpu/gpu.h"
#include "mods/guest_calls.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/exception.h"
#include "runtime/interrupts.h"
#include "runtime/scheduler.h"
#include "savestate/boot_state.h"
#include "savestate/host_osd.h"
#include "savestate/savestate.h"
#include "savestate/snapshot_ring.h"

namespace {

constexpr uint32_t kThumbPixels = REWIND_THUMB_W * REWIND_THUMB_H;
constexpr size_t kFirstImageBytes = 0xC00000;  // before the first capture says how big one is

// One thumbnail table entry: the tick, then the picture.
struct Thumb {
    uint32_t tick;
    uint32_t pixels[kThumbPixels];
};
static_assert(sizeof(Thumb) == 49156, "a thumbnail entry is a tick and 128 x 96 pixels");

// --- Settings ---
int32_t s_enabled_pref = -1;   // the configuration's wish; -1 not given
int32_t s_enabled = -1;        // resolved on first use; -1 not yet
int32_t s_depth_pref = -1;
uint32_t s_depth = 50;
int32_t s_interval_pref = -1;
uint32_t s_interval = 15;
uint32_t s_fmv_interval = 4;
int32_t s_last_capture_frame = -1;

// --- Run state ---
bool s_configured = false;
uint32_t s_bios = 0, s_entry = 0;
SnapshotRing* s_ring = nullptr;
// The thumbnail table, kept as a circle of `s_capacity` entries: logical
// index i (0 the oldest) lives at (s_head + i) % s_capacity, so that dropping
// the oldest moves nothing.
Thumb* s_thumbs = nullptr;
uint32_t* s_ticks = nullptr;
uint32_t s_capacity = 0;  // the depth the storage was made for
uint32_t s_head = 0;
uint32_t s_count = 0;
uint32_t s_frame = 0;  // the tick of the next capture
bool s_capture_due = false;
bool s_load_pending = false;
uint32_t s_load_tick = 0;
int32_t s_sel = 0;
bool s_open = false;
float s_slide = 0;
int32_t s_anim_dir = 0;  // 1 sliding in, -1 sliding out
uint32_t s_anim_t0 = 0;  // 0: not started
int32_t s_left_was = 0, s_right_was = 0, s_acc_was = 0, s_can_was = 0;
int32_t s_rep_dir = 0;
uint32_t s_rep_next = 0;
bool s_panel_dirty = false;  // true while the strip's image is up to date
size_t s_image_bytes = 0;    // the last capture's size: the next one's buffer
bool s_fail_alloc = false;

// --- Settings ---

int snap(int v, const int* allowed, int n)
{
    int best = allowed[0];
    for (int i = 1; i < n; i++) {
        const long d = std::labs((long)v - allowed[i]), bd = std::labs((long)v - best);
        if (d < bd) best = allowed[i];  // on a tie the smaller, met first, stays
    }
    return best;
}
constexpr int kDepths[] = {50, 100, 150, 200};
constexpr int kIntervals[] = {1, 4, 8, 12, 15};
int snap_depth(int v) { return snap(v, kDepths, 4); }
int snap_interval(int v) { return snap(v, kIntervals, 5); }

// The variable's text when set and non-empty, else null.
const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

long env_int(const char* text) { return std::strtol(text, nullptr, 10); }

bool rewind_wanted()
{
    if (s_enabled == -1) {
        if (const char* on = env_text("PSX_REWIND")) s_enabled = on[0] != '0' ? 1 : 0;
        else s_enabled = s_enabled_pref == 1 ? 1 : 0;

        long interval = s_interval_pref > 0 ? s_interval_pref : 15;
        if (const char* t = env_text("PSX_REWIND_INTERVAL")) {
            interval = env_int(t);
            if (interval == 0) interval = 1;
            if (interval > 60 || interval < 0) interval = 60;
        }
        s_interval = (uint32_t)snap_interval((int)interval);

        s_fmv_interval = 4;
        if (const char* t = env_text("PSX_REWIND_FMV_INTERVAL")) {
            long fmv = env_int(t);
            if (fmv == 0) fmv = 1;
            if (fmv > 16 || fmv < 0) fmv = 16;
            s_fmv_interval = (uint32_t)fmv;
        }

        long depth = s_depth_pref > 0 ? s_depth_pref : 50;
        if (const char* t = env_text("PSX_REWIND_DEPTH")) {
            depth = env_int(t);
            if (depth >= 0 && depth <= 4) depth = 4;
            if (depth > 200 || depth < 0) depth = 200;
        }
        s_depth = (uint32_t)snap_depth((int)depth);
    }
    return s_enabled == 1;
}

bool rewind_enabled() { return rewind_wanted() && s_configured && s_ring; }

// --- Storage ---

uint32_t phys(uint32_t logical) { return (s_head + logical) % s_capacity; }

void free_storage()
{
    rbe_snap_ring_destroy(s_ring);
    s_ring = nullptr;
    std::free(s_thumbs);
    s_thumbs = nullptr;
    std::free(s_ticks);
    s_ticks = nullptr;
}

void clear_run_state()
{
    s_configured = false;
    s_bios = s_entry = 0;
    s_capacity = s_head = s_count = 0;
    s_frame = 0;
    s_last_capture_frame = -1;
    s_capture_due = s_load_pending = false;
    s_load_tick = 0;
    s_sel = 0;
    s_open = false;
    s_slide = 0;
    s_anim_dir = 0;
    s_anim_t0 = 0;
    s_left_was = s_right_was = s_acc_was = s_can_was = 0;
    s_rep_dir = 0;
    s_rep_next = 0;
    s_panel_dirty = false;
    s_image_bytes = 0;
}

// The table and the ring hold the same ticks, oldest first.
[[maybe_unused]] bool table_matches_ring()
{
    if (rbe_snap_ring_count(s_ring) != s_count) return false;
    for (uint32_t i = 0; i < s_count; i++) {
        const uint32_t t = s_ticks[phys(i)];
        if (s_thumbs[phys(i)].tick != t || !rbe_snap_ring_has(s_ring, t)) return false;
        if (i > 0 && !(s_ticks[phys(i - 1)] < t)) return false;
    }
    return true;
}

void redraw() { s_panel_dirty = false; }

// --- Overlay ---

void close_overlay()
{
    s_open = false;
    s_anim_dir = -1;
    s_anim_t0 = 0;
}

void clamp_selection()
{
    if (s_count == 0) s_sel = 0;
    else if (s_sel < 0) s_sel = 0;
    else if (s_sel > (int32_t)s_count - 1) s_sel = (int32_t)s_count - 1;
}

void step(int delta)
{
    if (s_count == 0) return;
    s_sel += delta;
    clamp_selection();
    redraw();
}

bool queue_load()
{
    if (!s_open || s_count == 0) return false;
    clamp_selection();
    s_load_tick = s_ticks[phys((uint32_t)s_sel)];
    s_load_pending = true;
    close_overlay();
    return true;
}

// --- Safe-point work ---

// A raw image of the machine resuming at `pc`, in a buffer of its own size.
bool make_image(const CPUState* ctx, uint32_t pc, uint8_t** out, size_t* out_len)
{
    CPUState copy = *ctx;
    copy.pc = pc;
    StateWriter w{};
    w.raw = 1;
    // Images keep their size from one capture to the next: write into a
    // buffer of the last one's size, so the ring holds images, not the 12 MiB
    // a first guess needs.
    w.capacity = s_image_bytes ? s_image_bytes : kFirstImageBytes;
    w.data = static_cast<uint8_t*>(std::malloc(w.capacity));
    if (!w.data) return false;
    if (!boot_state_save_to(&w, &copy, s_bios, s_entry)) {
        std::free(w.data);
        return false;
    }
    if (w.size < w.capacity)
        if (uint8_t* fit = static_cast<uint8_t*>(std::realloc(w.data, w.size))) w.data = fit;
    s_image_bytes = w.size;
    *out = w.data;
    *out_len = w.size;
    return true;
}

void capture(CPUState* ctx, uint32_t hint)
{
    const uint32_t tick = s_frame;
    const uint32_t pc = savestate_pick_resume_pc(ctx, hint);
    if (!pc || !psx_irq_resume_context_snapshot_safe_at(pc)) return;  // still due
    uint8_t* image = nullptr;
    size_t length = 0;
    if (!make_image(ctx, pc, &image, &length)) return;
    // The ring refuses a non-null image only when it found no entry, and
    // has freed it then: the image is not ours to free any more.
    if (!rbe_snap_ring_store(s_ring, tick, image, length)) return;

    uint32_t at = s_count;
    for (uint32_t i = 0; i < s_count; i++)
        if (s_ticks[phys(i)] == tick) at = i;
    if (at == s_count) {
        if (s_count == s_capacity) {
            // The ring has dropped its oldest for this one; so does the table.
            s_head = (s_head + 1) % s_capacity;
            s_count--;
        }
        at = s_count++;
        s_sel = (int32_t)at;
    }
    Thumb& t = s_thumbs[phys(at)];
    t.tick = tick;
    s_ticks[phys(at)] = tick;
    savestate_sample_display(t.pixels, 0);

    redraw();
    s_last_capture_frame = (int32_t)s_frame;
    s_capture_due = false;
    assert(table_matches_ring());
}

void restore(CPUState* ctx, const uint8_t* copy, size_t copy_len)
{
    const int back = copy && boot_state_load_buffer(copy, copy_len, s_bios, s_entry, ctx);
    std::fprintf(stderr, back ? "quarrin: rewind load was partly applied — restored the state from before the load\n"
                              : "quarrin: rewind load was partly applied and the state from before the load could "
                                "not be restored\n");
}

// No object with a destructor lives here: a good load leaves through the
// scheduler's jump buffer.
void load(CPUState* ctx)
{
    s_load_pending = false;
    s_open = false;
    s_anim_dir = -1;
    if (!ctx) return;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "quarrin: rewind load needs HLE scheduler\n");
        return;
    }
    const uint32_t tick = s_load_tick;
    uint64_t size = 0;
    const uint8_t* image = rbe_snap_ring_peek(s_ring, tick, &size);
    if (!image) return;
    // Where the snapshot resumes is checked before anything changes: a load
    // that cannot resume must leave the guest where it is, as it was.
    uint32_t pc = 0;
    if (!boot_state_image_pc(image, (size_t)size, &pc) || !savestate_resume_pc_usable(pc)) {
        std::fprintf(stderr, "quarrin: rewind load of tick %u refused — resume pc=0x%08X (null/undispatchable)\n", tick,
                     pc);
        return;
    }
    // The machine as it is, should a device refuse part-way.
    uint8_t* before = nullptr;
    size_t before_len = 0;
    boot_state_save_buffer_raw(ctx, s_bios, s_entry, &before, &before_len);
    int partly = 0;
    const int ok = boot_state_load_buffer_ex(image, (size_t)size, s_bios, s_entry, ctx, &partly);
    if (!ok || ctx->pc != pc) {
        if (partly || ok) restore(ctx, before, before_len);
        std::fprintf(stderr, "quarrin: rewind load of tick %u failed\n", tick);
        std::free(before);
        return;
    }
    std::free(before);

    rbe_snap_ring_drop_after(s_ring, tick);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_count; i++) {
        const uint32_t from = phys(i);
        if (s_ticks[from] > tick) continue;
        const uint32_t to = phys(kept++);
        if (to != from) {
            s_ticks[to] = s_ticks[from];
            std::memcpy(&s_thumbs[to], &s_thumbs[from], sizeof(Thumb));
        }
    }
    s_count = kept;
    if (s_sel >= (int32_t)s_count) s_sel = s_count ? (int32_t)s_count - 1 : 0;
    redraw();
    s_frame = tick;
    s_last_capture_frame = (int32_t)tick;
    assert(table_matches_ring());

    psx_cycles_resync_after_restore(ctx);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    psx_frontend_on_savestate_loaded();
    host_osd_push("Rewind loaded", 1200);
    psx_scheduler_resume_at(pc);
}

}  // namespace

extern "C" {

// --- Configuration ---

void psx_rewind_set_enabled(int on)
{
    s_enabled_pref = on ? 1 : 0;
    if (!env_text("PSX_REWIND") && s_enabled != -1) s_enabled = s_enabled_pref;
}

int psx_rewind_set_depth(int depth)
{
    const int v = snap_depth(depth);
    s_depth_pref = v;
    if (s_enabled != -1) s_depth = (uint32_t)v;
    return v;
}

int psx_rewind_set_interval(int frames)
{
    const int v = snap_interval(frames);
    s_interval_pref = v;
    if (s_enabled != -1) s_interval = (uint32_t)v;
    return v;
}

int psx_rewind_configure(uint32_t bios_checksum, uint32_t game_entry_pc)
{
    if (!rewind_wanted()) return 0;
    free_storage();
    clear_run_state();
    s_bios = bios_checksum;
    s_entry = game_entry_pc;
    const bool fail = s_fail_alloc;
    s_fail_alloc = false;
    if (!fail) {
        s_ring = rbe_snap_ring_create(s_depth);
        s_thumbs = static_cast<Thumb*>(std::calloc(s_depth, sizeof(Thumb)));
        s_ticks = static_cast<uint32_t*>(std::calloc(s_depth, sizeof(uint32_t)));
    }
    if (!s_ring || !s_thumbs || !s_ticks) {
        free_storage();
        std::fprintf(stderr, "quarrin: rewind alloc failed — disabled\n");
        s_enabled = 0;
        return 0;
    }
    s_capacity = s_depth;
    s_configured = true;
    std::fprintf(stderr, "quarrin: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) — F8 / View / L3\n", s_interval,
                 s_fmv_interval, s_depth, s_depth * s_interval / 60.0);
    return 1;
}

void psx_rewind_shutdown(void)
{
    free_storage();
    clear_run_state();
}

// --- Queries ---

int psx_rewind_enabled(void) { return rewind_enabled() ? 1 : 0; }
int psx_rewind_is_open(void) { return s_open ? 1 : 0; }
int psx_rewind_needs_present(void) { return s_anim_dir != 0 || s_slide > 0.01f || s_open ? 1 : 0; }
float psx_rewind_slide(void) { return s_slide; }

// --- Per frame and input ---

void psx_rewind_note_frame(void)
{
    if (!rewind_enabled() || s_open || psx_netplay_active()) return;
    s_frame++;
    const bool movie = gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active();
    const uint32_t interval = movie && s_fmv_interval < s_interval ? s_fmv_interval : s_interval;
    if (s_last_capture_frame < 0 || (int64_t)s_frame - s_last_capture_frame >= (int64_t)interval) s_capture_due = true;
}

int psx_rewind_toggle(void)
{
    if (!rewind_enabled()) {
        host_osd_push("Rewind is off — enable it in Settings", 1800);
        return 0;
    }
    if (psx_netplay_active()) {
        host_osd_push("Rewind off during netplay", 1500);
        return 0;
    }
    if (s_open) {
        close_overlay();
        return 1;
    }
    s_open = true;
    s_anim_dir = 1;
    s_anim_t0 = 0;
    // Keys already held as the overlay opens do not act.
    s_left_was = s_right_was = s_acc_was = s_can_was = 1;
    s_rep_dir = 0;
    if (s_count) s_sel = (int32_t)s_count - 1;
    redraw();
    host_osd_push(s_count ? "Rewind" : "Rewind (no snaps yet)", 1200);
    return 1;
}

void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now)
{
    if (!s_open) return;
    const bool l = left != 0, r = right != 0, a = accept != 0, c = cancel != 0;
    const bool l_edge = l && !s_left_was, r_edge = r && !s_right_was;
    const bool a_edge = a && !s_acc_was, c_edge = c && !s_can_was;
    s_left_was = l;
    s_right_was = r;
    s_acc_was = a;
    s_can_was = c;
    if (c_edge) {
        close_overlay();
    } else if (a_edge) {
        queue_load();
    } else if (l_edge || r_edge) {
        const int dir = l_edge ? -1 : 1;
        step(dir);
        s_rep_dir = dir;
        s_rep_next = now + REWIND_REPEAT_FIRST_MS;
    } else if (l || r) {
        const int dir = l ? -1 : 1;
        if (dir == s_rep_dir && (int32_t)(now - s_rep_next) >= 0) {
            step(dir);
            s_rep_next = now + REWIND_REPEAT_MS;
        }
    } else {
        s_rep_dir = 0;
    }
}

void psx_rewind_move(int delta)
{
    if (delta && s_open) step(delta);
}

int psx_rewind_accept(void) { return queue_load() ? 1 : 0; }

int psx_rewind_cancel(void)
{
    if (!s_open) return 0;
    close_overlay();
    return 1;
}

void psx_rewind_present_tick(uint32_t now)
{
    if (s_anim_dir == 0) return;
    if (s_anim_t0 == 0) s_anim_t0 = now ? now : 1;
    // Signed: a clock read of 0 on the first tick starts at 1, one behind it.
    const int64_t elapsed = (int64_t)now - (int64_t)s_anim_t0;
    double t = elapsed <= 0 ? 0.0 : (double)elapsed / (double)REWIND_SLIDE_MS;
    if (t > 1) t = 1;
    const double eased = 1 - (1 - t) * (1 - t);
    s_slide = (float)(s_anim_dir > 0 ? eased : 1 - eased);
    if ((s_anim_dir > 0 && s_slide >= 0.999f) || (s_anim_dir < 0 && s_slide <= 0.001f)) {
        s_slide = s_anim_dir > 0 ? 1.0f : 0.0f;
        s_anim_dir = 0;
        s_anim_t0 = 0;
    }
}

// --- Safe point ---

void psx_rewind_poll(CPUState* ctx, uint32_t pc)
{
    if (!rewind_enabled()) return;
    if (s_load_pending) {
        // A plug-in's function-entry handler is a host call into guest code:
        // the load waits until it has returned.
        if (!psx_mod_function_entry_active()) load(ctx);
        return;
    }
    if (s_capture_due && !s_open && !psx_netplay_active() && ctx) capture(ctx, pc);
}

// --- The overlay's view ---

uint32_t psx_rewind_count(void) { return s_count; }
int psx_rewind_selection(void) { return s_sel; }
uint32_t psx_rewind_tick_at(uint32_t index) { return index < s_count ? s_ticks[phys(index)] : 0; }
const uint32_t* psx_rewind_thumb_at(uint32_t index) { return index < s_count ? s_thumbs[phys(index)].pixels : nullptr; }
int psx_rewind_panel_current(void) { return s_panel_dirty ? 1 : 0; }
void psx_rewind_set_panel_current(int current) { s_panel_dirty = current != 0; }

void psx_rewind_set_slide_for_test(float slide)
{
    s_slide = slide;
    s_anim_dir = 0;
    s_anim_t0 = 0;
}

// --- Tests ---

const uint8_t* psx_rewind_image_at(uint32_t index, uint64_t* size)
{
    if (size) *size = 0;
    return index < s_count ? rbe_snap_ring_peek(s_ring, s_ticks[phys(index)], size) : nullptr;
}

uint32_t psx_rewind_frame(void) { return s_frame; }
int psx_rewind_capture_due(void) { return s_capture_due ? 1 : 0; }
int psx_rewind_load_pending(void) { return s_load_pending ? 1 : 0; }
void psx_rewind_fail_alloc_for_test(void) { s_fail_alloc = true; }

void psx_rewind_reset_for_test(void)
{
    psx_rewind_shutdown();
    s_enabled_pref = s_enabled = s_depth_pref = s_interval_pref = -1;
    s_depth = 50;
    s_interval = 15;
    s_fmv_interval = 4;
    s_fail_alloc = false;
}

}  // extern "C"
