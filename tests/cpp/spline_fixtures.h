// Spline fixtures shared by the C++ tests.
#pragma once

#include "vantor/Vantor_Spline.h"

#include <functional>
#include <vector>

namespace vantor_test {

// A periodic tricubic spline on the grid x, y, z (periodic in x and y) with the
// values g at the nodes and the z slopes dgdz at the first and last z knot.
inline vantor::Spline3dperiodic make_spline3d(const std::vector<double>& x, const std::vector<double>& y,
                                              const std::vector<double>& z,
                                              const std::function<double(double, double, double)>& g,
                                              const std::function<double(double, double, double)>& dgdz)
{
    vantor::Spline3dperiodic s;
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size()), nz = static_cast<int>(z.size());
    allocate_spline3dperiodic(s, nx, ny, nz);
    s.x = x;
    s.y = y;
    s.z = z;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) s.f[i + j * nx + k * nx * ny] = g(x[i], y[j], z[k]);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            s.dfdzfirst[i + j * nx] = dgdz(x[i], y[j], z.front());
            s.dfdzlast[i + j * nx] = dgdz(x[i], y[j], z.back());
        }
    compute_spline3d_periodic(s);
    return s;
}

}  // namespace vantor_test
