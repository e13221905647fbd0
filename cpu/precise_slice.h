// Precise slices: translated game code offers every block; the interpreter
// runs it instead when an interrupt must be taken at an exact instruction.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// PSX_PRECISE_SLICE (first character '1'): set once at start-up.
void psx_precise_slice_init_from_env(void);
// 1 when the block was run here (ctx->pc: where translated code continues;
// the caller leaves at once), 0 when translated code runs the block itself.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int32_t force);

}
