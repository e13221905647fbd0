// Guest control reaching an address without translated code: trampolines the
// runtime can follow, the miss record and the fail-fast halt; and the ledger
// of call-contract bails by site. (psx_is_dispatchable is in dispatch.h.)
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Sets ctx->pc to where guest control continues (0: return to the caller as if
// the function were empty), or halts with a report.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys);

// --- Bail ledger ---
enum { PSX_BAIL_LEDGER_SIZE = 1024 };
typedef struct PsxBailEntry {
    uint32_t site_ra;
    uint32_t wild_pc;
    uint32_t site_sp;
    uint32_t guest_sp;
    uint64_t count;
    uint32_t first_frame;
    uint8_t used;
} PsxBailEntry;
// The first bail of the run.
extern uint32_t g_bail_first_site_ra, g_bail_first_wild_pc, g_bail_first_site_sp, g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame, g_bail_first_in_exc;
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
// The most frequent key (first on a tie); zeros when empty. Null pointers are skipped.
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique);

}
