// Precise-geometry (PGXP) shadow values: what the geometry coprocessor tells
// them. Every hook returns at once while PGXP is off and never changes
// guest-visible state.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Hooks that translated code and the interpreter call after an instruction's
// own effect; they change no guest-visible state and return at once while
// g_pgxp_active is 0.
extern int32_t g_pgxp_active;
void psx_pgxp_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_load(CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt);
void psx_pgxp_cop2(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t addr);
// The five hooks for native overlay code: load, store, alu, muldiv, cop2.
extern void* pgxp_hooks_table[5];
// The sign a guest NCLIP branch sees (-1, 0, 1) for MAC0 at a site.
int gte_nclip_exact_sign(int32_t mac0, uint32_t site);
// A mod asks for precise geometry at the next session arm (CPU mode and
// culling count only when enable is set).
void pgxp_mod_request(int enable, int cpu_mode, int culling);

// The operands and results of one MVMVA.
typedef struct PGXPMvmvaRecord {
    uint32_t mx, v, cv, shift;  // shift is 0 or 12
    int16_t matrix[9];
    int16_t vector[3];
    int64_t translation[3];     // already multiplied by 0x1000 (far colour for cv 2, zero for cv 3)
    int32_t mac[3];             // MAC1..MAC3
    int32_t ir[3];              // IR1..IR3
    uint32_t flag;
} PGXPMvmvaRecord;

// RTPS/RTPT pushed a vertex: 16.16 screen position, depth, and the native SXY2 word.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint32_t z, uint32_t word);
// A GTE data register was written directly (MTC2/LWC2).
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// The end of every GTE command (command number).
void pgxp_gte_op_end(uint32_t command);
// MVMVA results.
void pgxp_gte_mvmva(const PGXPMvmvaRecord* record);
// Every shadow value becomes stale at once.
void pgxp_invalidate_all(void);

}  // extern "C"
