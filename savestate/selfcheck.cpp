// Determinism self-check: windows of snapshot, record and replays, the
// comparison of their digests, the reports and the masher.
#include "savestate/selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"
#include "devices/sio/pad_slots.h"
#include "devices/spu/spu.h"
#include "frontend/frontend_services.h"
#include "frontend/host_frame.h"
#include "frontend/netplay.h"
#include "gpu/gpu.h"
#include "overlay/overlay_loader.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dispatch.h"
#include "runtime/fntrace.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "runtime/video_timing.h"
#include "savestate/boot_state.h"
#include "savestate/digests.h"
#include "savestate/rollback.h"
#include "savestate/savestate.h"

namespace {

// Runs a record-and-replay state machine over file-level state. psx_selfcheck_finish_frame counts
// frames in s_boundary and moves the phases on, psx_selfcheck_poll fills s_blob at a usable safe
// point, and psx_selfcheck_flush_load reloads that blob and jumps back into the guest. Recorded
// input and digests go to s_rec; replay_frame feeds the rows back to the pads and keeps its
// comparison baseline in s_r1. Because a successful load leaves by a jump, what must outlive a
// pass is kept in these statics. A window ends in sc_report or sc_cancel, and both release the
// loader freeze. The numeric order of the phases matters, since the queries test ranges of it.
enum Phase : int32_t { OFF = 0, ARMED = 1, SNAPSHOT = 2, RECORD = 3, AWAIT_LOAD = 4, REPLAY = 5 };
// Indexes into SelfcheckFrame::digest. The values run from 0, so D_SIO0 is 11 and the five
// serial-port parts fill 11 to 15, exactly the 16 slots of SELFCHECK_DIGESTS. A new entry ahead of
// D_SIO0 shifts those parts and needs a larger array.
enum Digest {
    D_CPU,
    D_TIMING,
    D_TIMERS,
    D_RAM,
    D_DIRTY,
    D_CORE,
    D_AV,
    D_AUX,
    D_CD,
    D_SPAD,
    D_DMA,
    D_SIO0,  // registers, pads, card state, pacing, rest
};
constexpr uint32_t kFirstWindow = 900;
constexpr uint32_t kArmFrames = 10;  // a pending snapshot or load waits at most this long
constexpr uint32_t kStart = 8;       // the Start button
// The active-high button bits the masher picks from by index modulo 12. Start (8) is not among
// them; sc_mash_draw adds it separately at a lower rate.
constexpr uint16_t sc_mash_bits[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};

// --- Settings ---
uint32_t s_interval = 600, s_span = 32, s_prime = 1, s_mash_rate = 75, s_mash_seed = 12648430;
int s_fault = 0, s_mash = 0;

// --- Window state ---
int32_t s_phase = OFF;
// s_boundary counts finished host frames and is not rewound by a reload, so deadlines and the next
// window keep moving forward while the guest repeats the same span.
uint32_t s_boundary = 0, s_next_window = kFirstWindow, s_window_no = 0, s_arm_deadline = 0, s_snap_boundary = 0;
// Owned here and released with free_blob. It has to survive every pass of a window, since each
// pass reloads the same bytes.
uint8_t* s_blob = nullptr;
size_t s_blob_len = 0;
uint32_t s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
CPUState* s_cpu = nullptr;
uint32_t s_bios_checksum = 0, s_entry_pc = 0;
// s_load_after_present holds a pending reload back from the poll, so that psx_selfcheck_flush_load
// performs it. s_warming marks passes whose digests are not compared.
uint8_t s_load_after_present = 0, s_warming = 0;
// s_pass is the counted replay, 1 to 3, and is raised by the load that starts it; s_replay_idx is
// the next frame of that replay, from 0 to s_span.
uint32_t s_prime_left = 0, s_pass = 0, s_replay_idx = 0;
// The current frame's pad rows, gathered by psx_selfcheck_note_pad and copied into s_rec when the
// frame finishes.
SelfcheckPadRow s_staged[SELFCHECK_PADS];

// --- Tables ---
SelfcheckFrame s_rec[SELFCHECK_MAX_SPAN], s_r1[SELFCHECK_MAX_SPAN];
// Registers, cycles and pc beside each s_r1 frame. They serve only the printed details; the
// digests alone decide whether a frame matches. Pass 1 fills these tables and pass 2 overwrites
// them.
uint32_t s_r1_gpr[SELFCHECK_MAX_SPAN][32];
uint64_t s_r1_cyc[SELFCHECK_MAX_SPAN];
uint32_t s_r1_csv[SELFCHECK_MAX_SPAN], s_r1_pc[SELFCHECK_MAX_SPAN];
// Set by pass 1 right after its load. Passes 2 and 3 both compare with that one capture, unlike
// the per-frame tables, whose baseline moves on to pass 2.
bool s_post_load_r1_valid = false;
SelfcheckFrame s_post_load_r1;
uint32_t s_post_load_r1_gpr[33];  // the registers, then the pc
uint64_t s_post_load_r1_cyc = 0, s_post_load_r1_host_frame = 0;

// --- Results ---
uint32_t s_drift = 0, s_drift_first_idx = 0;
char s_drift_parts[128];
// Cold counts belong to pass 1 against pass 2, the mismatches below to pass 2 against pass 3. Each
// counts frames, not differing parts, and the first index means something only while its count is
// above 0.
uint32_t s_cold_mismatches = 0, s_cold_first_idx = 0;
uint32_t s_mismatches = 0, s_first_bad_idx = 0;
uint32_t s_windows_pass = 0, s_windows_fail = 0;

// --- Masher ---
uint16_t s_mash_word = 0xFFFF;
// Signed and wider than s_boundary, so that -1 equals no frame number and even frame 0 triggers a
// draw.
int64_t s_mash_latched_boundary = -1;
uint32_t s_mash_hold_left = 0, s_mash_edges = 0, s_mash_rng = 12648430;

// Relies on SNAPSHOT, RECORD, AWAIT_LOAD and REPLAY being consecutive values.
bool armed_window() { return s_phase >= SNAPSHOT && s_phase <= REPLAY; }

// Unsigned decimal; text that is not a number is 0, too many digits saturate.
uint32_t parse_u32(const char* v)
{
    // 64 bits leave room for one more digit on top of the largest accepted value, so the check
    // below sees the overflow before anything wraps.
    uint64_t n = 0;
    for (; v && *v >= '0' && *v <= '9'; ++v) {
        n = n * 10 + (uint64_t)(*v - '0');
        if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return (uint32_t)n;
}

// The variable's number, or `fallback` when it is unset.
uint32_t setting(const char* name, uint32_t fallback)
{
    // A variable that is set but empty or not numeric yields 0, not the fallback. With the clamp
    // in read_settings, an interval of "abc" therefore becomes 120 rather than 600.
    const char* v = std::getenv(name);
    return v ? parse_u32(v) : fallback;
}

// Switches: on when set, non-empty and a non-zero number.
int flag_setting(const char* name)
{
    // Text such as "yes" parses to 0 and leaves the switch off; "1" turns it on.
    const char* v = std::getenv(name);
    return v && *v && parse_u32(v) != 0 ? 1 : 0;
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void read_settings()
{
    // Settings are clamped, not rejected: a span of 500 becomes 120, which keeps indexes below
    // s_span inside the SELFCHECK_MAX_SPAN tables.
    s_interval = clamp(setting("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
    s_span = clamp(setting("PSX_RB_SELFCHECK_SPAN", 32), 4, SELFCHECK_MAX_SPAN);
    s_fault = flag_setting("PSX_RB_SELFCHECK_FAULT");
    s_prime = clamp(setting("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
    s_mash = flag_setting("PSX_RB_SELFCHECK_MASH");
    s_mash_rate = clamp(setting("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
    s_mash_seed = setting("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
    // A zero state would make the first xorshift32 step return its fixed fallback, so the seed is
    // kept non-zero.
    if (s_mash_seed == 0) s_mash_seed = 1;
}

// Must follow read_settings, because the generator restarts from s_mash_seed. The same seed then
// gives the same sequence of draws.
void reset_masher()
{
    s_mash_word = 0xFFFF;
    s_mash_latched_boundary = -1;
    s_mash_hold_left = 0;
    s_mash_edges = 0;
    s_mash_rng = s_mash_seed;
}

// One step of a 32-bit xorshift generator; an input of 1 gives 270369. Zero maps to itself under
// the shifts, so the last line replaces it with a constant to keep the sequence from sticking
// there.
uint32_t xorshift32(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x ? x : 0xA5A5A5A5u;
}

void clear_staged() { std::memset(s_staged, 0, sizeof s_staged); }

// Clears the pointer as well, so repeated calls are harmless and sc_do_load can take a null s_blob
// to mean that there is no snapshot.
void free_blob()
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

// Used after the recording and after each pass but the last. The reload itself happens later, from
// the present path; if it has not come within kArmFrames frames, psx_selfcheck_finish_frame
// cancels the window.
void arm_load()
{
    s_phase = AWAIT_LOAD;
    s_load_after_present = 1;
    s_arm_deadline = s_boundary + kArmFrames;
}

// The interval runs from the end of a window, not from its start: a window that ends at frame 1100
// with an interval of 600 lets the next one open at frame 1700.
void next_window()
{
    s_phase = ARMED;
    s_next_window = s_boundary + s_interval;
}

// An aborted window counts as neither pass nor fail, though it keeps its number. The order of
// release does not matter, but the blob, the loader freeze and both flags must all be reset before
// the check is armed again.
void sc_cancel(const char* reason)
{
    std::fprintf(stderr, "quarrin: selfcheck win#%u aborted (%s)\n", s_window_no, reason);
    free_blob();
    overlay_loader_set_load_freeze(0);
    s_load_after_present = 0;
    s_warming = 0;
    next_window();
}

// Writes the changed general registers of a against b ("(none)" when none).
void sc_dump_gpr_diff(const uint32_t* a, const uint32_t* b, const char* label)
{
    char list[12 * 24 + 8] = "";
    size_t len = 0;
    int n = 0, listed = 0;
    for (int r = 0; r < 32; r++) {
        if (a[r] == b[r]) continue;
        n++;
        // Differences keep being counted after the list is full, so n is the true total while at
        // most 12 registers are printed.
        if (listed == 12) continue;
        len += (size_t)std::snprintf(list + len, sizeof list - len, "%sr%d=%08x/%08x", listed ? " " : "", r, a[r],
                                     b[r]);
        listed++;
    }
    std::fprintf(stderr, "quarrin: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? list : "(none)",
                 listed == 12 ? " ..." : "");
}

// Runs once, after the last frame of pass 3. Only s_mismatches picks PASS or FAIL; drift and cold
// counts are printed either way. The totals are raised before formatting so that the line already
// includes this window.
void sc_report()
{
    char drift[192];
    if (s_drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_drift, s_span,
                      s_drift_first_idx, s_drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", s_span);
    char line[512];
    if (s_mismatches == 0) {
        s_windows_pass++;
        std::snprintf(line, sizeof line,
                      "quarrin: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                      "(pass=%u fail=%u)",
                      s_window_no, s_span - s_mismatches, s_span, s_cold_mismatches, s_span, drift, s_windows_pass,
                      s_windows_fail);
    } else {
        s_windows_fail++;
        std::snprintf(line, sizeof line,
                      "quarrin: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                      "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                      s_window_no, s_mismatches, s_span, s_first_bad_idx, s_cold_mismatches, s_span,
                      s_cold_first_idx, drift, s_windows_pass, s_windows_fail);
    }
    if (s_mash)
        std::fprintf(stderr, "%s mash_edges=%u\n", line, s_mash_edges);
    else
        std::fprintf(stderr, "%s\n", line);
    // The window is over, so overlays may load again. sc_cancel does the same for windows that
    // never get here.
    overlay_loader_set_load_freeze(0);
}

void sc_apply_rows(const SelfcheckFrame* rec)
{
    for (uint32_t pad = 0; pad < SELFCHECK_PADS; pad++) {
        const SelfcheckPadRow& r = rec->rows[pad];
        // A pad that was not noted in the recorded frame is left as it is, not reset to a neutral
        // state.
        if (!r.present) continue;
        // Done before the type request below, so a pad behind a multitap is already marked as not
        // config-capable when its recorded type is asked for.
        if (sio_pad_on_multitap(pad)) sio_set_pad_config_capable(pad, 0);
        sio_set_pad_state_slot(pad, r.buttons);
        sio_set_pad_sticks(pad, r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]);
        sio_request_pad_type(pad, r.analog ? 1 : 0);
    }
}

// A resume pc a snapshot may be taken at: the shared rule, and code in the
// BIOS ROM or in RAM above the kernel's first page.
bool snapshot_pc_ok(uint32_t pc)
{
    if (!savestate_resume_pc_usable(pc)) return false;
    // Matches 0xBFC00000 to 0xBFCFFFFF.
    if ((pc >> 20) == 0xBFC) return true;
    // Drops the segment bits and the low two bits, so 0x80010000 is tested as 0x00010000 and
    // accepted, while 0x80000080 becomes 0x80 and is refused.
    const uint32_t phys = pc & 0x1FFFFFFCu;
    return phys >= 0x1000 && phys < g_psx_ram_size;
}

// Called at each safe point of the SNAPSHOT phase until a usable resume pc turns up. Candidates
// are tried in order, the caller's hint first, and the first acceptable one wins. Success moves to
// RECORD, so a window has a single snapshot.
void take_snapshot(CPUState* ctx, uint32_t hint)
{
    const uint32_t candidates[5] = {hint, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(),
                                    ctx->gpr[PSX_REG_RA], ctx->pc};
    // Zero can stand for "none found" because snapshot_pc_ok refuses it: its physical address lies
    // below 0x1000.
    uint32_t pc = 0;
    for (uint32_t c : candidates)
        if (snapshot_pc_ok(c)) {
            pc = c;
            break;
        }
    if (!pc) return;  // no basic-block edge here; the next safe point tries again
    // The chosen pc goes into a copy, so the running CPU keeps its own pc and only the snapshot
    // resumes at the new one.
    CPUState copy = *ctx;
    copy.pc = pc;
    free_blob();
    if (!boot_state_save_buffer_raw(&copy, s_bios_checksum, s_entry_pc, &s_blob, &s_blob_len)) {
        free_blob();
        sc_cancel("snap save failed");
        return;
    }
    // Frame numbers in the recording are offsets from this value. The cycles since vblank and the
    // host frame count are kept beside the blob, and sc_do_load puts them back by hand.
    s_snap_boundary = s_boundary;
    s_snap_csv = interrupts_get_cycles_since_vblank();
    s_snap_host_frame = s_frame_count;
    s_phase = RECORD;
    std::fprintf(stderr,
                 "quarrin: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 s_window_no, s_snap_boundary, pc, s_blob_len, s_span, s_snap_csv,
                 (unsigned long long)s_snap_host_frame, pc != hint ? " (picked)" : "");
}

// Prints runtime state just before a load overwrites the machine, so that passes can be compared
// for what they inherited. s_pass has not been raised yet, hence the + 1; warming passes print as
// 0.
void print_ambient_pre(const char* via)
{
    uint64_t irqctx = 0;
    psx_irqctx_ring(&irqctx);
    PsxKernelBlessStats kb{};
    psx_kernel_bless_stats(&kb);
    std::fprintf(stderr,
                 "quarrin: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 s_window_no, s_warming ? 0 : (int)s_pass + 1, via, g_dirty_safe_resume_pc,
                 psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                 (unsigned long long)psx_last_irq_check_cycle(), (unsigned long long)psx_interrupt_total_checks(),
                 psx_interrupt_fast_maintenance(), g_dirty_ram_code_gen, (unsigned long long)g_guest_store_count,
                 (unsigned long long)irqctx, g_ls_suppress_record, g_ls_mode, g_idle_skip_enabled,
                 overlay_loader_registered_count(), dirty_ram_text_diverged_pages(),
                 (unsigned long long)kb.identical, (unsigned long long)kb.mismatched);
}

// The post-load digests of this pass against replay 1's.
void post_load_step(CPUState* ctx, uint32_t pc)
{
    SelfcheckFrame now{};
    // Taken before the guest runs again. A difference here comes from the restore, whereas one
    // that first appears in replay_frame arose while the span was running.
    sc_capture_digests(&now);
    const uint64_t cyc = psx_get_cycle_count();
    const int ovl = overlay_loader_registered_count(), freeze = overlay_loader_load_frozen();
    const uint32_t* d = now.digest;
    if (s_pass == 1) {
        s_post_load_r1_valid = true;
        s_post_load_r1 = now;
        std::memcpy(s_post_load_r1_gpr, ctx->gpr, sizeof ctx->gpr);
        s_post_load_r1_gpr[32] = pc;
        s_post_load_r1_cyc = cyc;
        s_post_load_r1_host_frame = s_frame_count;
        std::fprintf(stderr,
                     "quarrin: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                     "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                     s_window_no, pc, s_span, d[D_CORE], d[D_RAM], d[D_CPU], d[D_TIMING], (unsigned long long)cyc,
                     (unsigned long long)s_frame_count, ovl, freeze);
        return;
    }
    if (!s_post_load_r1_valid) return;
    const uint32_t* e = s_post_load_r1.digest;
    char parts[128];
    const bool match = sc_diff_parts(&s_post_load_r1, &now, parts) == 0;
    std::fprintf(stderr,
                 "quarrin: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                 "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu "
                 "ovl=%d freeze=%d\n",
                 s_window_no, (int)s_pass, pc, s_span, match ? "MATCH" : "MISMATCH", match ? "-" : parts, e[D_CORE],
                 d[D_CORE], e[D_RAM], d[D_RAM], e[D_CPU], d[D_CPU], e[D_TIMING], d[D_TIMING],
                 (unsigned long long)s_post_load_r1_cyc, (unsigned long long)cyc,
                 (unsigned long long)s_post_load_r1_host_frame, (unsigned long long)s_frame_count, ovl, freeze);
    char label[48];
    if (!match) {
        std::snprintf(label, sizeof label, "win#%u post_load", s_window_no);
        sc_dump_gpr_diff(s_post_load_r1_gpr, ctx->gpr, label);
    } else if (std::memcmp(s_post_load_r1_gpr, ctx->gpr, sizeof ctx->gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", s_window_no);
        sc_dump_gpr_diff(s_post_load_r1_gpr, ctx->gpr, label);
    }
    // Slot 32 holds the pc of pass 1; it is compared on its own because the register dump covers
    // only slots 0 to 31.
    if (s_post_load_r1_gpr[32] != pc)
        std::fprintf(stderr, "quarrin: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no,
                     s_post_load_r1_gpr[32], pc);
}

// Called at init, on reset and before the first counted pass. Clearing it between passes would
// lose the drift and cold counts that sc_report prints after pass 3.
void clear_results()
{
    s_drift = s_drift_first_idx = 0;
    s_drift_parts[0] = 0;
    s_cold_mismatches = s_cold_first_idx = 0;
    s_mismatches = s_first_bad_idx = 0;
    s_post_load_r1_valid = false;
}

// Nothing with a destructor lives here: a good load leaves through the
// scheduler's jump buffer.
void sc_do_load(CPUState* ctx, const char* via)
{
    if (!ctx) {
        sc_cancel("load with null cpu");
        return;
    }
    if (!s_blob) {
        sc_cancel("no snap blob");
        return;
    }
    s_load_after_present = 0;
    print_ambient_pre(via);

    // The loader validates every section before it changes anything; should
    // a device still refuse part-way, the machine goes back to this copy
    // rather than running on half of the snapshot.
    uint8_t* before = nullptr;
    size_t before_len = 0;
    boot_state_save_buffer_raw(ctx, s_bios_checksum, s_entry_pc, &before, &before_len);
    int partly = 0;
    if (!boot_state_load_buffer_ex(s_blob, s_blob_len, s_bios_checksum, s_entry_pc, ctx, &partly)) {
        if (partly) {
            // If the safety copy could not be made, before is null and the state counts as not
            // restored. Either way the window is cancelled and the function returns normally.
            const int back = before && boot_state_load_buffer(before, before_len, s_bios_checksum, s_entry_pc, ctx);
            std::fprintf(stderr, back ? "quarrin: selfcheck snapshot was partly applied — restored the state from "
                                        "before the load\n"
                                      : "quarrin: selfcheck snapshot was partly applied and the state from before "
                                        "the load could not be restored\n");
        }
        std::free(before);
        sc_cancel("snap load failed");
        return;
    }
    // Has to be freed before the jump at the end of this function, which would skip any later
    // cleanup and leak the copy.
    std::free(before);

    // The resyncs come first and the saved vblank cycle count is written after them, so each pass
    // starts from the value noted with the snapshot. The calls that follow drop state left over
    // from the frames that ran before the load.
    psx_cycles_resync_after_restore(ctx);
    interrupts_resync_after_restore();
    interrupts_set_cycles_since_vblank(s_snap_csv);
    s_frame_count = s_snap_host_frame;
    overlay_loader_clear_lazy_miss();
    spu_cd_audio_reset();
    psx_frontend_on_rb_snap_loaded();
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_clear_deferred_present();
    s_replay_idx = 0;

    const uint32_t pc = ctx->pc;
    // Phase, pass and index must all be set before the scheduler jump, since no code after it
    // runs.
    s_phase = REPLAY;
    if (s_warming) {
        std::fprintf(stderr, "quarrin: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s_window_no,
                     pc, s_span, via);
    } else {
        // s_pass is 0 only for the first counted pass. The clear has to precede post_load_step,
        // which marks the capture of pass 1 as valid.
        if (s_pass == 0) clear_results();
        s_pass++;
        post_load_step(ctx, pc);
    }
    psx_scheduler_resume_at(pc);
}

// One frame of a replay: the recorded rows go to the pads, and the machine's
// digests are compared with the previous pass.
void replay_frame()
{
    const uint32_t i = s_replay_idx;
    if (i >= s_span) {
        next_window();
        return;
    }
    const SelfcheckFrame* rec = &s_rec[i];
    // Input is applied before the digests are taken, so the pad state they cover includes this
    // frame's recorded row, just as the recording was captured after the pads were sampled.
    sc_apply_rows(rec);
    SelfcheckFrame now;
    std::memcpy(now.rows, rec->rows, sizeof now.rows);
    sc_capture_digests(&now);
    // Advanced before any return, so the tests below see the number of frames done: with a span of
    // 32, index 31 makes it 32 and ends the pass.
    s_replay_idx = i + 1;

    // Warming passes replay the input but compare nothing; only their last frame does any work
    // here.
    if (s_warming) {
        if (s_replay_idx < s_span) return;
        // Tests the old value, then lowers it. With s_prime at 2, the first pass sees 2 and leaves
        // 1, the second sees 1 and starts the counted passes. By default a window therefore loads
        // its snapshot four times: one warming pass and three counted ones.
        if (s_prime_left-- > 1) {
            std::fprintf(stderr, "quarrin: selfcheck win#%u ambient-prime pass done (%u left)\n", s_window_no,
                         s_prime_left);
        } else {
            std::fprintf(stderr, "quarrin: selfcheck win#%u ambient-prime done — starting counted resims\n",
                         s_window_no);
            s_warming = 0;
            s_pass = 0;
        }
        arm_load();
        return;
    }

    const CPUState* cpu = s_cpu;
    const uint64_t cyc = psx_get_cycle_count();
    const uint32_t csv = interrupts_get_cycles_since_vblank();
    char parts[128], label[48];
    if (s_pass == 1) {
        s_r1[i] = now;
        std::memcpy(s_r1_gpr[i], cpu->gpr, sizeof cpu->gpr);
        s_r1_cyc[i] = cyc;
        s_r1_csv[i] = csv;
        s_r1_pc[i] = cpu->pc;
        // The counter moves only when parts differ, and the body runs only for the first such
        // frame, so s_drift counts every drifting frame while index and parts describe the first.
        if (sc_diff_parts(rec, &now, parts) && s_drift++ == 0) {
            s_drift_first_idx = i;
            std::memcpy(s_drift_parts, parts, sizeof parts);
        }
    } else if (s_pass == 2) {
        if (sc_diff_parts(&s_r1[i], &now, parts) && s_cold_mismatches++ == 0) {
            s_cold_first_idx = i;
            std::fprintf(stderr, "quarrin: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_window_no, i,
                         parts, s_r1_pc[i], cpu->pc);
            std::snprintf(label, sizeof label, "win#%u cold idx=%u", s_window_no, i);
            sc_dump_gpr_diff(s_r1_gpr[i], cpu->gpr, label);
            interrupts_log_last_vblank_irqctx(label);
        }
        // Replaces the row of pass 1 once it has been compared, so pass 3 is measured against pass
        // 2. Storing it before the comparison would hide every cold mismatch.
        s_r1[i] = now;
        std::memcpy(s_r1_gpr[i], cpu->gpr, sizeof cpu->gpr);
        s_r1_cyc[i] = cyc;
        s_r1_csv[i] = csv;
        s_r1_pc[i] = cpu->pc;
    } else if (sc_diff_parts(&s_r1[i], &now, parts)) {
        // Each diverging frame prints its line, but the register dump and interrupt log follow
        // only the first, as later frames usually inherit its damage.
        if (s_mismatches++ == 0) s_first_bad_idx = i;
        const uint32_t* e = s_r1[i].digest;
        const uint32_t* d = now.digest;
        // Pairs read expected/actual, that is pass 2 before pass 3. The cycle difference is
        // subtracted unsigned and printed signed, so 100 against 103 shows as -3.
        std::fprintf(stderr,
                     "quarrin: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
                     "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
                     "host_f=%llu raw_pc=%08x/%08x\n",
                     s_window_no, i, parts, e[D_CORE], d[D_CORE], e[D_RAM], d[D_RAM], e[D_CPU], d[D_CPU],
                     e[D_TIMING], d[D_TIMING], e[D_AV], d[D_AV], e[D_CD], d[D_CD], e[D_SIO0 + 3], d[D_SIO0 + 3],
                     (unsigned long long)s_r1_cyc[i], (unsigned long long)cyc, (long long)(cyc - s_r1_cyc[i]),
                     s_r1_csv[i], csv, (unsigned long long)s_frame_count, s_r1_pc[i], cpu->pc);
        if (s_mismatches == 1) {
            std::snprintf(label, sizeof label, "win#%u idx=%u", s_window_no, i);
            sc_dump_gpr_diff(s_r1_gpr[i], cpu->gpr, label);
            interrupts_log_last_vblank_irqctx(label);
        }
    }
    if (s_replay_idx < s_span) return;

    // Pass 3 is the last: report first, while the counters are intact, then drop the blob and wait
    // for the next window.
    if (s_pass >= 3) {
        sc_report();
        free_blob();
        s_load_after_present = 0;
        next_window();
        return;
    }
    // Flips one bit in the middle row, index 16 for a span of 32. Pass 2 meets it as a cold
    // mismatch and then overwrites the row, so the flip does not reach the comparison that decides
    // the verdict.
    if (s_pass == 1 && s_fault) {
        const uint32_t at = s_span / 2;
        s_r1[at].digest[D_RAM] ^= 1u;
        std::fprintf(stderr, "quarrin: selfcheck win#%u fault injected idx=%u\n", s_window_no, at);
    }
    arm_load();
}

}  // namespace

extern "C" {

// Reads the machine through s_cpu, not a parameter. Before init that pointer is null and the six
// core digests are 0. The CPU is digested from a prepared copy, so the live registers are not
// altered for it.
void sc_capture_digests(SelfcheckFrame* rec)
{
    if (!rec) return;
    uint32_t* d = rec->digest;
    NetplayCoreDigest core{};
    if (s_cpu) {
        CPUState copy;
        psx_netplay_rb_cpu_for_present_digest(&copy, s_cpu);
        netplay_core_digest_parts(&copy, &core);
    }
    d[D_CPU] = core.cpu;
    d[D_TIMING] = core.timing;
    d[D_TIMERS] = core.timers;
    d[D_RAM] = core.ram;
    d[D_DIRTY] = core.dirty;
    d[D_CORE] = core.core;
    d[D_AV] = netplay_av_digest();
    d[D_AUX] = netplay_aux_digest();
    d[D_CD] = netplay_cdrom_digest();
    d[D_SPAD] = netplay_spad_digest();
    d[D_DMA] = netplay_dma_digest();
    NetplaySioDigest sio;
    netplay_sio_digest_parts(&sio);
    std::memcpy(d + D_SIO0, sio.part, sizeof sio.part);
}

// Text may be null when only the count is wanted. If ram and sioT differ, the text is "ram,sioT"
// and the result 2; equal records give an empty text and 0.
int sc_diff_parts(const SelfcheckFrame* a, const SelfcheckFrame* b, char text[128])
{
    static const struct {
        int digest;
        const char* name;
    } kParts[] = {{D_CPU, "cpu"},       {D_TIMING, "clk"},    {D_TIMERS, "tim"},    {D_RAM, "ram"},
                  {D_DIRTY, "dirty"},   {D_AV, "av"},         {D_AUX, "aux"},       {D_CD, "cd"},
                  {D_SPAD, "spad"},     {D_DMA, "dma"},       {D_SIO0, "sioR"},     {D_SIO0 + 1, "sioP"},
                  {D_SIO0 + 2, "sioM"}, {D_SIO0 + 3, "sioT"}};
    size_t len = 0;
    int n = 0;
    if (text) text[0] = 0;
    for (const auto& p : kParts) {
        if (a->digest[p.digest] == b->digest[p.digest]) continue;
        // All 14 names with their commas take 60 characters, so the list fits well within the 128
        // the caller provides.
        if (text && len < 127) len += (size_t)std::snprintf(text + len, 128 - len, "%s%s", n ? "," : "", p.name);
        n++;
    }
    return n;
}

// A pure function of its inputs, so a seed reproduces the whole input sequence. Each decision
// takes its own generator step, and the last value becomes the next state.
void sc_mash_draw(uint32_t* state, uint32_t rate, uint16_t* word, uint32_t* hold)
{
    const uint32_t g = xorshift32(*state);
    uint32_t h = xorshift32(g);
    const uint32_t n = h % 3;
    // At rate 75, remainders 0 to 74 press buttons and 75 to 99 release everything.
    if (g % 100 < rate) {
        uint32_t buttons = 0, t = h;
        // Makes one to three picks. Picks may repeat, so fewer distinct buttons can result. Bits
        // 16 and 16384 together give 0x4010, which is inverted to the active-low word 0xBFEF.
        for (uint32_t k = 0; k <= n; k++) {
            t = xorshift32(t);
            buttons |= sc_mash_bits[t % 12];
        }
        const uint32_t v = xorshift32(t);
        h = xorshift32(v);
        // Start joins 8 of 100 pressing draws, those with remainders 0 to 7.
        if (v % 100 <= 7) buttons |= kStart;
        *word = (uint16_t)~buttons;
        *hold = h % 3 + 1;
    } else {
        *word = 0xFFFF;
        *hold = n;
    }
    *state = h;
}

void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc)
{
    const char* on = std::getenv("PSX_RB_SELFCHECK");
    // Looks only at the first character, unlike flag_setting: "yes" switches the check on, and
    // text starting with 0 leaves it off.
    if (!on || !*on || on[0] == '0') return;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "quarrin: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    s_cpu = ctx;
    s_bios_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    // Settings before masher, since reset_masher seeds the generator from them.
    read_settings();
    reset_masher();
    free_blob();
    clear_staged();
    clear_results();
    s_boundary = 0;
    s_window_no = 0;
    s_load_after_present = s_warming = 0;
    s_phase = ARMED;
    s_next_window = kFirstWindow;
    if (g_idle_skip_enabled == 1) {
        psx_idle_skip_set_enabled(0);
        std::fprintf(stderr, "quarrin: selfcheck — idle_skip forced off\n");
    }
    std::fprintf(stderr, "quarrin: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 s_interval, s_span, s_fault, s_prime, s_mash, s_mash_rate, s_mash_seed);
}

// The queries below derive from s_phase alone, so they change as soon as a phase does, even in the
// middle of a frame.
int psx_selfcheck_enabled(void) { return s_phase != OFF; }
int psx_selfcheck_defer_present(void) { return armed_window(); }
int psx_selfcheck_resim_active(void) { return s_phase >= RECORD && s_phase <= REPLAY; }
int psx_selfcheck_input_locked(void) { return psx_selfcheck_resim_active(); }
int psx_selfcheck_replay_input(void) { return s_phase == AWAIT_LOAD || s_phase == REPLAY; }

void psx_selfcheck_note_pad(uint32_t pad, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog)
{
    // SNAPSHOT is included because the snapshot may be taken later in the same frame; rows noted
    // before it then still belong to recorded frame 0.
    if ((s_phase != SNAPSHOT && s_phase != RECORD) || pad >= SELFCHECK_PADS) return;
    s_staged[pad] = SelfcheckPadRow{buttons, {lx, ly, rx, ry}, (uint8_t)(analog ? 1 : 0), 1};
}

int psx_selfcheck_mash_override(uint16_t* buttons)
{
    // Stops once recording ends, so the generator does not advance during replays, where the
    // recorded rows stand in for it.
    if (!buttons || !s_mash || s_phase < ARMED || s_phase > RECORD) return 0;
    // Draws at most once per frame: further pads asking in the same frame get the same word. A
    // hold of 2 keeps the word for three frames, the one that drew it and two that count down.
    if ((int64_t)s_boundary != s_mash_latched_boundary) {
        s_mash_latched_boundary = s_boundary;
        if (s_mash_hold_left > 0) {
            s_mash_hold_left--;
        } else {
            const uint16_t before = s_mash_word;
            sc_mash_draw(&s_mash_rng, s_mash_rate, &s_mash_word, &s_mash_hold_left);
            if (s_mash_word != before) s_mash_edges++;
        }
    }
    *buttons = s_mash_word;
    return 1;
}

void psx_selfcheck_finish_frame(int no_arm)
{
    if (s_phase == OFF) return;
    // Netplay switches the check off altogether rather than cancelling one window; only another
    // psx_selfcheck_init arms it again.
    if (psx_netplay_active()) {
        std::fprintf(stderr, "quarrin: selfcheck off (netplay active)\n");
        free_blob();
        overlay_loader_set_load_freeze(0);
        s_phase = OFF;
        return;
    }
    // Tested before the switch, because replay_frame can change the phase on the last frame of a
    // pass and a later test would miss it.
    if (s_phase == REPLAY) psx_scheduler_top_level_resume_clear();
    // index is the frame just finished, while s_boundary already counts it. The recording uses the
    // first for its slot and the second for its length.
    const uint32_t index = s_boundary++;
    switch (s_phase) {
    case ARMED:
        // Any of these conditions only postpones the window; they are tested again on the next
        // frame.
        if (no_arm || s_boundary < s_next_window || !fntrace_is_game_started() || gpu_display_is_depth24() ||
            savestate_pending())
            return;
        s_window_no++;
        clear_staged();
        overlay_loader_set_load_freeze(1);
        s_phase = SNAPSHOT;
        s_arm_deadline = s_boundary + kArmFrames;
        return;
    case SNAPSHOT:
        // No snapshot was taken in this frame, so its rows must not leak into the recording.
        clear_staged();
        if (s_boundary > s_arm_deadline) sc_cancel("no BB-edge save opportunity");
        return;
    case RECORD:
        if (savestate_pending()) {
            sc_cancel("user savestate during record");
            return;
        }
        // With a snapshot at boundary 900 and a span of 32, indexes 900 to 931 fill slots 0 to 31,
        // and the check below arms the load when s_boundary reaches 932.
        if (index - s_snap_boundary < s_span) {
            SelfcheckFrame& rec = s_rec[index - s_snap_boundary];
            std::memcpy(rec.rows, s_staged, sizeof rec.rows);
            sc_capture_digests(&rec);
        }
        clear_staged();
        if (s_boundary - s_snap_boundary >= s_span) {
            s_pass = 0;
            s_prime_left = s_prime;
            // With s_prime at 0 the first load is already counted pass 1.
            s_warming = s_prime > 0;
            arm_load();
        }
        return;
    case AWAIT_LOAD:
        // Armed at frame 932, the deadline is 942, and the window is cancelled when frame 943
        // finishes without a load.
        if (s_boundary > s_arm_deadline) sc_cancel("no BB-edge load opportunity");
        return;
    case REPLAY:
        if (savestate_pending()) {
            sc_cancel("user savestate during replay");
            return;
        }
        replay_frame();
        return;
    default: return;
    }
}

// Does nothing outside the two waiting phases. take_snapshot may leave the phase unchanged, in
// which case the next safe point tries again.
void psx_selfcheck_poll(CPUState* ctx, uint32_t resume_hint)
{
    if (s_phase == SNAPSHOT) {
        if (ctx && !psx_netplay_active()) take_snapshot(ctx, resume_hint);
    } else if (s_phase == AWAIT_LOAD && !s_load_after_present) {
        sc_do_load(ctx, "poll");
    }
}

// Uses the CPU pointer stored at init, as the present path has none to pass. Callers must hold
// nothing that needs cleanup here, since a good load does not come back.
void psx_selfcheck_flush_load(void)
{
    if (s_phase == AWAIT_LOAD && s_load_after_present && !psx_netplay_active()) sc_do_load(s_cpu, "present");
}

int psx_selfcheck_phase(void) { return s_phase; }
uint32_t psx_selfcheck_boundary(void) { return s_boundary; }
void psx_selfcheck_set_next_window_for_test(uint32_t frame) { s_next_window = frame; }
uint32_t psx_selfcheck_mash_hold_left(void) { return s_mash_hold_left; }
uint32_t psx_selfcheck_mash_edges(void) { return s_mash_edges; }

// Leaves the settings and the masher as they are; psx_selfcheck_init reads and resets those
// itself. The pass and fail totals, by contrast, are cleared only here.
void psx_selfcheck_reset_for_test(void)
{
    free_blob();
    s_phase = OFF;
    s_cpu = nullptr;
    s_boundary = 0;
    s_next_window = kFirstWindow;
    s_window_no = 0;
    s_windows_pass = s_windows_fail = 0;
    s_load_after_present = s_warming = 0;
    clear_results();
    clear_staged();
}

}  // extern "C"
