// The bail ledger: call-contract violations (a callee returning to another
// address or stack than its call site expected) counted by (site ra, wild pc),
// and the first one of the run latched for the watchdog's report.
#include "debug/debug_server.h"
#include "runtime/interrupts.h"
#include "runtime/unknown_dispatch.h"

extern "C" {

uint32_t g_bail_first_site_ra = 0, g_bail_first_wild_pc = 0, g_bail_first_site_sp = 0, g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0, g_bail_first_in_exc = 0;

}

namespace {

PsxBailEntry s_bail_ledger[PSX_BAIL_LEDGER_SIZE];
uint32_t s_bail_unique = 0;
uint8_t s_bail_first_latched = 0;

constexpr uint32_t kProbe = 16;

}  // namespace

extern "C" {

void psx_bail_record(uint32_t r, uint32_t s, uint32_t w, uint32_t g)
{
    const uint32_t frame = (uint32_t)s_frame_count;
    if (!s_bail_first_latched) {
        s_bail_first_latched = 1;
        g_bail_first_site_ra = r;
        g_bail_first_wild_pc = w;
        g_bail_first_site_sp = s;
        g_bail_first_guest_sp = g;
        g_bail_first_frame = frame;
        g_bail_first_in_exc = psx_get_in_exception() ? 1 : 0;
    }
    const uint32_t home = ((r * 0x1B1u) ^ (w * 0x237u)) % PSX_BAIL_LEDGER_SIZE;
    for (uint32_t k = 0; k < kProbe; k++) {
        PsxBailEntry& e = s_bail_ledger[(home + k) % PSX_BAIL_LEDGER_SIZE];
        if (!e.used) {
            e = {r, w, s, g, 1, frame, 1};
            s_bail_unique++;
            return;
        }
        if (e.site_ra == r && e.wild_pc == w) {
            e.count++;
            return;
        }
    }
    // Every probed slot holds another key: the home slot absorbs the count.
    s_bail_ledger[home].count++;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique)
{
    const PsxBailEntry* top = nullptr;
    for (const PsxBailEntry& e : s_bail_ledger)
        if (e.used && (!top || e.count > top->count)) top = &e;
    const PsxBailEntry none = {};
    const PsxBailEntry& t = top ? *top : none;
    if (site_ra) *site_ra = t.site_ra;
    if (wild_pc) *wild_pc = t.wild_pc;
    if (site_sp) *site_sp = t.site_sp;
    if (guest_sp) *guest_sp = t.guest_sp;
    if (count) *count = t.count;
    if (unique) *unique = s_bail_unique;
}

}  // extern "C"
