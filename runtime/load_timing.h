// Load timing: what a guest load costs by where it reads, and the load-delay
// credits its target register carries afterwards. The RAM word and halfword
// fast paths live in the per-unit helpers (runtime/translated_unit.h); these
// are the shared general paths.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// PSX_LOAD_DELAY: model on unless the value begins with "0"; -1 until read.
extern int32_t g_psx_load_delay;
int psx_load_delay_enabled(void);

// One complete load step without the data read (nothing when the model is off).
void psx_cyc_load_timing(CPUState* ctx, uint32_t addr, uint32_t width, uint32_t target, uint32_t mask);
// The address-dependent part: base + wait states, charged with +2 when no load was pending.
void psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t target);

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask);
uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask);
// Every LB/LBU of translated code.
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask);
// LWC2: charged whether or not the model is on; takes no step.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);
void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask);

}
