// Netplay front end over the netplay library (absent from this build).
#pragma once

struct CPUState;

extern "C" {

// Gives the netplay layer the CPU context.
void psx_netplay_bind_cpu(CPUState* ctx);

// 1 while a netplay session runs.
int psx_netplay_active(void);

}
