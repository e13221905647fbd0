// Render passes: guest code run inside a frozen window, whose stores are
// applied to a described target instead of guest memory directly.
#pragma once
#include <cstdint>

extern "C" {

typedef struct PsxRenderPassTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;  // 0x400
    int32_t cache_isolated;
    void (*io_store)(uint32_t addr, uint32_t value, uint32_t width);
} PsxRenderPassTarget;

// Store classes of refused stores (the index of the dropped-write counters).
enum {
    RENDER_PASS_STORE_SPU = 0,
    RENDER_PASS_STORE_CDROM = 1,
    RENDER_PASS_STORE_TIMERS = 2,
    RENDER_PASS_STORE_DMA = 3,     // DMA registers other than control and channels 2 and 6
    RENDER_PASS_STORE_GPU = 4,     // GPU port writes of a refused form
    RENDER_PASS_STORE_OTHER = 5,
};

// Applies one guest store of 1, 2 or 4 bytes made during a pass: -1 when it
// was carried out (RAM with its mirrors, the scratchpad, the allowed I/O
// registers through io_store) or swallowed (cache isolated), else its class.
int render_pass_store_to(const PsxRenderPassTarget* target, uint32_t addr, uint32_t value, uint32_t width);
// The class of a store to a physical I/O address alone: -1 allowed, else 0-5.
int render_pass_mmio_class(uint32_t phys, uint32_t value, uint32_t width);

}

// ---------------------------------------------------------------------------------
// Render-pass transactions: the whole machine is checkpointed, a plug-in
// callback runs guest code that draws one extra picture inside a VRAM
// rectangle, the back end captures it, and everything is put back so that the
// guest continues as if the pass had never happened.

struct CPUState;

extern "C" {

typedef struct RenderPassRequest {
    uint32_t size;    // at least 16
    uint32_t value;   // ordinary pass: sub-frame phase in 1/65,536 of a guest frame (1..65,535)
    uint16_t x, y, w, h;  // the VRAM rectangle the pass may draw into (1x pixels)
} RenderPassRequest;

// Non-zero for success.
typedef int (*RenderPassCallback)(CPUState* cpu, void* user, uint32_t value);

// The back end's account of its last begin (copied into the attempt record).
typedef struct RenderPassBeginDiag {
    const char* failure;   // failure name, null when it began
    const char* gl_step;   // GL step that failed, null none
    uint32_t status;       // the back end's status code
    uint32_t gl_error_before, gl_error_after;
    uint32_t fbo_status;
    uint32_t pass_active, generation;
    uint32_t slot, slot_words[2];
    uint32_t scale, out_scale;
    int32_t source_path;
    uint32_t wide, capture_w, capture_h;
    uint32_t interp_w, interp_h;
    int32_t slot_x, slot_y, slot_w, slot_h;
    uint32_t spare;
} RenderPassBeginDiag;

typedef struct RenderPassAttempt {
    const char* reason;    // null on success
    uint64_t serial;
    uint64_t plan_serial;
    uint64_t cycle;
    uint32_t status;
    uint32_t value;
    uint32_t size;
    uint16_t x, y, w, h;
    uint32_t spare;
    RenderPassBeginDiag begin;
} RenderPassAttempt;

typedef struct RenderPassStats {
    uint64_t plans, planned_phases, candidate_phases, empty_plans;
    uint64_t attempts;
    uint64_t argument_failures, status_refusals, backend_refusals, checkpoint_failures;
    RenderPassAttempt last_failure;
    uint64_t successes, faults, callback_failures, watchdog_overruns, out_of_rect_writes, unbalanced_aborts;
    char last_abort_detail[192];
    uint64_t verifications, verify_mismatches;
    uint64_t spans_run, spans_failed;
    uint64_t dropped_writes[6];
    double last_pass_ms, average_pass_ms;
    double average_begin_ms, average_run_ms, average_end_ms, average_restore_ms;
    uint64_t last_pass_cycles;
    uint32_t disabled;
    uint32_t watchdog_fired;
} RenderPassStats;

// Status codes of transaction_status.
enum {
    RENDER_PASS_OK = 0,
    RENDER_PASS_IMPOSSIBLE = 1,   // no context, no raster, interpolation off or not driven by flips
    RENDER_PASS_REFUSED = 2,      // the back end refuses (authority modes, window tiles, forced)
    RENDER_PASS_DISABLED = 3,     // disabled for the session after repeated faults
    RENDER_PASS_EXCLUDED = 4,     // netplay without permission, re-simulation, rewind, lockstep
    RENDER_PASS_FAST_FORWARD = 5,
    RENDER_PASS_BUSY = 6,         // a pass runs, time is frozen, an exception or a GPU list is in flight; not ready
};

// eye < 0: an ordinary pass; 0 or 1: one eye of a stereo pair. 1 when the
// picture was kept.
int render_transaction(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user,
                       int eye);
uint32_t transaction_status(int stereo);

// Checkpoint of the machine (one instance, reused).
int checkpoint_save(CPUState* cpu);
void checkpoint_restore(CPUState* cpu);
uint64_t state_hash(const CPUState* cpu);
int verify_on(void);
uint64_t watchdog_cycles(void);
// Host counters against the checkpoint: 1 when all are as saved; the
// description (into the abort detail) returns how many differ.
int nesting_balanced(void);
int nesting_describe(int32_t saved_cycle_deferral);
void note_fault(const char* reason);

void render_pass_get_stats(RenderPassStats* out);
// Start of a session: netplay permission, statistics, dropped-write counters,
// open generation, freshness, the attempt and the stereo record cleared.
void render_pass_reset_session(void);
void render_pass_get_attempt(RenderPassAttempt* out);
int render_pass_netplay_enabled(void);

// Plans (render_pass_plan.cpp) open the generation the next ordinary pass
// fills, and count themselves here.
uint64_t render_pass_plan_serial(void);
// A new serial without a generation: a stereo pair starts, so that its first
// eye is never taken for fresh.
void render_pass_advance_plan_serial(void);
void render_pass_open_generation(uint32_t period);
void render_pass_close_generation(void);
void render_pass_note_plan(uint32_t candidates, uint32_t phases);

// --- plug-in entries ---
int psx_mod_render_pass(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user);
uint32_t psx_mod_render_pass_status(void);
int psx_mod_set_render_pass_netplay(int on);
// Inside a pass only (0 outside).
int psx_mod_run_guest_span(CPUState* cpu, uint32_t start, uint32_t end);
int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z);
int psx_mod_render_view(const void* pose);

// --- what the transaction asks of the back end (render_pass_gl.cpp) ---
// 0 ready, 1 impossible, 2 refused, 6 not ready.
int gl_renderer_pass_unavailable(void);
int gl_renderer_pass_ready(void);
void gl_renderer_pass_force_refuse(int on);
int gl_renderer_pass_begin(int x, int y, int w, int h, int generation, uint32_t period, int fresh);
int gl_renderer_stereo_begin(int x, int y, int w, int h, int fresh);
// Adds the picture to the open generation when ok and phase != 0, then restores.
void gl_renderer_pass_end(uint32_t phase, int ok);
void gl_renderer_pass_begin_diag(RenderPassBeginDiag* out);
// Refused out-of-rectangle writes so far.
uint64_t gl_renderer_pass_leaks(void);
// The last restore's VRAM check: 1 equal.
int gl_renderer_pass_verify_vram(void);
void gl_renderer_pass_service_presents(void);
// Every ordinary pass's total duration in counter ticks (the cost model).
void gl_renderer_pass_note_cost(uint64_t ticks);

// --- stereo (the pair of eyes built on transactions) ---
int gl_renderer_stereo_unavailable(void);
int gl_renderer_stereo_end(int eye, int ok);
void gl_renderer_stereo_reset(void);
// The transaction's notes into the stereo record: an eye's start cycle and
// state hash, its render view after the callback, and a failure reason.
void render_stereo_note_eye_start(int eye, uint64_t cycle, uint64_t hash);
void render_stereo_note_eye_view(int eye, const int32_t view[3]);
void render_stereo_fail_eye(int eye, const char* reason);
// Clears the stereo record (current eye -1) with its busy and retry state.
void render_stereo_reset_session(void);
// The flip-shown flag of the planner (cleared by the session reset).
int gl_renderer_pass_set_flip_shown(int on);

}

static_assert(sizeof(RenderPassRequest) == 16, "the request is 16 bytes");
static_assert(sizeof(RenderPassBeginDiag) == 104, "the begin diagnostic is 104 bytes");
static_assert(sizeof(RenderPassAttempt) == 160, "the attempt record is 160 bytes");
static_assert(sizeof(RenderPassStats) == 616, "the statistics record is 616 bytes");

// ---------------------------------------------------------------------------------
// The back end's half: VRAM writes leaving the pass rectangle, generated frames.
extern "C" {

// Regions outside the pass rectangle saved before a write, to be put back at
// the restore (the CPU copy's rows; the GL copies are kept beside it).
enum { RENDER_PASS_JOURNAL_CAP = 64 };
typedef struct PassVramJournal {
    int32_t count;
    int32_t x[RENDER_PASS_JOURNAL_CAP], y[RENDER_PASS_JOURNAL_CAP], w[RENDER_PASS_JOURNAL_CAP],
        h[RENDER_PASS_JOURNAL_CAP];
    uint16_t* rows[RENDER_PASS_JOURNAL_CAP];
    uint32_t cap[RENDER_PASS_JOURNAL_CAP];  // halfwords
} PassVramJournal;

enum { RENDER_PASS_WRITE_ALLOWED = 0, RENDER_PASS_WRITE_JOURNAL = 1, RENDER_PASS_WRITE_REFUSED = 2 };
// A write rectangle during a pass, clipped in place to 0..limit: allowed when
// empty, inside the pass rectangle or inside a journaled region; else journal
// it while the journal has room (and journaling is allowed), or refuse it.
int render_pass_vram_policy(const PassVramJournal* journal, int pass_x, int pass_y, int pass_w, int pass_h,
                            int limit_w, int limit_h, int journaling, int* x, int* y, int* w, int* h);
// Saves the rectangle's rows (stride in halfwords): the entry index, or -1.
int render_pass_journal_add(PassVramJournal* journal, const uint16_t* vram, int stride, int x, int y, int w, int h);
// Puts every entry back, last first, and empties the journal.
void render_pass_journal_rollback(PassVramJournal* journal, uint16_t* vram, int stride);
void render_pass_journal_free(PassVramJournal* journal);

// Captures one generation slot can hold for w x h pixels (2^28 bytes bound
// the two slots' RGBA8 textures), at most 17.
uint32_t render_pass_slot_capacity(int w, int h);
// The two captures (ascending phases, 16.16 of the source frame) a present
// at `position` (source frames since the slot's start, at most 4) blends,
// with the weight of the higher one. 0 when nothing can be selected.
int render_pass_gen_select(const uint32_t* phases, uint32_t count, double position, uint32_t* low, uint32_t* high,
                           double* t);
int render_pass_select(const uint32_t* phases, uint32_t count, double position, uint32_t* low, uint32_t* high,
                       double* t);

// Diagnostics.
typedef struct RenderPassGlDiag {
    uint64_t promotions, presents, blends, expired, unmatched, early;
    uint64_t cost_us;      // estimated pass cost in microseconds
    uint64_t captures;     // in the slot being presented
    uint64_t late;
    uint64_t remeasures;
} RenderPassGlDiag;
void gl_renderer_pass_diag(RenderPassGlDiag* out);
uint64_t gl_renderer_pass_journaled(void);
uint64_t gl_renderer_pass_backups_reused(void);
uint32_t gl_renderer_pass_image_textures(uint64_t* bytes);
// Arms a PNG dump of the next n generations into a folder inside the debug
// output folder (relative components only). Returns n, 0 when refused.
uint32_t gl_renderer_pass_dump_arm(const char* directory, uint32_t n);

}
