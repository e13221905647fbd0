// Enhancement settings that attach to fixed points of the projection and
// winding commands (widescreen factor, field-of-view scale, render pose,
// geometry correction, exact NCLIP), and the precision bookkeeping around
// replayed or speculative guest execution.
//
// With the faithful defaults every hook leaves the command's result exactly as
// the console computes it.
#pragma once
#include <cstdint>

namespace Quarrin::GTE {

struct GTEState;

// Non-zero while any projection setting differs from its faithful default
// (factor, scale, pose, dome, probe, geometry cache); zero lets RTPS and RTPT
// skip the projection hooks below.
extern uint32_t g_gte_projection_enhanced;

// GTE side effects are being replayed: no reports, shadows or side tables.
bool gte_replay_sandbox_active();

// The second camera pose of a render pass, applied to the transform of RTPS.
struct GTEViewTransform {
    int32_t view[3];  // offset in units of TRX..TRZ
    bool rotate;      // rotation applied to the transformed sums, offset after it
    int32_t m[9];     // row-major, 0x1000 = 1.0
};

// --- Projection hooks (consulted only while g_gte_projection_enhanced) ---
// The view offset and rotation to apply, or null.
const GTEViewTransform* gte_view_transform();
// H after the field-of-view scale.
uint32_t gte_projection_distance(uint16_t h);
// The horizontal factor on P = IR1 * quotient (widescreen squash, dome).
int64_t gte_horizontal_factor(int64_t p, uint16_t sz3);
// The dome probe's record of a far projection.
void gte_dome_probe_note(uint16_t sz3);
// The render pose's projection override: true when it computed XS and YS.
bool gte_pose_projection(const GTEState& s, uint32_t hs, int64_t* xs, int64_t* ys);
// The geometry-correction cache learns SXY2 -> (XS, YS).
void gte_geometry_record(uint32_t sxy2, int64_t xs, int64_t ys);

// --- Winding ---
// Runs between computing NCLIP's MAC0 (flags already set) and storing it;
// returns the value to store.
int64_t gte_nclip_adjust(const GTEState& s, int64_t mac0);

}  // namespace Quarrin::GTE

extern "C" {

// Invalidates the precise-geometry shadows and the precision side tables.
void gte_precision_timeline_invalidate(void);
// SWC2 of data register reg to guest address addr.
void gte_precision_store_word(uint32_t addr, uint8_t reg);

}

extern "C" {

// The render pose: a second camera for the transform of a render pass.
typedef struct RenderPose {
    int32_t enabled;        // the record size (76) when set by a plug-in; 0 off
    int32_t m[9];           // rotation, row-major, 0x1000 = 1.0
    int32_t view[3];        // view offset in units of TRX..TRZ
    int32_t proj_override;  // 0 or 1
    int32_t proj_h;         // projection H divisor
    int32_t x_scale, y_scale;
    int32_t x_off, y_off;   // 16.16 screen units
} RenderPose;

}

static_assert(sizeof(RenderPose) == 76, "the render pose record is 76 bytes");
