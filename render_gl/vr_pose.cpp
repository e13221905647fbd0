// Pose conversion. The guest's axes have y down and z forward, a tracking
// space y up and z backward: S = diag(1, -1, -1) maps one onto the other.
#include "render_gl/vr_pose.h"

#include <cmath>
#include <initializer_list>

namespace {

bool finite_all(const double* v, int n)
{
    if (!v) return false;
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Quaternion (x, y, z, w) to a rotation matrix, row-major; the squared norm
// must lie within 0.5...1.5 (a roughly unit quaternion), which is then normalised.
bool matrix(const double* q, double* m)
{
    if (!finite_all(q, 4)) return false;
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(n2 >= 0.5 && n2 <= 1.5)) return false;
    const double n = std::sqrt(n2);
    const double x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
    m[0] = 1 - 2 * (y * y + z * z);
    m[1] = 2 * (x * y - z * w);
    m[2] = 2 * (x * z + y * w);
    m[3] = 2 * (x * y + z * w);
    m[4] = 1 - 2 * (x * x + z * z);
    m[5] = 2 * (y * z - w * x);
    m[6] = 2 * (x * z - y * w);
    m[7] = 2 * (y * z + w * x);
    m[8] = 1 - 2 * (x * x + y * y);
    return true;
}

// S * (A^T B) * S, S = diag(1, -1, -1): entry (i, j) changes sign when exactly one of i, j is 0.
void relative_rotation(const double* a, const double* b, double* out)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a[3 * k + i] * b[3 * k + j];
            out[3 * i + j] = ((i == 0) != (j == 0)) ? -s : s;
        }
}

// S * A^T * d * units; false when a component exceeds 65,536 in magnitude.
bool relative_translation(const double* a, const double* from, const double* to, double units, double* out)
{
    const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
    for (int i = 0; i < 3; ++i) {
        double s = 0;
        for (int k = 0; k < 3; ++k) s += a[3 * k + i] * d[k];
        out[i] = (i == 0 ? s : -s) * units;
        if (!(std::fabs(out[i]) <= 65536.0)) return false;
    }
    return true;
}

bool units_ok(double units) { return std::isfinite(units) && units >= 1.0 && units <= 65536.0; }

// Nearest integer, halves away from zero.
int32_t rnd(double v) { return (int32_t)std::llround(v); }

}  // namespace

extern "C" {

int vr_pose_to_view(const double eye_orientation[4], const double eye_position[3],
                    const double reference_orientation[4], const double reference_position[3], const double fov[4],
                    double units_per_metre, int width, int height, RenderPose* out)
{
    double E[9], R[9];
    if (!out || !matrix(eye_orientation, E) || !matrix(reference_orientation, R)) return 0;
    if (width < 1 || width > 1024 || height < 1 || height > 512 || !units_ok(units_per_metre)) return 0;
    if (!finite_all(eye_position, 3) || !finite_all(reference_position, 3) || !finite_all(fov, 4)) return 0;
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(fov[i]) < 1.56)) return 0;
    const double l = std::tan(fov[0]), r = std::tan(fov[1]), u = std::tan(fov[2]), d = std::tan(fov[3]);
    if (!(r - l > 0.05) || !(u - d > 0.05)) return 0;

    double rot[9], tr[3];
    relative_rotation(E, R, rot);
    if (!relative_translation(E, eye_position, reference_position, units_per_metre, tr)) return 0;
    const double sx = width / (r - l), sy = height / (u - d);
    const double ox = -width / 2.0 - l * sx, oy = u * sy - height / 2.0;
    for (double v : {sx, sy, ox, oy})
        if (!(std::fabs(v) <= 32767.0)) return 0;

    RenderPose p{};
    p.enabled = (int32_t)sizeof(RenderPose);
    for (int i = 0; i < 9; ++i) p.m[i] = rnd(rot[i] * 4096.0);
    for (int i = 0; i < 3; ++i) p.view[i] = rnd(tr[i]);
    p.proj_override = 1;
    p.proj_h = 0;
    p.x_scale = rnd(sx * 65536.0);
    p.y_scale = rnd(sy * 65536.0);
    p.x_off = rnd(ox * 65536.0);
    p.y_off = rnd(oy * 65536.0);
    *out = p;
    return 1;
}

int vr_pose_to_transform(const double orientation_a[4], const double position_a[3], const double orientation_b[4],
                         const double position_b[3], double units_per_metre, double matrix_out[9],
                         double translation_out[3])
{
    double A[9], B[9];
    if (!matrix_out || !translation_out || !matrix(orientation_a, A) || !matrix(orientation_b, B)) return 0;
    if (!units_ok(units_per_metre) || !finite_all(position_a, 3) || !finite_all(position_b, 3)) return 0;
    double m[9], t[3];
    relative_rotation(B, A, m);
    if (!relative_translation(B, position_b, position_a, units_per_metre, t)) return 0;
    for (int i = 0; i < 9; ++i) matrix_out[i] = m[i];
    for (int i = 0; i < 3; ++i) translation_out[i] = t[i];
    return 1;
}

}
