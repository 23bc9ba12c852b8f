// Rotation helpers shared by the solve, the reprojection and the pose.
#pragma once
#include <cmath>

namespace framegen {

// Row-major rotation matrix of the unit quaternion (w, x, y, z).
inline void quat_matrix(const double q[4], double r[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  r[0] = 1 - 2 * (y * y + z * z);
  r[1] = 2 * (x * y - w * z);
  r[2] = 2 * (x * z + w * y);
  r[3] = 2 * (x * y + w * z);
  r[4] = 1 - 2 * (x * x + z * z);
  r[5] = 2 * (y * z - w * x);
  r[6] = 2 * (x * z - w * y);
  r[7] = 2 * (y * z + w * x);
  r[8] = 1 - 2 * (x * x + y * y);
}

// The quaternion interpolated from the identity towards q by t along the
// shorter arc.
inline void quat_from_identity(const double q[4], double t, double out[4]) {
  const double c = std::fmin(std::fabs(q[0]), 1.0);
  const double phi = std::acos(c);
  const double s = std::sqrt(std::fmax(1.0 - c * c, 0.0));
  if (s > 1e-9) {
    const double k = std::sin(phi * t) / s * (q[0] < 0 ? -1.0 : 1.0);
    out[0] = std::cos(phi * t);
    out[1] = q[1] * k;
    out[2] = q[2] * k;
    out[3] = q[3] * k;
  } else {
    out[0] = 1;
    out[1] = out[2] = out[3] = 0;
  }
}

inline void mat_vec(const double m[9], const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
}

// m = a * b^T
inline void mat_mul_bt(const double a[9], const double b[9], double m[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m[3 * i + j] = a[3 * i] * b[3 * j] + a[3 * i + 1] * b[3 * j + 1] + a[3 * i + 2] * b[3 * j + 2];
}

}  // namespace framegen
