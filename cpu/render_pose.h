// The render pose (the camera of a render pass applied to the GTE's
// transform) and the checkpoint of the precision side tables around a pass.
#pragma once
#include <cstdint>

#include "cpu/gte_enhance.h"  // RenderPose

extern "C" {

void gte_render_pose_set(const RenderPose* pose);
void gte_render_pose_get(RenderPose* pose);
void gte_render_view_set(const int32_t view[3]);
void gte_render_view_get(int32_t view[3]);
// Checkpoints of the precision side tables around a render pass (nested).
void gte_precision_checkpoint_begin(void);
void gte_precision_checkpoint_rollback(void);

}
