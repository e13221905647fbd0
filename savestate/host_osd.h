// The host's on-screen pieces that the savestate subsystem owns: the master
// output volume (the notices and overlay images come with their task).
#pragma once

extern "C" {

// The player's output volume, 0..100 (starts at 100).
int host_volume_get(void);
// Stores v clamped to 0..100.
void host_volume_set(int v);
// Adds delta, clamped to 0..100; returns the new volume.
int host_volume_adjust(int delta);

}
