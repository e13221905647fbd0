// CPUs for the software driver's raster threads, so that no two share one.
//
// Woken together by a hand-over, the raster threads tend to pick the same CPU
// they last ran on, so a short scene is drawn on one core while another
// idles. Given disjoint sets of the process's CPUs they draw side by side; a
// set of several CPUs still lets a thread move when one of them is busy (the
// host may be shared). The calling thread's CPU is left out: it goes on
// building the frame while the scene is drawn.
#pragma once
#include <vector>

// Sets for `threads` raster threads from the CPUs the process may use
// (`allowed`, ascending) and the calling thread's CPU (-1 when unknown):
// disjoint, contiguous runs of `allowed` less the calling CPU, as equal in
// size as they go. Empty, meaning leave the threads as they are, for fewer
// than two threads or fewer CPUs than threads besides the calling one.
std::vector<std::vector<int>> gl_raster_cpu_sets(const std::vector<int>& allowed, int threads, int calling_cpu);

// Gives the driver's raster threads the sets above; once after the context
// exists, on a driver that draws on raster threads of the host. A refused
// call or a thread that is gone changes nothing else.
void gl_raster_threads_spread(void);
