// BIOS-call high-level emulation: two optional tiers over the translated BIOS,
// both served by one hook that the dispatcher offers every dispatch target.
//  - kernel calls: six B0 event functions run natively on the guest's event
//    control blocks (needs the image's DeliverEvent return address);
//  - boot skip: the BIOS's call of its shell (the intro) returns at once
//    (needs the image's shell entry).
// While the hook is installed every A0, B0 and C0 call is recorded in a ring.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

typedef struct PsxHlePlanInput {
    uint32_t call_hle_requested;
    uint32_t keep_intro;
    uint32_t boot_skip_requested;
    uint32_t image_has_deliver_event_ret;
    uint32_t image_has_shell_entry;
    uint32_t game_entry_known;
} PsxHlePlanInput;

typedef struct PsxHlePlan {
    uint32_t call_hle_on;
    uint32_t boot_skip_on;
    uint32_t call_hle_unavailable;   // requested, but the image has no anchor for it
    uint32_t boot_skip_unavailable;
} PsxHlePlan;

// Decides the tiers: a kernel-call request implies boot skip unless the intro
// is kept; boot skip always needs a known game entry.
void psx_bios_hle_plan(PsxHlePlan* out, const PsxHlePlanInput* in);
// Sets the tiers from the wishes and the active image's anchors, re-arms the
// boot skip, and installs or removes the hook.
void psx_bios_hle_configure(int call_hle, int boot_skip);

// The hook the dispatcher calls with the physical target of every dispatch;
// null while both tiers are off. Non-zero: the call is complete (continue at ra).
typedef int (*PsxBiosHleHook)(CPUState* ctx, uint32_t phys);
extern PsxBiosHleHook g_psx_bios_hle_hook;
int bios_hle_dispatch(CPUState* ctx, uint32_t phys);

int psx_bios_hle_enabled(void);
int psx_bios_hle_boot_skip_enabled(void);
// 1 while boot skip is on and the game has not started.
int psx_bios_hle_boot_turbo_active(void);
// "HLE (LLE fallback)" with the kernel-call tier on, else "LLE (recompiled BIOS)".
const char* psx_bios_hle_backend_name(void);

// --- The BIOS-call ring ---
enum { PSX_HLE_RING_SIZE = 16384 };
enum { PSX_HLE_OBSERVED = 0, PSX_HLE_EMULATED = 1, PSX_HLE_BOOT_SKIP = 2 };
typedef struct PsxHleRecord {
    uint64_t seq;
    uint64_t first_cycle;
    uint64_t last_cycle;
    uint32_t vector;    // 0xA0, 0xB0, 0xC0, or the shell entry for a boot skip
    uint32_t function;  // t1 at the call; 0 for a boot skip
    uint32_t a0, a1, a2, a3;
    uint32_t ra;
    uint32_t result;    // v0 of an emulated call, else 0
    uint32_t repeat;    // identical calls in a row folded into this record
    uint32_t tcb;       // current thread, 0 when unknown
    uint8_t kind;       // PSX_HLE_OBSERVED / _EMULATED / _BOOT_SKIP
    uint8_t in_exception;
} PsxHleRecord;

// Records ever created.
uint64_t psx_hle_ring_seq(void);
// The record of sequence n while it is still in the ring, else null.
const PsxHleRecord* psx_hle_ring_entry(uint64_t n);

}
