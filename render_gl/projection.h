// Projection histories: during each real guest frame the GTE's rotation and
// translation are recorded for every perspective projection (RTPS, RTPT) and
// matched with the same projection of the previous frame; while a render
// pass replays the frame at a sub-frame fraction t, a matching projection
// runs with the blend of the previous and current matrices instead. The GTE
// hook (g_psx_projection_command) is installed only while a history captures
// or replays; one history is active at a time.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

typedef struct PsxProjectionHistory PsxProjectionHistory;

typedef struct PsxProjectionStats {
    uint32_t records, matched, changed, unmatched, rejected, overflows, replayed;
} PsxProjectionStats;

// capacity: records per frame, 1..262,144; null outside that or without memory.
PsxProjectionHistory* psx_projection_create(uint32_t capacity);
void psx_projection_destroy(PsxProjectionHistory* h);
// Stops capture or replay, forgets both frames and clears the counters.
void psx_projection_invalidate(PsxProjectionHistory* h);
// Every history forgets its frames and the hook is removed (state load,
// plug-in activation).
void psx_projection_reset_session(void);

// Starts recording a guest frame (ignored inside a render pass).
void psx_projection_capture_begin(PsxProjectionHistory* h);
// Stops recording and matches the frame with the previous one, frame_gap
// guest frames earlier (1..8), accepting a translation change of at most
// max_travel per frame.
void psx_projection_capture_end(PsxProjectionHistory* h, uint32_t frame_gap, double max_travel);
// t = min(fraction, 65,536) / 65,536. Inside a render pass the history starts
// replaying at t; outside one only t is returned.
double psx_projection_replay_begin(PsxProjectionHistory* h, uint32_t fraction);
void psx_projection_replay_end(PsxProjectionHistory* h);
void psx_projection_stats(const PsxProjectionHistory* h, PsxProjectionStats* out);

// The GTE hook: 1 when it replaced RT and TR for this command.
int psx_projection_command(CPUState* cpu, uint32_t instruction);

}
