// Netplay front end over the netplay library (absent from this build).
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Gives the netplay layer the CPU context.
void psx_netplay_bind_cpu(CPUState* ctx);
// Non-zero while a netplay session runs.
int psx_netplay_active(void);
// Netplay snapshot poll at a safe point (pc: where the guest resumes).
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
// 1 while netplay re-simulates frames.
int psx_netplay_is_resimulating(void);
// Whether a netplay CD bisect is armed (the drive then logs every command).
int psx_netplay_cd_bisect_active(void);
// The netplay simulation tick.
uint32_t psx_netplay_sim_tick(void);

}
