// The input-injection state that the input commands write and the override
// getters (debug_server.h) read: a route of timed button steps, a single
// override for a number of polls, the analogue axes and the turbo switch.
#pragma once
#include <cstdint>

extern "C" {

enum { DEBUG_INPUT_ROUTE_STEPS = 4096 };
typedef struct DebugInputStep {
    uint32_t frames;   // polls this step lasts; 0 holds it
    uint16_t buttons;
} DebugInputStep;

extern DebugInputStep s_input_route[DEBUG_INPUT_ROUTE_STEPS];
extern uint32_t s_input_route_count;
extern uint32_t s_input_route_index;
extern uint32_t s_input_route_remaining;  // polls left in the current step
extern uint8_t s_input_route_active;
extern int32_t s_input_override;  // buttons, -1 = none
extern int32_t s_input_frames;    // polls left; 0 or less holds
extern int32_t s_axis_override;
extern uint8_t s_axis_st[4];
extern int32_t s_turbo_enabled;

}
