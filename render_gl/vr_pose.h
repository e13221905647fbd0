// Head-tracking poses (quaternions x, y, z, w; positions in metres; field-of-
// view angles left, right, up, down in radians) converted into the GTE's
// fixed-point render pose, or into a transform relative to a second pose.
// Offered to plug-ins; every function returns 0 on invalid input without
// writing anything.
#pragma once
#include "cpu/gte_enhance.h"

extern "C" {

int vr_pose_to_view(const double eye_orientation[4], const double eye_position[3],
                    const double reference_orientation[4], const double reference_position[3], const double fov[4],
                    double units_per_metre, int width, int height, RenderPose* out);
int vr_pose_to_transform(const double orientation_a[4], const double position_a[3], const double orientation_b[4],
                         const double position_b[3], double units_per_metre, double matrix_out[9],
                         double translation_out[3]);

}
