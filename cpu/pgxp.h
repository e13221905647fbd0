// Precise-geometry (PGXP) shadow values: what the geometry coprocessor tells
// them. Every hook returns at once while PGXP is off and never changes
// guest-visible state.
#pragma once
#include <cstdint>

extern "C" {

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
