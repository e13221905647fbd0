// The renderer at start-up: the back end, the internal resolution factor
// (from the configuration or PSX_INTERNAL_RESOLUTION), the texture filter,
// PGXP, scanlines, the display aspect and the colour model, with the lines
// that report them.
#pragma once
#include "frontend/startup_state.h"

// Chooses the back end and initialises the GPU.
void setup_renderer_backend(const StartupState& st);
// The factor and the picture options; call after setup_renderer_backend.
void setup_picture_options(const StartupState& st);
// The internal-resolution factor for a target (lines; -1 the display's
// height), a reference height and the back end's maximum.
int internal_resolution_factor(int target, int reference, int display_height, int max_factor);
