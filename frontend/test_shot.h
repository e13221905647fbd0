// A frame-exact picture for tests: QUARRIN_TEST_SHOT=N:FILE (read once) asks,
// at vblank N, for a screenshot of the window into FILE, writes the displayed
// area at 1x to FILE.display.png and the 1 MiB VRAM to FILE.vram, prints one
// line and ends the run as SIGTERM does (status 0).
#pragma once

// Twice per host frame, before and after its present: the first call at
// vblank N asks for the window shot, a call after the present that served it
// writes the rest and ends the run.
void test_shot_vblank(void);
