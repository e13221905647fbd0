// The netplay rollback layer's queries (part of the absent netplay session:
// every query answers 0 in this build).
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

int psx_netplay_rb_active(void);
int psx_netplay_rb_is_resimulating(void);
int psx_netplay_rb_tip_holding(void);
// After every netplay admission attempt.
void psx_netplay_rb_flush_resume(void);
// The guest block address the rollback layer holds a resimulation at; 0 when none.
uint32_t psx_netplay_rb_sticky_bb_pc(void);
// Recovery of a thread whose dispatch chain returned with no pc: non-zero with
// a resume pc to continue at, 0 to decline.
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* pc);

}
