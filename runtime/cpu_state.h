// The guest CPU context: one record for the whole run, shared by translated
// code, the interpreter, exception entry, the scheduler and the debugger.
//
// The leading 524 bytes (registers, pc, HI/LO, COP0, COP2) are the savestate
// form of the CPU; their offsets must never change.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t (*PsxRead32Fn)(uint32_t addr);
typedef void (*PsxWrite32Fn)(uint32_t addr, uint32_t value);
typedef uint32_t (*PsxRead16Fn)(uint32_t addr);   // zero-extended halfword
typedef void (*PsxWrite16Fn)(uint32_t addr, uint32_t value);
typedef uint32_t (*PsxRead8Fn)(uint32_t addr);    // zero-extended byte
typedef void (*PsxWrite8Fn)(uint32_t addr, uint32_t value);

typedef struct CPUState {
    uint32_t gpr[32];        // r0..r31 (29 = sp, 31 = ra)
    uint32_t pc;             // see the translated-function contract
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];       // 12 SR, 13 CAUSE, 14 EPC
    uint32_t cop2_data[32];  // GTE data registers as MFC2/MTC2 see them
    uint32_t cop2_ctrl[32];  // GTE control registers; 31 is FLAG

    PsxRead32Fn read32;
    PsxWrite32Fn write32;
    PsxRead16Fn read16;
    PsxWrite16Fn write16;
    PsxRead8Fn read8;
    PsxWrite8Fn write8;

    uint64_t muldiv_ready_cycle;  // HI/LO ready at this guest cycle
    uint64_t gte_ready_cycle;     // GTE free at this guest cycle

    // Load-timing model. Invariant: load_pending_target != 32 implies
    // load_credit_index == 0.
    uint8_t load_credit[33];      // 0..31 per register, 32 = "no register"
    uint8_t load_credit_index;
    uint8_t load_last_target;
    uint8_t load_pending_target;  // 32 = none
    uint32_t load_commit_credit;  // only the low byte is used
} CPUState;

enum {
    PSX_COP0_SR = 12,
    PSX_COP0_CAUSE = 13,
    PSX_COP0_EPC = 14,
    PSX_REG_SP = 29,
    PSX_REG_RA = 31,
    PSX_CPU_SECTION_BYTES = 524,  // savestate section 1
};

// Start-up, steps 1-5: zero the record, no load pending, reset the
// instruction cache, install the six accessors, pc at the reset vector and SR
// with only the boot-exception-vector bit.
void psx_cpu_state_init(CPUState* ctx);
// Start-up, step 6: publish the record (SR to the memory paths, CAUSE to the
// interrupt controller, the record to the debug server, netplay and the
// self-check). The record must never move afterwards.
void psx_cpu_state_publish(CPUState* ctx, uint32_t bios_word_sum, uint32_t game_entry_pc);

// Savestate section 1: registers, pc, HI/LO, COP0, COP2 as 131 little-endian
// words (524 bytes). Accessors, readiness stamps and load-timing bytes are not
// part of it.
uint32_t psx_cpu_snapshot_bytes(void);
void psx_cpu_snapshot_write(const CPUState* ctx, void* out);
// Accepts exactly 524 bytes (1); anything else is refused (0) and changes nothing.
int psx_cpu_snapshot_read(CPUState* ctx, const void* in, uint32_t size);

}  // extern "C"

static_assert(offsetof(CPUState, pc) == 128, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, hi) == 132, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, lo) == 136, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, cop0) == 140, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, cop2_data) == 268, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, cop2_ctrl) == 396, "CPUState layout is a savestate format");
static_assert(offsetof(CPUState, read32) >= PSX_CPU_SECTION_BYTES, "section 1 ends before the accessors");
