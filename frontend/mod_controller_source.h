// Mod controller sources: a mod may supply a slot's pad state each frame. The
// pad capture reaches them through the pad-extension operations below.
#pragma once
#include <cstdint>

#include "frontend/netplay.h"

// One source delivery (28 bytes, seven u32): buttons active-low, sticks 0..255,
// analog 0 or 1. Neutral: {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1}.
struct PSXModControllerState {
    uint32_t struct_size;
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
    uint32_t analog;
};
static_assert(sizeof(PSXModControllerState) == 28, "controller state layout");

extern "C" {

void mod_controller_source_reset(void);
void mod_controller_source_begin_frame(void);  // once per host frame, before sampling
int mod_controller_source_present(uint32_t slot);
int pad_ext_source_sample(void* user, int slot, void* state, int* released);
void pad_ext_source_release(void* user, int slot, PsxNetPad* pad);
void pad_ext_source_resolve(void* user, int slot, const void* state, int guard, PsxNetPad* pad);
// 1 when the record of ten flags is given and all are 0: local input may act.
int pad_ext_live(const uint32_t* flags);

}
