// A hidden window with the renderer's OpenGL context, for the tools that draw
// through the OpenGL back end without a game window (as start-up's hidden
// context does). Call after the back end is chosen and the GPU initialised.
#pragma once

// Opens the window and starts the renderer on it (dual raster when asked).
// 1 when the pipeline is ready; 0 with the reason on standard error.
int hidden_gl_open(int dual_raster);
// Shuts the renderer down and closes the window (nothing when not open).
void hidden_gl_close(void);
