// The fixture BIOS back end: a 512 KiB ROM assembled from guest/bios_fixture/
// (with its CRC-32, word sum and SHA-256 computed at build time) and
// hand-written twins of its functions that keep the translated-function
// contract, behind a dispatcher instantiated from the BIOS dispatcher template.
//
// Image constants: kernel RAM 0x500..0x5FF from ROM 0x1FC10000, shell window
// 0x30000..0x300FF from ROM 0x1FC18000, DeliverEvent return 0x80000590,
// special entry 0xA0000520. Rows (physical): 0x520 0x540 0x560 (A/B/C call
// handlers: v0 = t1, v1 = the vector), 0x580 and its resume 0x590 (calls the
// function in a0), 0x1FC00000 (v0 = 7), 0x1FC00100 and its resume 0x1FC00110
// (calls 0x1FC00180 with a0 = 5, returns v0 + 1), 0x1FC00180 (v0 = a0 + 0x10),
// 0x1FC00200 (counts its calls in the word at 0x80020000), 0x1FC18000 (the
// shell: v0 = 0x5E). 0xBFC00400 holds a kernel-call stub (B0, t1 = 0x17)
// without a row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bios_registry.h"

struct CPUState;

extern "C" {
extern const PsxBiosImage QFIX_psx_bios_image;
extern const PsxBiosBackend QFIX_psx_bios_backend;
void QFIX_psx_dispatch(CPUState* ctx, uint32_t pc);
void QFIX_psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t ret);
}

namespace qfix {

// The built ROM, or empty when the guest toolchain was absent at build time.
std::string bios_fixture_rom_path();

// What the fixture ROM's boot leaves behind, done by the host: the fixture
// back end active, guest memory on the ROM, guest time at 0, the context
// initialised with sp = 0x801FFF00, the kernel and the shell copied into RAM
// and the three call vectors written. False when the ROM was not built.
bool bios_fixture_boot(CPUState* c);

// Every entry into a fixture function, in order: the function's row address
// and the pc it was entered with (0 = start, else a resume address).
struct BiosNote {
    uint32_t fn;
    uint32_t resume;
    bool operator==(const BiosNote&) const = default;
};
std::vector<BiosNote> bios_log();
void bios_log_clear();

}  // namespace qfix

// Skips the test when the fixture ROM was not built.
#define QFIX_REQUIRE_BIOS(ctx)                                                                      \
    do {                                                                                            \
        if (!qfix::bios_fixture_boot(ctx)) GTEST_SKIP() << "the fixture BIOS ROM was not built"; \
    } while (0)
