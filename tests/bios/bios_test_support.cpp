/*
 * Supplies the test program's list of built-in back ends and watches two runtime functions. The
 * linker sends calls of those functions to the __wrap_ versions, which note the arguments in
 * file-level vectors that the tests read through the qbios accessors. The vectors and the claim
 * outlive a test, so a test clears them before it relies on them.
 */
#include "tests/bios/bios_test_support.h"

#include "runtime/cpu_state.h"
#include "tests/kit/bios_fixture.h"

extern "C" {

const PsxBiosImage QFIX_player_bios_image = {
    0x500, 0x600, 0x10000, 0x30000, 0, 0x80000, 0x12345678u, 0x9ABCDEF0u, "", "QFIX-PLAYER", 0,
};
const PsxBiosBackend QFIX_player_bios_backend = {
    &QFIX_player_bios_image, QFIX_psx_dispatch, QFIX_psx_dispatch_call, nullptr, 0, nullptr, 0,
};

// The null sits in the middle, so the count gives the length and must match the entries.
const PsxBiosBackend* const psx_bios_builtin_registry[] = {&QFIX_psx_bios_backend, nullptr,
                                                           &QFIX_player_bios_backend};
const uint32_t psx_bios_builtin_registry_count = 3;

void __real_psx_segment_miss_record_kind(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp, uint32_t frame,
                                         uint32_t kind);

}

namespace {

std::vector<qbios::RamRoute> s_routes;
// 0 means no claim.
uint32_t s_claim = 0;
std::vector<qbios::SegmentNote> s_notes;

}  // namespace

extern "C" int __wrap_dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret)
{
    // Noted before the decision, so declined calls are listed too.
    s_routes.push_back({pc, ret});
    if (s_claim != 0 && pc == s_claim) {
        ctx->pc = ctx->gpr[31];
        return 1;
    }
    // These tests watch the dispatcher's routes, not the interpreter: every
    // other pc is declined as code nothing here can run.
    (void)ctx;
    (void)ret;
    return 0;
}

extern "C" void __wrap_psx_segment_miss_record_kind(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp,
                                                    uint32_t frame, uint32_t kind)
{
    s_notes.push_back({pc, canonical, kind});
    // Passed on, so the runtime's own record is still made.
    __real_psx_segment_miss_record_kind(pc, canonical, ra, sp, frame, kind);
}

namespace qbios {

std::vector<RamRoute> ram_routes() { return s_routes; }
void ram_routes_clear() { s_routes.clear(); }
void ram_route_claim(uint32_t pc) { s_claim = pc; }
std::vector<SegmentNote> segment_notes() { return s_notes; }
void segment_notes_clear() { s_notes.clear(); }

}  // namespace qbios
