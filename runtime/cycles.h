// Guest time: the one 64-bit count of guest CPU cycles, the charge paths that
// feed it (batch, local accumulator, slow path), the catch-up loop that brings
// the devices up to it, and the windows in which it is frozen, not charged or
// replayed.
//
// Devices are never ticked per instruction. Each offers "advance by n" and
// "cycles to my next event" (0xFFFFFFFF = none); the catch-up loop steps them
// from event to event when the next service deadline passes or when guest
// code touches an I/O register.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// --- Counter and batch state (emulation thread only) ---
extern uint64_t psx_cycle_count;         // guest cycles since boot: the master clock
extern uint32_t g_psx_cyc_batch;         // charged, not yet added to the count
extern uint32_t g_psx_cyc_batch_limit;   // batch size that commits (1..64), set when a batch starts
extern int32_t g_psx_cyc_bb_defer;       // nesting of running translated functions; >0: batch unlimited
extern uint32_t* g_psx_cyc_local_acc;    // caller-owned accumulator that absorbs charges first, or null
extern uint64_t psx_next_service_cycle;  // next device-service deadline; 0 = due at the next charge
extern int32_t psx_in_device_service;    // 1 while the catch-up loop runs
extern uint64_t g_psx_cycle_fast_limit;  // bound for the read path's own fast paths; cleared at service
extern int32_t g_event_step_conservative;  // PSX_EVENT_STEP_CONSERVATIVE: step devices one cycle at a time
extern int32_t g_plp_cycle_diag;         // front-end diagnostic: count catch-up calls while non-zero
extern uint64_t g_plp_svc_calls;

// --- Windows ---
extern int32_t g_psx_guest_time_frozen;  // freeze or uncharged window open: devices not serviced
extern int32_t g_psx_render_pass_active; // freeze window (render pass) open

// The accounting saved across a freeze or uncharged window (caller-owned).
typedef struct PsxCycleWindow {
    uint64_t cycle_count;
    uint64_t next_service;
    uint64_t fast_limit;
    uint32_t batch;
    uint32_t batch_limit;
    uint32_t* local_acc;
    uint32_t local_acc_value;
    int32_t in_device_service;
    int32_t bb_defer;
} PsxCycleWindow;

// --- Charging ---
// Charge n cycles (translated code per block and step, the timing models).
void psx_cyc_charge(uint32_t n);
// Fold the batch and advance by n now.
void psx_advance_cycles(uint32_t n);
// Move the local accumulator and the batch into the count.
void psx_cyc_batch_flush(void);
// Replay, frozen and conservative paths.
void psx_advance_cycles_slow(uint32_t n);

// Cycles run so far, including cycles still in the batch and the accumulator.
uint64_t psx_get_cycle_count(void);

// --- Device service ---
// Catch every device up to psx_cycle_count and set the next deadline.
void psx_devices_service_to_now(void);
// Brings the devices up to the count and plans the next deadline (the idle
// skip, the vsync wait).
void psx_devices_mmio_sync(void);
// The I/O decode around a device register access: the devices are brought up
// to the count before it, and the deadline is planned after it, since the
// access may bring an event nearer than the one planned before.
void psx_devices_mmio_enter(void);
void psx_devices_mmio_leave(void);
// Cycles until the next event that can raise an interrupt the guest enabled (at least 1).
uint32_t psx_idle_cycles_to_next_observable_event(void);
// Cycle up to which every device has been advanced.
uint64_t psx_devices_synced_cycle(void);

// One device of the catch-up loop: its step and its next-event query.
typedef struct PsxServiceDevice {
    void (*advance)(uint32_t cycles);
    uint32_t (*cycles_to_event)(void);
} PsxServiceDevice;
enum { PSX_SERVICE_DEVICE_COUNT = 6 };
// The loop steps serial port, CD-ROM, DMA, root counters, vblank counter and
// SPU sample event, in that order. Tests may put their own six entries in
// place (null restores the devices).
void psx_devices_set_service_table(const PsxServiceDevice* table);

// --- Windows ---
// Cycle replay for the overlay loader's shadow execution (needs g_ls_replay_active).
int psx_cycle_replay_begin(uint64_t recorded);
uint64_t psx_cycle_replay_end(void);
// Freeze window (render pass): guest code inside leaves guest time as it was.
int psx_cycle_freeze_begin(PsxCycleWindow* w, uint64_t limit, void (*overrun)(uint64_t limit));
void psx_cycle_freeze_end(PsxCycleWindow* w);
// Uncharged window (mod calls): rolled back at the end unless it ran past its limit.
int psx_cycle_uncharged_begin(PsxCycleWindow* w, uint64_t limit);
int psx_cycle_uncharged_end(PsxCycleWindow* w);

// --- Lifecycle ---
void psx_cycles_reset_for_boot(void);
void psx_cycles_resync_after_restore(CPUState* ctx);
void psx_event_step_conservative_env_init(void);
void psx_cycles_watchdog_fire(void);
void psx_cycles_pc_sample_fire(void);

// --- Savestate section 6: the u64 count, little-endian, exactly 8 bytes ---
uint32_t psx_cycles_snapshot_bytes(void);
// Flushes the batch first.
void psx_cycles_snapshot_write(void* out);
// Accepts exactly 8 bytes (1), else refuses (0) and changes nothing. The loader
// calls psx_cycles_resync_after_restore once the whole state is applied.
int psx_cycles_snapshot_read(const void* in, uint32_t size);

}  // extern "C"
